#include "tarvo/executor/daemon.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <filesystem>

#include "omblen/log/logger.hpp"
#include "tarvo/executor/child_support.hpp"

namespace tarvo::executor {
namespace {

using namespace std::chrono_literals;
using omblen::log::Level;
using omblen::log::LogCapture;
using tarvo_test::read_file;
using tarvo_test::TempDir;
using tarvo_test::write_script;

// A service script that records its arguments, one run per line, and answers
// each action with the exit code the test gives it.
class ServiceScript : public ::testing::Test {
 protected:
  // Both bodies are pasted into branches of a shell case on $2, the action, because $1 is the
  // service name. Call it before running a Daemon, as the script doesn't exist until then.
  void write(const std::string& status_body = "echo running; exit 0", const std::string& other = "exit 0") {
    write_script(bin, "echo \"$@\" >> '" + record + "'\ncase \"$2\" in\n  status) " + status_body +
                          ";;\n  *) " + other + ";;\nesac\n");
  }
  // Must stay ahead of bin and record, whose initialisers use it: members are initialised in the
  // order of declaration.
  TempDir dir;
  std::string bin = dir / "service.sh";
  std::string record = dir / "calls";
};

TEST(ServiceScriptPath, IsBinServiceUnderTheWorkPathPerPlatform) {
  EXPECT_EQ(service_script(omblen::Platform::Posix, "/opt/tarvo/"), "/opt/tarvo/bin/service.sh");
  EXPECT_EQ(service_script(omblen::Platform::Windows, "C:\\tarvo"), "C:\\tarvo\\bin\\service.bat");
}

TEST_F(ServiceScript, StatusCapturesOutputAndReturnsAStoppedServicesCode) {
  // The two streams get different text to show that they are captured separately.
  write("echo stopped; echo no pid >&2; exit 3");
  LogCapture logs;
  ProcessResult r = Daemon("tarvo-ex", bin, 5000ms).status();
  EXPECT_EQ(r.args, (std::vector<std::string>{bin, "tarvo-ex", "status"}));
  EXPECT_EQ(r.return_code, 3);
  EXPECT_EQ(r.out, "stopped\n");
  EXPECT_EQ(r.err, "no pid\n");
  EXPECT_EQ(read_file(record), "tarvo-ex status\n");
  EXPECT_TRUE(logs.contains(Level::INFO, "statusing tarvo-ex"));
  EXPECT_TRUE(logs.contains(Level::INFO, r.str()));
}

TEST_F(ServiceScript, ActionsLogTheirGerundAndStartAndRestartDoNotCapture) {
  write();
  LogCapture logs;
  Daemon d("tarvo-ex", bin, 5000ms);
  ProcessResult start = d.start();
  ProcessResult stop = d.stop();
  ProcessResult restart = d.restart();
  EXPECT_EQ(read_file(record), "tarvo-ex start\ntarvo-ex stop\ntarvo-ex restart\n");
  // No value means the output wasn't captured. The script prints nothing for stop either, but
  // there the output was captured, so it has a value: the empty string.
  EXPECT_FALSE(start.out.has_value());
  EXPECT_FALSE(restart.out.has_value());
  EXPECT_TRUE(stop.out.has_value());
  // The logged word is the action with "ing" added, which gives "stoping" for stop.
  for (const char* line : {"starting tarvo-ex", "stoping tarvo-ex", "restarting tarvo-ex"})
    EXPECT_TRUE(logs.contains(Level::INFO, line)) << line;
}

TEST_F(ServiceScript, NonZeroExitFailsStartStopAndRestartButNotStatus) {
  write("exit 3", "echo refused; exit 1");
  Daemon d("tarvo-ex", bin, 5000ms);
  EXPECT_EQ(d.status().return_code, 3);
  // A try block is used instead of EXPECT_THROW because the exception's contents are checked too;
  // FAIL covers the case where nothing is thrown.
  try {
    d.stop();
    FAIL() << "stop did not fail";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.return_code(), 1);
    EXPECT_EQ(e.result().out, "refused\n");
  }
  EXPECT_THROW(d.start(), ProcessError);
  EXPECT_THROW(d.restart(), ProcessError);
}

TEST_F(ServiceScript, AHangingScriptIsKilledAtTheTimeLimitWithWhatItStarted) {
  // The script starts a background sleep, writes its pid to a file and then sleeps itself, so the
  // time limit has to end both the shell and a process it started.
  write("sleep 60 & echo $! > '" + (dir / "child") + "'; sleep 60");
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(Daemon("tarvo-ex", bin, 300ms).status(), ProcessTimeout);
  // Ten seconds leaves ample room above the 300 ms limit yet is well below the 60 seconds of the
  // sleeps, so waiting for the script to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  pid_t child = tarvo_test::wait_for_pid_file(dir / "child");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(tarvo_test::process_gone_within(child, 2000));
}

TEST(DaemonDefaults, TenSecondLimitAndTheWorkerService) {
  EXPECT_EQ(SCRIPT_TIME_LIMIT, 10s);
  EXPECT_EQ(std::string(COMMAND_FMT), "{bin} {name} {action}");
  EXPECT_EQ(worker_daemon().name(), "tarvo-ex");
  EXPECT_EQ(worker_daemon().bin(), BIN());
}

TEST(DaemonCommand, AScriptPathWithBlanksStaysOneArgument) {
  TempDir dir;
  std::filesystem::create_directory(tarvo_test::utf8_path(dir / "work path"));
  const std::string bin = dir / "work path/service.sh";
  write_script(bin, "echo \"$#:$1:$2\"\n");
  Daemon d("tarvo-ex", bin, 5000ms);
  EXPECT_EQ(d.command("status"), (std::vector<std::string>{bin, "tarvo-ex", "status"}));
  EXPECT_EQ(d.status().out, "2:tarvo-ex:status\n");
}

TEST(DaemonCommand, AMissingScriptIsAnOperatingSystemError) {
  TempDir dir;
  try {
    Daemon("tarvo-ex", dir / "bin/service.sh", 5000ms).status();
    FAIL() << "no error";
  } catch (const omblen::IOError& e) {
    // The failed launch surfaces as the system's own error number, not as the exit code 127 a
    // shell would report.
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

TEST(RestartServer, TouchesAnExistingTriggerAndLogsIt) {
  TempDir dir;
  const std::string trigger = dir / "restart";
  tarvo_test::write_file(trigger, "");
  // Both times are set far into the past, so the touch shows even though they are compared in
  // whole seconds.
  utimbuf old{1000000000, 1000000000};
  ASSERT_EQ(::utime(trigger.c_str(), &old), 0);
  LogCapture logs;
  restart_server(trigger);
  struct stat st {};
  ASSERT_EQ(::stat(trigger.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000000000);
  EXPECT_GT(st.st_atime, 1000000000);
  EXPECT_TRUE(logs.contains(Level::INFO, "restarting server (touching " + trigger + ")"));
  EXPECT_EQ(read_file(trigger), "");
}

TEST(RestartServer, AMissingTriggerIsNotCreated) {
  TempDir dir;
  try {
    restart_server(dir / "restart");
    FAIL() << "no error";
  } catch (const omblen::IOError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  // The empty directory shows that the attempt did not leave a new trigger file behind.
  EXPECT_TRUE(tarvo_test::list_dir(dir.path()).empty());
}

}  // namespace
}  // namespace tarvo::executor
