#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "omblen/json.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/web/json_body.hpp"
#include "omblen/web/router.hpp"
#include "tarvo/executor/child_support.hpp"
#include "tarvo/executor/installer/package_manager.hpp"
#include "tarvo/executor/installer/package_metadata.hpp"
#include "tarvo/executor/server/upgrade.hpp"

namespace tarvo::executor::server {
namespace {

using namespace std::chrono_literals;
using omblen::log::Level;
using omblen::log::LogCapture;
using tarvo_test::read_file;
using tarvo_test::TempDir;
using tarvo_test::write_file;
using tarvo_test::write_script;

// A moment in 2001, given to the trigger file as its modification time. st_mtime counts whole
// seconds, so a touch in the same second as the file's creation would go unnoticed without this
// old value.
constexpr std::time_t OLD = 1000000000;

// Every script appends what it was asked to do to one events file, so the
// order of the steps shows. The installer writes tarvo.pc with the version it
// was asked for into a folder on the package search path.
class UpgradeResourceTest : public ::testing::Test {
 protected:
  UpgradeResourceTest() {
    for (const auto& d : {pc_dir, agent_dir, agent_dir + "/scripts"})
      std::filesystem::create_directory(tarvo_test::utf8_path(d));
    installer::append_package_search_path(pc_dir);
    write_file(trigger, "");
    utimbuf old{OLD, OLD};
    ::utime(trigger.c_str(), &old);
    write_script(installer_exe, "echo \"install $*\" >> '" + events + "'\n" + "env | grep '^" +
                                    installer::INSTALLER_CONFIG_VARIABLE + "=' >> '" + events +
                                    "'\n"
                                    "for a in \"$@\"; do last=\"$a\"; done\n"
                                    "v=${last#tarvo}; v=${v#==}; [ -n \"$v\" ] || v=2.0.0\n"
                                    "[ -f '" +
                                    (dir / "installer-fails") +
                                    "' ] && { echo broken; exit 1; }\n"
                                    "printf 'Name: tarvo\\nVersion: %s\\n' \"$v\" > '" +
                                    pc_dir + "/tarvo.pc'\n");
    service();
    write_script(post_install, "echo \"post-install $#\" >> '" + events + "'\n");
  }

  // Replaces the whole tarvo.pc, which sets the version that the next request finds installed.
  // Without this call or an install there is no such file.
  void installed(const std::string& version) {
    write_file(pc_dir + "/tarvo.pc", "Version: " + version + "\n");
  }

  // start_body applies to the start verb alone; stop and the rest succeed. The event is written
  // before the case, so a start that fails is recorded too.
  void service(const std::string& start_body = "exit 0") {
    write_script(bin, "echo \"service $*\" >> '" + events + "'\ncase \"$2\" in start) " + start_body +
                          ";; *) exit 0;; esac\n");
  }

  // Builds a new configuration, Upgrade and router for each request, so requests within a test
  // share nothing but the files on disk. The limit applies to the post-install script; the daemon
  // keeps its own 5 seconds. json_body runs ahead of the handler, so a malformed body is answered
  // before the upgrade code sees the request.
  omblen::web::Response post(const std::string& body, bool single_file = false,
                             std::chrono::milliseconds limit = 5000ms) {
    omblen::FileConfig config(std::nullopt, dir / "none.ini",
                              omblen::ConfigTable{{"installer_exe", installer_exe},
                                                  {"installer_config_file", dir / "installer.conf"},
                                                  {"installer_tmp_dir", dir.path()},
                                                  {"tarvo_dir", agent_dir}});
    UpgradeOptions options;
    options.single_file = single_file;
    options.worker = [this] { return Daemon("tarvo-ex", bin, 5000ms); };
    options.script_time_limit = limit;
    auto upgrade = std::make_shared<Upgrade>(trigger, config, options);
    omblen::web::Router router("/api");
    router.add_route("POST", "/upgrade",
                     omblen::web::before(omblen::web::json_body,
                                         [upgrade](auto& rq, auto& rs) { upgrade->on_post(rq, rs); }));
    omblen::web::Request rq;
    rq.method = "POST";
    rq.target = "/api/upgrade";
    rq.body = body;
    return router.handle(rq);
  }

  // The events file does not exist until a script has run, so a failed read is taken as "nothing
  // ran" and gives an empty string.
  std::string recorded() const {
    try {
      return read_file(events);
    } catch (...) {
      return {};
    }
  }
  // Also false when the trigger file is missing, so a test that removes it has to check for its
  // existence separately.
  bool trigger_touched() const {
    struct stat st {};
    return ::stat(trigger.c_str(), &st) == 0 && st.st_mtime != OLD;
  }

  // Has to be the first member, because the paths below are built from it, and post_install in
  // turn from agent_dir.
  TempDir dir;
  std::string pc_dir = dir / "pc";
  std::string agent_dir = dir / "agent";
  std::string post_install = agent_dir + "/scripts/post-install";
  std::string installer_exe = dir / "package-installer";
  std::string bin = dir / "service.sh";
  std::string events = dir / "events";
  std::string trigger = dir / "restart";
};

// The worker keeps running during the install and is down just for the post-install step. The old
// version comes from the tarvo.pc written here, the new one from the file the installer script
// leaves behind.
TEST_F(UpgradeResourceTest,
       ANewVersionIsInstalledTheWorkerRestartedAroundThePostInstallAndTheServerRestarted) {
  installed("1.0.0");
  LogCapture logs;
  auto r = post(R"({"version": "1.1.0"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"old_version": "1.0.0", "new_version": "1.1.0", "upgraded": true})");
  EXPECT_EQ(recorded(),
            "install install --upgrade --upgrade-strategy=only-if-needed --no-version-check tarvo==1.1.0\n" +
                std::string(installer::INSTALLER_CONFIG_VARIABLE) + "=" + (dir / "installer.conf") +
                "\n"
                "service tarvo-ex stop\n"
                "post-install 0\n"
                "service tarvo-ex start\n");
  EXPECT_TRUE(trigger_touched());
  EXPECT_TRUE(logs.contains(Level::INFO, "upgrade requested to 1.1.0"));
  EXPECT_TRUE(logs.contains(Level::INFO, "restarting server (touching " + trigger + ")"));
}

// An absent, empty or null version, and an empty body, mean the same thing. The 2.0.0 in the
// answer is known to the installer script alone, so the new version must be read back after the
// install.
TEST_F(UpgradeResourceTest, WithoutAVersionTheLatestIsInstalled) {
  for (const char* body : {"", "{}", R"({"version": ""})", R"({"version": null})"}) {
    // Clears the events of the previous round, so the search below sees this request's install
    // line and no other.
    std::filesystem::remove(events);
    installed("1.0.0");
    LogCapture logs;
    auto r = post(body);
    ASSERT_EQ(r.status, 200) << body << ": " << r.body;
    EXPECT_EQ(r.body, R"({"old_version": "1.0.0", "new_version": "2.0.0", "upgraded": true})") << body;
    // The newline right after tarvo proves that no ==version was appended to the package name.
    EXPECT_NE(recorded().find("--no-version-check tarvo\n"), std::string::npos) << recorded();
    EXPECT_TRUE(logs.contains(Level::INFO, "upgrade requested to latest")) << body;
  }
}

// With no version asked for there is nothing to compare, so a missing tarvo.pc is no obstacle and
// the old version is null. Asking for a definite version in the same state is a 500.
TEST_F(UpgradeResourceTest, AnAbsentInstalledVersionIsNullWhenNoVersionIsAskedFor) {
  auto r = post("{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"old_version": null, "new_version": "2.0.0", "upgraded": true})");
}

TEST_F(UpgradeResourceTest, TheInstalledVersionTouchesNothing) {
  // The part after + is build metadata, which plays no role in the comparison, so
  // 1.0.0+other-build counts as installed. The answer then gives the installed version, not the
  // requested text.
  for (const char* wanted : {"1.0.0", "1.0.0+other-build"}) {
    installed("1.0.0");
    auto r = post(std::string(R"({"version": ")") + wanted + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"old_version": "1.0.0", "new_version": "1.0.0", "upgraded": false})");
  }
  EXPECT_EQ(recorded(), "");
  EXPECT_FALSE(trigger_touched());
}

// What counts is whether the versions differ, not which is higher, so a downgrade goes through the
// same steps and reports upgraded as true.
TEST_F(UpgradeResourceTest, AnOlderVersionIsADifferentVersion) {
  installed("1.0.0");
  auto r = post(R"({"version": "0.9.0"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"old_version": "1.0.0", "new_version": "0.9.0", "upgraded": true})");
}

TEST_F(UpgradeResourceTest, VersionsThatCannotBeComparedEndWith500BeforeAnythingRuns) {
  installed("1.0.0");
  // A comparable version is a string with three numeric parts. A word, a two-part version, a JSON
  // number and a body that is an array instead of an object each fail before the installer is
  // called.
  EXPECT_EQ(post(R"({"version": "latest"})").status, 500);
  EXPECT_EQ(post(R"({"version": "1.1"})").status, 500);
  EXPECT_EQ(post(R"({"version": 2})").status, 500);
  EXPECT_EQ(post(R"(["1.1.0"])").status, 500);
  // The installed side has to meet the same rule: 1.0 cannot be compared even though the requested
  // 1.1.0 is well formed.
  installed("1.0");
  EXPECT_EQ(post(R"({"version": "1.1.0"})").status, 500);
  std::filesystem::remove(pc_dir + "/tarvo.pc");
  EXPECT_EQ(post(R"({"version": "1.1.0"})").status, 500);
  EXPECT_EQ(recorded(), "");
  EXPECT_FALSE(trigger_touched());
}

TEST_F(UpgradeResourceTest, AFailedInstallStopsNothing) {
  installed("1.0.0");
  write_file(dir / "installer-fails", "");
  EXPECT_EQ(post(R"({"version": "1.1.0"})").status, 500);
  // The install line itself is in the events, so the check is for service calls: the worker must
  // not be stopped until the new package is in place.
  EXPECT_EQ(recorded().find("service"), std::string::npos) << recorded();
  EXPECT_FALSE(trigger_touched());
}

TEST_F(UpgradeResourceTest, AFailingPostInstallLeavesTheWorkerStoppedAndTheNewPackageInPlace) {
  installed("1.0.0");
  write_script(post_install, "echo \"post-install $#\" >> '" + events + "'\nexit 2\n");
  EXPECT_EQ(post(R"({"version": "1.1.0"})").status, 500);
  const std::string r = recorded();
  EXPECT_NE(r.find("service tarvo-ex stop\npost-install 0\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("start"), std::string::npos) << r;
  EXPECT_FALSE(trigger_touched());
  // Nothing is rolled back: the package stays at 1.1.0 although the request failed and the worker
  // is down.
  EXPECT_EQ(read_file(pc_dir + "/tarvo.pc"), "Name: tarvo\nVersion: 1.1.0\n");
}

TEST_F(UpgradeResourceTest, AHangingPostInstallIsKilledAtItsLimit) {
  installed("1.0.0");
  write_script(post_install, "sleep 60\n");
  auto started = std::chrono::steady_clock::now();
  // The 300 ms go to the post-install script. The missing start event shows that a timeout ends
  // the upgrade just as a failing exit status does.
  EXPECT_EQ(post(R"({"version": "1.1.0"})", false, 300ms).status, 500);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(recorded().find("start"), std::string::npos);
}

TEST_F(UpgradeResourceTest, AMissingPostInstallIsAWarningAndTheUpgradeGoesOn) {
  installed("1.0.0");
  std::filesystem::remove(post_install);
  LogCapture logs;
  ASSERT_EQ(post(R"({"version": "1.1.0"})").status, 200);
  EXPECT_TRUE(logs.contains(Level::WARNING, "No post-install script " + post_install));
  // Stop and start directly follow each other, so the worker is still restarted for the new
  // package when there is no script to run in between.
  EXPECT_NE(recorded().find("service tarvo-ex stop\nservice tarvo-ex start\n"), std::string::npos)
      << recorded();
  EXPECT_TRUE(trigger_touched());
}

TEST_F(UpgradeResourceTest, AFailedStartOrAMissingTriggerIs500) {
  installed("1.0.0");
  service("exit 1");
  EXPECT_EQ(post(R"({"version": "1.1.0"})").status, 500);
  EXPECT_FALSE(trigger_touched());

  service();
  std::filesystem::remove(trigger);
  // Asks for 1.2.0 because the failed request above already left 1.1.0 installed. Repeating 1.1.0
  // would be answered with 200 and upgraded false, and would never reach the trigger.
  EXPECT_EQ(post(R"({"version": "1.2.0"})").status, 500);
  EXPECT_NE(recorded().find("service tarvo-ex start"), std::string::npos);
  // Restarting updates an existing trigger file but must not create a missing one.
  EXPECT_FALSE(std::filesystem::exists(trigger));
}

// The refusal with 405 comes from the handler, after json_body. An empty body passes the parser
// and gets the 405, while broken JSON is answered with 400 first.
TEST_F(UpgradeResourceTest, TheSingleFileExecutableRefusesAfterTheBodyIsRead) {
  installed("1.0.0");
  EXPECT_EQ(post(R"({"version": "1.1.0"})", true).status, 405);
  EXPECT_EQ(post("", true).status, 405);
  auto bad = post("{not json", true);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(omblen::loads(bad.body)["code"], "BAD_JSON");
  EXPECT_EQ(recorded(), "");
  EXPECT_FALSE(trigger_touched());
}

}  // namespace
}  // namespace tarvo::executor::server
