// tarvo-test-labels: tsan

#include "tarvo/executor/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "tarvo/executor/child_support.hpp"

namespace tarvo::executor {
namespace {

using namespace std::chrono_literals;
using tarvo_test::TempDir;
using tarvo_test::write_script;

TEST(RunProcess, CapturesOutputAndErrorSeparatelyAndReturnsAnyExitCode) {
  // Exit code 3 comes back in the result because `check` is not set; only with it does a non-zero
  // code become an exception.
  ProcessResult r = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.args, (std::vector<std::string>{"sh", "-c", "echo out; echo err >&2; exit 3"}));
  EXPECT_EQ(r.return_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(RunProcess, MergeSendsErrorIntoOutputAndInheritCapturesNothing) {
  RunOptions merge;
  merge.output = Output::Merge;
  // The error line sits between two output lines, so the expected order holds only if both streams
  // share one channel. Collected apart and joined afterwards, they would give a, c, b.
  ProcessResult m = run_process({"sh", "-c", "echo a; echo b >&2; echo c"}, merge);
  EXPECT_EQ(m.out, "a\nb\nc\n");
  EXPECT_FALSE(m.err.has_value());

  RunOptions inherit;
  inherit.output = Output::Inherit;
  ProcessResult i = run_process({"sh", "-c", "exit 0"}, inherit);
  EXPECT_FALSE(i.out.has_value());
  EXPECT_FALSE(i.err.has_value());
}

TEST(RunProcess, TextModeReadsEveryLineEndingAsLineFeed) {
  // The doubled backslashes leave the escapes for printf to decode. CR LF becomes one line feed,
  // and so does a lone CR, even as the very last byte, where no following byte can settle which
  // case it is; hence the two line feeds after "c".
  ProcessResult r = run_process({"printf", "a\\r\\nb\\rc\\n\\r"});
  EXPECT_EQ(r.out, "a\nb\nc\n\n");
}

TEST(RunProcess, OutputThatIsNotUtf8FailsTheRun) {
  // Octal 377 is the byte 0xFF, which cannot occur anywhere in UTF-8.
  EXPECT_THROW(run_process({"printf", "\\377\\n"}), omblen::ValueError);
}

TEST(RunProcess, CheckTurnsANonZeroExitIntoProcessErrorWithCodeAndOutput) {
  RunOptions o;
  o.check = true;
  try {
    run_process({"sh", "-c", "echo gone; exit 4"}, o);
    FAIL() << "no ProcessError";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.return_code(), 4);
    EXPECT_EQ(e.result().out, "gone\n");
    // The arguments are joined by single spaces without quoting, so the text is for reading and
    // not for pasting into a shell.
    EXPECT_STREQ(e.what(), "Command 'sh -c echo gone; exit 4' returned non-zero exit status 4.");
  }
  // A signal is reported as its negated number.
  ProcessResult r = run_process({"sh", "-c", "kill -9 $$"});
  // `$$` is the shell's own pid, so the started process itself dies of signal 9. Without `check`
  // that too is returned, not thrown.
  EXPECT_EQ(r.return_code, -9);
}

TEST(RunProcess, ExplicitEnvironmentReplacesTheAgentsOwn) {
  tarvo_test::ScopedEnv outer("TARVO_PROCESS_TEST_OUTER", "outer");
  RunOptions o;
  // The map is the child's whole environment, so it has to bring its own PATH.
  o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}};
  ProcessResult r = run_process({"sh", "-c", "echo \"$ONLY:${TARVO_PROCESS_TEST_OUTER:-unset}\""}, o);
  EXPECT_EQ(r.out, "this:unset\n");
  ProcessResult inherited = run_process({"sh", "-c", "echo \"$TARVO_PROCESS_TEST_OUTER\""});
  EXPECT_EQ(inherited.out, "outer\n");
}

// The service manager's socket is the agent's alone: a child's messages
// there (systemctl's ERRNO= on a failure, say) would speak for the service.
TEST(RunProcess, TheChildDoesNotInheritTheNotifySocket) {
  tarvo_test::ScopedEnv notify("NOTIFY_SOCKET", "/run/systemd/notify");
  tarvo_test::ScopedEnv outer("TARVO_PROCESS_TEST_OUTER", "outer");
  // `-unset` without a colon substitutes only when the variable is absent, so a child given an
  // empty NOTIFY_SOCKET would fail here too. The second variable shows that the rest of the
  // environment still passes through.
  ProcessResult r = run_process({"sh", "-c", "echo \"${NOTIFY_SOCKET-unset}:$TARVO_PROCESS_TEST_OUTER\""});
  EXPECT_EQ(r.out, "unset:outer\n");
  EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), "/run/systemd/notify") << "the agent keeps it";
}

TEST(RunProcess, AProgramThatCannotStartIsAnOperatingSystemError) {
  TempDir dir;
  try {
    run_process({dir / "missing"});
    FAIL() << "no error";
  } catch (const omblen::IOError& e) {
    // A failed start reaches the caller as an exception with the errno, not as an exit code of the
    // child.
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.message(), "[Errno 2] No such file or directory: '" + (dir / "missing") + "'");
  }
  tarvo_test::write_file(dir / "plain", "not a program");
  EXPECT_THROW(run_process({dir / "plain"}), omblen::IOError);
}

TEST(RunProcess, TheChildGetsNoDescriptorOfTheAgentBeyondTheStandardThree) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // A number below 3 would be hidden among the standard descriptors the listing is expected to
  // show.
  ASSERT_GE(leaked, 3);
  ProcessResult r = run_process({"sh", "-c", "ls /proc/$$/fd"});
  ::close(leaked);
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(RunProcess, TimeLimitKillsTheChildAndWhatItStarted) {
  TempDir dir;
  // The script starts a grandchild that would outlive it, then hangs.
  write_script(dir / "hang", "sleep 60 &\necho $! > '" + (dir / "grandchild") + "'\nsleep 60\n");
  RunOptions o;
  o.time_limit = 300ms;
  auto started = std::chrono::steady_clock::now();
  try {
    run_process({dir / "hang"}, o);
    FAIL() << "no time-out";
  } catch (const ProcessTimeout& e) {
    EXPECT_EQ(std::string(e.what()), "Command '" + (dir / "hang") + "' timed out after 0.3 seconds");
  }
  // The bound lies far below the script's 60 seconds. The grandchild inherits the script's output,
  // so killing the script alone could leave a reader waiting for end of file until that sleep
  // ends.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  pid_t grandchild = tarvo_test::wait_for_pid_file(dir / "grandchild");
  ASSERT_GT(grandchild, 0);
  // The grandchild is not this process's own child, so it cannot be waited for, only polled until
  // it disappears.
  EXPECT_TRUE(tarvo_test::process_gone_within(grandchild, 2000));
}

TEST(RunProcess, AChildThatEndsWithinTheLimitIsNotKilled) {
  RunOptions o;
  o.time_limit = 5000ms;
  ProcessResult r = run_process({"sh", "-c", "sleep 0.1; echo done"}, o);
  EXPECT_EQ(r.return_code, 0);
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunProcess, ConcurrentRunsEachGetTheirOwnOutput) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes only its own element and nothing is reallocated
  // under them.
  std::vector<std::string> outs(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&outs, i] {
      outs[i] = run_process({"sh", "-c", "sleep 0.05; echo " + std::to_string(i)}).out.value_or("");
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(outs[i], std::to_string(i) + "\n");
}

// Bytes of address space in use now (VmSize of /proc/self/status).
rlim_t address_space_in_use() {
  const std::string status = tarvo_test::read_file("/proc/self/status");
  const std::size_t at = status.find("VmSize:");
  // The kernel gives the value in kB, hence the factor 1024; `stoull` skips the leading blanks and
  // stops at the unit. Without the field the result is 0.
  return at == std::string::npos ? 0 : static_cast<rlim_t>(std::stoull(status.substr(at + 7))) * 1024;
}

// A run that fails after the child started (here its output outgrows the
// memory the agent may have) still ends the child and reaps it.
TEST(RunProcess, AFailureWhileTheChildRunsKillsAndReapsIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
#endif
  TempDir dir;
  const std::string pid_file = dir / "child.pid";
  // The address-space limit covers a whole process and is set here as the hard limit too, so a
  // forked copy takes it and the test runner keeps its memory. The copy reports through its exit
  // code.
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    // The limit is relative to what is already mapped, leaving 256 MiB to grow: with 100 MiB in
    // use it would be 356 MiB.
    const rlim_t limit = address_space_in_use() + (rlim_t{256} << 20);
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(5);
    int code = 2;  // the run did not fail
    RunOptions o;
    o.time_limit = 30s;  // a bound in case the output never outgrows the limit
    try {
      // `exec` replaces the shell with `yes` under the same pid, so the pid in the file is that of
      // the process writing without end.
      run_process({"sh", "-c", "echo $$ > '" + pid_file + "'; exec yes"}, o);
    } catch (const std::bad_alloc&) {
      code = 0;
    } catch (...) {
      code = 4;
    }
    if (code == 0) {
      // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still has its
      // pid, so the call fails only once the child has been both ended and reaped.
      const pid_t child = static_cast<pid_t>(std::stol(tarvo_test::read_file(pid_file)));
      // Still running, or a zombie nobody reaped.
      if (::kill(child, 0) == 0) code = 1;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  // A crash of the forked copy ends it by a signal and stops the test here, before an exit code is
  // read that would not exist.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: the child was left behind; 2: the run did not fail; 4: another error";
}

TEST(ProcessResult, TextFormNamesArgumentsCodeAndCapturedOutput) {
  // The empty error text was captured and is still printed as '', while the absent streams of the
  // second result below are left out altogether.
  ProcessResult r{{"/x/service.sh", "tarvo-ex", "status"}, 3, "stopped\n", ""};
  EXPECT_EQ(r.str(),
            "['/x/service.sh', 'tarvo-ex', 'status'] exited with code 3; stdout: 'stopped\n'; stderr: ''");
  ProcessResult inherited{{"a"}, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(inherited.str(), "['a'] exited with code 0");
}

}  // namespace
}  // namespace tarvo::executor
