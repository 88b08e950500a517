// run_process on Windows under wine: a batch file through cmd.exe, the MSVC
// quoting of Unicode arguments, exit codes and a time-out that ends the tree.
#include "tarvo/executor/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "omblen/unicode.hpp"
#include "windows_test_support.hpp"
// After our headers: windows.h defines names (ERROR) that they use.
#include <windows.h>

namespace {

using tarvo::executor::Output;
using tarvo::executor::run_process;
using tarvo::executor::RunOptions;

// process_child.exe, built beside this program.
std::string child_program() {
  // The path is read in UTF-16, so a build directory with non-ASCII characters survives the trip
  // to UTF-8.
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::u16string path(self, self + n);
  // Keeps everything up to and including the last backslash: "C:\t\tests.exe" becomes "C:\t\",
  // ready for a file name.
  path.resize(path.rfind(u'\\') + 1);
  return omblen::utf16_to_utf8(path) + "process_child.exe";
}

TEST(WindowsProcess, RunsABatchFileThroughCmd) {
  tarvo_windows_test::TempDir dir;
  const std::string bat = dir.path() + "\\say.bat";
  // No space stands before ">&2", since echo would print it as part of the text. "exit /b 3"
  // becomes the exit code of cmd.exe itself.
  tarvo_windows_test::write_file(bat, "@echo off\r\necho hello\r\necho oops>&2\r\nexit /b 3\r\n");
  auto result = run_process({"cmd.exe", "/c", bat});
  EXPECT_EQ(result.return_code, 3);
  // echo ends its lines with "\r\n", so the expected "\n" also checks that captured line ends are
  // converted.
  EXPECT_EQ(result.out, "hello\n");
  EXPECT_EQ(result.err, "oops\n");

  RunOptions merge;
  merge.output = Output::Merge;
  result = run_process({"cmd.exe", "/c", bat}, merge);
  EXPECT_EQ(result.out, "hello\noops\n");
  // Merged error output leaves err without a value, which differs from an empty string.
  EXPECT_FALSE(result.err.has_value());
}

TEST(WindowsProcess, ArgumentsArriveAsGiven) {
  // Each entry strains a different quoting rule. An empty argument vanishes unless quoted, a
  // backslash before a closing quote must be doubled or it escapes that quote, and U+1D11E needs
  // two UTF-16 units.
  const std::vector<std::string> table = {
      "plain",       "caf\u00e9 \u4e2d\u6587", "\U0001d11e", "two words", "", "say \"hi\"", "trailing\\",
      "dir\\ x\\\\", "\\\"quoted\\\"",         "tab\there",
  };
  std::vector<std::string> args = {child_program(), "echo"};
  args.insert(args.end(), table.begin(), table.end());
  auto result = run_process(args);
  std::string expected;
  for (const auto& a : table) expected += a + "\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.return_code, 0);
}

TEST(WindowsProcess, ExitCodesAndCapture) {
  for (int code : {0, 1, 42, 255}) {
    auto result = run_process({child_program(), "exit", std::to_string(code)});
    EXPECT_EQ(result.return_code, code);
  }
  RunOptions check;
  // With check set, a nonzero exit code arrives as an exception that carries the code and the
  // command.
  check.check = true;
  try {
    run_process({child_program(), "exit", "42"}, check);
    ADD_FAILURE() << "no ProcessError";
  } catch (const tarvo::executor::ProcessError& e) {
    EXPECT_EQ(e.return_code(), 42);
    EXPECT_EQ(std::string(e.what()),
              "Command '" + child_program() + " exit 42' returned non-zero exit status 42.");
  }
  auto result = run_process({child_program(), "err"});
  EXPECT_EQ(result.out, "to out\n");
  EXPECT_EQ(result.err, "to err\n");

  try {
    run_process({"no-such-program-here.exe"});
    ADD_FAILURE() << "no IOError";
  } catch (const omblen::IOError& e) {
    // 2 is ERROR_FILE_NOT_FOUND: a program that cannot be started gives an IOError, not a return
    // code.
    EXPECT_EQ(e.error_number(), 2) << e.what();
  }
}

TEST(WindowsProcess, TimeOutEndsTheWholeTree) {
  tarvo_windows_test::TempDir dir;
  const std::string pidfile = dir.path() + "\\grandchild.pid";
  RunOptions limited;
  limited.time_limit = std::chrono::milliseconds(3000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_process({child_program(), "tree", pidfile}, limited), tarvo::executor::ProcessTimeout);
  // Child and grandchild both sleep 60 s, so finishing within 40 s shows that the 3 s limit ended
  // the run, not the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
  // The child writes this file before it sleeps. read_file gives an empty string for a missing
  // file too, so the next check covers both cases.
  const std::string pid = tarvo_windows_test::read_file(pidfile);
  ASSERT_FALSE(pid.empty()) << "the child started no grandchild";
  HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid)));
  // No handle means that the process is already gone, which passes. Otherwise the 20 s wait ends
  // well before the grandchild's own 60 s sleep would.
  if (grandchild) {
    EXPECT_EQ(WaitForSingleObject(grandchild, 20000), WAIT_OBJECT_0)
        << "the grandchild outlived the time-out";
    CloseHandle(grandchild);
  }
}

}  // namespace
