// The status, log tail and upgrade resources of the running daemon, with a
// service script, an installer and a post-install script written by the test.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <vector>

#include "omblen/json.hpp"
#include "tarvo/executor/child_support.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"
#include "tarvo/executor/single_file.hpp"

namespace tarvo_test {
namespace {

using omblen::Json;

// Runs the daemon against shell scripts that stand in for the service control, the installer and
// the post-install step, and checks its answers over HTTPS. The scripts append their arguments to
// one events file, so recorded() shows what the daemon ran and in which order. AgentDaemonTest
// lays out directories, scripts and options in its constructor; a test may change them until
// start(). The single-file and the installed build differ in versions and upgrades, so tests
// choose their expectation by single_file_build() or skip.
bool single_file_build() { return tarvo::executor::frozen_runtime().frozen; }

// The version the daemon under test was built with ("tarvo-ex-api 0.1.0").
std::string built_version() {
  // Takes what follows the first space and strips the line end: "tarvo-ex-api 0.1.0\n" gives
  // "0.1.0". Without a space, npos + 1 wraps to 0 and the whole output is kept.
  CommandResult r = run_command({TARVO_DAEMON_PATH, "--version"});
  std::string v = r.out.substr(r.out.find(' ') + 1);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

class AgentDaemonTest : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so the paths below are already set. The directories come
  // first because the scripts and files are written into them.
  AgentDaemonTest() {
    for (const auto& d : {env.work_path + "/bin", pc_dir, agent_dir, agent_dir + "/scripts", tmp_dir})
      std::filesystem::create_directories(d);
    service("echo running; exit 0");
    // The loop leaves the last argument in "last", and the shell strips its prefix: "tarvo==1.1.0"
    // becomes "1.1.0" and lands in tarvo.pc. That is how a pretended install changes the version
    // the daemon reports afterwards.
    write_script(installer, "echo \"install $*\" >> '" + events + "'\n" +
                                "for a in \"$@\"; do last=\"$a\"; done\n"
                                "printf 'Name: tarvo\\nVersion: %s\\n' \"${last#tarvo==}\" > '" +
                                pc_dir + "/tarvo.pc'\n");
    write_script(agent_dir + "/scripts/post-install", "echo post-install >> '" + events + "'\n");
    // Three lines with three endings: a newline, a carriage return with newline, and none. The
    // tail test relies on this mix.
    write_file(worker_log, "one\ntwo\r\nthree");
    write_file(trigger, "");
    // An old modification time, so that a later touch is sure to count as a change and restart the
    // daemon.
    utimbuf old{1000, 1000};
    ::utime(trigger.c_str(), &old);
    env.options["installer_exe"] = installer;
    env.options["tarvo_dir"] = agent_dir;
    env.options["worker.log.file"] = worker_log;
    env.options["restart_trigger"] = trigger;
  }

  // Writes the script anew, so a test can call it again before the request to change the answer.
  // The body is shell code for the "status" action, found in $2 because calls look like "tarvo-ex
  // status"; other actions such as stop and start succeed.
  void service(const std::string& status_body) {
    write_script(env.work_path + "/bin/service.sh", "echo \"service $*\" >> '" + events +
                                                        "'\ncase \"$2\" in status) " + status_body +
                                                        ";; *) exit 0;; esac\n");
  }

  // PKG_CONFIG_PATH leads the version lookup to the test's own .pc files, and TMPDIR puts the
  // unpacked files where unpack_dirs() looks.
  void start() {
    daemon = env.start({{"PKG_CONFIG_PATH", pc_dir}, {"TMPDIR", tmp_dir}});
    ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  }
  HttpsClient client() { return HttpsClient(env.port, env.client()); }
  // Each call makes the daemon run the service script and so adds a line to the events; compare
  // recorded() first where the order matters. A failed request is noted with EXPECT, as ASSERT
  // cannot be used in a function that returns a value, and yields a null document.
  Json status() {
    HttpsClient c = client();
    HttpAnswer a = c.request("GET", std::string(BASE) + "/status");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? omblen::loads(a.body) : Json();
  }
  // The events file appears with the first script that runs, so a failed read is taken to mean
  // that nothing has run yet.
  std::string recorded() const {
    try {
      return read_file(events);
    } catch (...) {
      return {};
    }
  }
  std::vector<std::string> unpack_dirs() const {
    std::vector<std::string> out;
    for (const auto& n : list_dir(tmp_dir))
      if (n.rfind("tarvo-ex-api-", 0) == 0) out.push_back(n);
    return out;
  }

  // Must stay the first member: the paths below are built from env.dir. The daemon comes last and
  // is therefore destroyed first.
  DaemonEnv env;
  std::string pc_dir = env.dir / "pkgconfig";
  std::string agent_dir = env.dir / "agent";
  std::string tmp_dir = env.dir / "tmp";
  std::string installer = env.dir / "package-installer";
  std::string events = env.dir / "events";
  std::string worker_log = env.dir / "worker.log";
  std::string trigger = env.dir / "restart";
  std::unique_ptr<Daemon> daemon;
};

TEST_F(AgentDaemonTest, StatusReportsVersionsWorkerQueueAndSystem) {
  start();
  HttpsClient c = client();
  ASSERT_EQ(c.request("POST", std::string(BASE) + "/jobs", "{}").status, 201);
  ASSERT_EQ(c.request("POST", std::string(BASE) + "/jobs", "{}").status, 201);
  Json doc = status();
  // No .pc files have been written here, so the installed build has no version to report and
  // answers null.
  const Json expected_version = single_file_build() ? Json(built_version()) : Json();
  EXPECT_EQ(doc["version"], expected_version);
  EXPECT_EQ(doc["queue"]["version"], expected_version);
  EXPECT_EQ(doc["worker"], Json::parse(R"({"running": true, "status": {"stdout": "running\n", "stderr": "",
                                           "return_code": 0}})"));
  EXPECT_EQ(doc["queue"]["type"], "linux_ext4");
  EXPECT_EQ(doc["queue"]["length"], 2);
  EXPECT_EQ(doc["system"]["os_type"], "Linux");
  // One line in all: the status request asked the script once, and taking in two jobs did not run
  // it.
  EXPECT_EQ(recorded(), "service tarvo-ex status\n");
  EXPECT_NE(daemon->log().find("statusing tarvo-ex"), std::string::npos) << daemon->log();
}

// The work path is fixed before the second ".env" is read (in the single-file
// executable that one is found from the current directory), so a WORK_PATH
// that only it gives moves neither the service script nor anything else.
TEST_F(AgentDaemonTest, ADotEnvInTheStartDirectoryDoesNotSetTheWorkPath) {
  // The daemon is started without the work path, in a directory whose .env names it. The queue and
  // store get paths of their own below, as they cannot count on the work path here.
  env.pass_work_path = false;
  env.cwd = env.dir / "started-here";
  std::filesystem::create_directories(env.cwd);
  write_file(env.cwd + "/.env", "WORK_PATH=" + env.work_path + "\n");
  env.options["queue.path"] = env.prefix_dir;
  env.options["store.path"] = env.prefix_dir;
  start();
  // The status runs the service script of the work path; none is at the
  // default one.
  HttpsClient c = client();
  HttpAnswer a = c.request("GET", std::string(BASE) + "/status");
  // The answer's status is left open on purpose. What counts is that the script in env.work_path
  // did not run, which would have left a line here.
  EXPECT_EQ(recorded(), "") << a.body << daemon->log();
}

TEST_F(AgentDaemonTest, InstalledMetadataAnswersUnlessTheExecutableCarriesItsVersions) {
  // Two different versions, so that a mix-up of the two packages would show.
  write_file(pc_dir + "/tarvo.pc", "Name: tarvo\nVersion: 1.0.0\n");
  write_file(pc_dir + "/velder.pc", "Name: velder\nVersion: 1.0.1\n");
  // A non-zero exit is a valid answer about the worker, not a failed request: status() still
  // expects 200, with running false and the code passed on.
  service("exit 3");
  start();
  Json doc = status();
  EXPECT_EQ(doc["version"], single_file_build() ? built_version() : "1.0.0");
  EXPECT_EQ(doc["queue"]["version"], single_file_build() ? built_version() : "1.0.1");
  EXPECT_EQ(doc["worker"]["running"], false);
  EXPECT_EQ(doc["worker"]["status"]["return_code"], 3);
}

TEST_F(AgentDaemonTest, FailedRequestsLeaveTheDaemonServing) {
  // With no script to run, the status request has to fail. The requests below share one
  // connection, so they also show that a 500 does not end it for the caller.
  std::filesystem::remove(env.work_path + "/bin/service.sh");
  start();
  HttpsClient c = client();
  EXPECT_EQ(c.request("GET", std::string(BASE) + "/status").status, 500);
  EXPECT_EQ(c.request("GET", std::string(BASE) + "/logs?service_type=queue").status, 500);
  EXPECT_EQ(c.request("GET", std::string(BASE) + "/logs?num_lines=abc").status, 500);
  EXPECT_EQ(c.request("GET", std::string(BASE) + "/logs?num_lines=-2").status, 500);
  HttpAnswer tail = c.request("GET", std::string(BASE) + "/logs?num_lines=2");
  EXPECT_EQ(tail.status, 200);
  // The last two of the three lines: "two\r\n" comes back with a plain newline, and "three" gains
  // none.
  EXPECT_EQ(tail.body, R"(["two\n", "three"])");
  EXPECT_NE(daemon->log().find("Unable to retrieve executor queue log file path"), std::string::npos);
  for (auto [method, path] : {std::pair{"GET", "/upgrade"}, {"POST", "/status"}, {"POST", "/logs"}})
    EXPECT_EQ(c.request(method, std::string(BASE) + path, "{}").status, 405) << method << " " << path;
}

TEST_F(AgentDaemonTest, TheLogTailReadsTheServersOwnLog) {
  start();
  HttpsClient c = client();
  HttpAnswer a = c.request("GET", std::string(BASE) + "/logs?service_type=server&num_lines=1");
  ASSERT_EQ(a.status, 200) << a.body;
  Json lines = omblen::loads(a.body);
  ASSERT_EQ(lines.size(), 1u);
  // The last record must come back whole, with its line end.
  EXPECT_EQ(lines[0].get<std::string>().back(), '\n');
}

TEST_F(AgentDaemonTest, UpgradeInstallsRestartsTheWorkerAndRestartsTheDaemon) {
  if (single_file_build()) GTEST_SKIP() << "the single-file executable refuses upgrades";
  write_file(pc_dir + "/tarvo.pc", "Name: tarvo\nVersion: 1.0.0\n");
  start();
  // Kept to compare after the upgrade: the daemon restarts within its own process, so the pid must
  // not change.
  const pid_t pid = daemon->pid();
  {
    // The block closes this connection before the test waits for the restarted daemon; status()
    // below opens a new one.
    HttpsClient c = client();
    HttpAnswer a = c.request("POST", std::string(BASE) + "/upgrade", R"({"version": "1.1.0"})");
    ASSERT_EQ(a.status, 200) << a.body << daemon->log();
    EXPECT_EQ(a.body, R"({"old_version": "1.0.0", "new_version": "1.1.0", "upgraded": true})");
  }
  // The order matters: the worker is stopped after the install and started again once post-install
  // has run. Checked before status(), which would add a line of its own.
  EXPECT_EQ(recorded(),
            "install install --upgrade --upgrade-strategy=only-if-needed --no-version-check tarvo==1.1.0\n"
            "service tarvo-ex stop\npost-install\nservice tarvo-ex start\n");
  ASSERT_TRUE(daemon->wait_serving(2)) << daemon->log();
  EXPECT_EQ(daemon->pid(), pid);
  EXPECT_NE(daemon->log().find("upgrade requested to 1.1.0"), std::string::npos);
  EXPECT_EQ(status()["version"], "1.1.0");
}

TEST_F(AgentDaemonTest, TheSingleFileExecutableRefusesUpgrades) {
  if (!single_file_build()) GTEST_SKIP() << "only the single-file executable refuses upgrades";
  start();
  HttpsClient c = client();
  EXPECT_EQ(c.request("POST", std::string(BASE) + "/upgrade", R"({"version": "9.9.9"})").status, 405);
  // A broken body gets 400 rather than 405, so the body is parsed before the upgrade is refused.
  HttpAnswer bad = c.request("POST", std::string(BASE) + "/upgrade", "{broken");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(omblen::loads(bad.body)["code"], "BAD_JSON");
  // Neither request reached the installer or the service script.
  EXPECT_EQ(recorded(), "");
}

TEST_F(AgentDaemonTest, TheSingleFileExecutableUnpacksIntoAPrivateDirectoryRemovedAtExit) {
  if (!single_file_build()) GTEST_SKIP() << "only the single-file executable unpacks data files";
  start();
  auto dirs = unpack_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  const std::string unpacked = tmp_dir + "/" + dirs[0];
  EXPECT_EQ(dirs[0].rfind("tarvo-ex-api-" + std::to_string(daemon->pid()) + "-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(unpacked.c_str(), &st), 0);
  // The mask leaves the permission bits: full access for the owner, none for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Json versions = omblen::loads(read_file(unpacked + "/pkgs.VERSION"));
  EXPECT_EQ(versions["tarvo"], built_version());
  EXPECT_EQ(versions["velder"], built_version());
  EXPECT_TRUE(std::filesystem::exists(unpacked + "/logging/agent-server.yaml"));
  EXPECT_EQ(read_file(unpacked + "/logging/agent-server.yaml"),
            read_file(std::string(TARVO_TEST_SOURCE_DIR) + "/src/tarvo/settings/logging/agent-server.yaml"));

  // A restart re-executes the program in the same process: the new image
  // takes the place of the old one's directory.
  ASSERT_EQ(::utime(trigger.c_str(), nullptr), 0);
  ASSERT_TRUE(daemon->wait_serving(2)) << daemon->log();
  auto after = unpack_dirs();
  ASSERT_EQ(after.size(), 1u);
  // The pid in the name is the same after the restart, so the part behind it must differ. Together
  // with the count of one, this shows a new directory and the old one gone.
  EXPECT_NE(after[0], dirs[0]);

  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
  // Looked at after stop() has returned, when the process has had its chance to remove the
  // directory on the way out.
  EXPECT_TRUE(unpack_dirs().empty());
}

// Callers of a status whose script hangs until its time limit hold only the
// status's own threads: the intake and the record reads are answered as fast
// as without them, the callers share a few runs of the script, and each gets
// the status's answer or a 503 that says when to come back.
TEST_F(AgentDaemonTest, HungStatusCallsLeaveTheIntakeAndRecordReadsTheirThreads) {
  service("sleep 60");
  env.options["server.handler_threads"] = "4";
  start();
  using Clock = std::chrono::steady_clock;
  struct Timed {
    HttpAnswer answer;
    Clock::duration took;
  };
  auto timed = [](HttpsClient& c, const std::string& method, const std::string& path,
                  const std::string& body = {}) {
    const Clock::time_point t0 = Clock::now();
    HttpAnswer a = c.request(method, std::string(BASE) + path, body);
    return Timed{std::move(a), Clock::now() - t0};
  };
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  HttpsClient c = client();
  const Timed quiet = timed(c, "POST", "/jobs", "{}");
  ASSERT_EQ(quiet.answer.status, 201) << quiet.answer.body;

  constexpr int callers = 12;  // three times the handler threads
  std::vector<HttpAnswer> answers(callers);
  std::atomic<int> sending{0};
  TestThreads threads;
  for (int i = 0; i < callers; ++i)
    threads.start([&, i] {
      HttpsClient s = client();
      ++sending;
      answers[i] = s.request("GET", std::string(BASE) + "/status");
    });
  ASSERT_TRUE(eventually([&] {
    return sending.load() == callers && recorded().find("service tarvo-ex status") != std::string::npos;
  }));

  const Timed posted = timed(c, "POST", "/jobs", "{}");
  ASSERT_EQ(posted.answer.status, 201) << posted.answer.body;
  const Timed read = timed(c, "GET", "/jobs/" + omblen::loads(posted.answer.body)["id"].get<std::string>());
  EXPECT_EQ(read.answer.status, 200) << read.answer.body;
  std::cout << "POST /jobs " << ms(quiet.took) << " ms alone, " << ms(posted.took)
            << " ms beside hung status calls; GET /jobs/{job_id} " << ms(read.took) << " ms\n";
  EXPECT_LT(posted.took, std::chrono::seconds(3));
  EXPECT_LT(read.took, std::chrono::seconds(3));
  threads.join();

  // The script's time limit makes the status fail; the refused are told when
  // to retry, in the body's house style.
  int refused = 0, failed = 0;
  for (const HttpAnswer& a : answers) {
    if (a.status == 503) {
      ++refused;
      const std::string retry = a.headers.count("retry-after") ? a.headers.at("retry-after") : "";
      EXPECT_FALSE(retry.empty());
      EXPECT_EQ(retry.find_first_not_of("0123456789"), std::string::npos) << retry;
      const Json body = omblen::loads(a.body);
      EXPECT_EQ(body["status"], 503);
      EXPECT_EQ(body["code"], "RESOURCE_BUSY");
    } else {
      EXPECT_EQ(a.status, 500) << a.body;
      ++failed;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(failed, 0);
  // Callers that came while a run was in progress waited for it.
  const std::string events = recorded();
  int runs = 0;
  for (size_t at = 0; (at = events.find("service tarvo-ex status", at)) != std::string::npos; ++at) ++runs;
  EXPECT_LT(runs, failed) << events;
  // Its answers come again once the script does.
  service("echo running; exit 0");
  EXPECT_EQ(status()["worker"]["running"], true);
}

}  // namespace
}  // namespace tarvo_test
