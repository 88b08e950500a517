// Helpers shared by the test executables: temporary directories, files, child
// processes, python3 as a reference implementation, scoped environment
// variables, polling waits and threads whose failures fail the test.
//
// Every executable runs the tests of many files in one process as well as one
// test per process, so no test may leave process-wide state behind: a check
// after each test (test_support.cpp) fails a test that leaves the environment
// or the working directory changed, and returns the logging tree to the
// unconfigured state a fresh process has.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvo_test {

// The platform's part (test_support_posix.cpp, test_support_windows.cpp).
namespace detail {
std::vector<std::string> environment();  // NAME=value, sorted
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
std::string temp_base();  // where a TempDir() goes
}  // namespace detail

// The message of the error `f` throws as `Kind`, or a note that it threw
// something else or nothing (a text no real message is).
template <class Kind, class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Kind& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<other error: ") + e.what() + ">";
  }
  return "<no error>";
}

// The error of kind `Kind` nested in `e`, if any.
template <class Kind>
std::optional<Kind> nested_cause(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const Kind& inner) {
    return inner;
  } catch (...) {
  }
  return std::nullopt;
}

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on
// A UTF-8 text as a path, and back: the file names of the tests are UTF-8 on
// every platform.
std::filesystem::path utf8_path(const std::string& text);
std::string utf8_text(const std::filesystem::path& path);

// destruction. Movable, not copyable.
class TempDir {
 public:
  TempDir();  // in TMPDIR, or /tmp
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls `predicate` until it holds or `timeout` has passed; true when it held.
// The default bound is generous: it only limits how long a failing test hangs.
bool eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::milliseconds interval = std::chrono::milliseconds(5));

// Threads whose exceptions are kept instead of ending the process; join()
// waits for all of them and reports each exception as a test failure (an
// exception leaving a std::thread's body would call std::terminate).
class TestThreads {
 public:
  TestThreads() = default;
  ~TestThreads();
  TestThreads(const TestThreads&) = delete;
  TestThreads& operator=(const TestThreads&) = delete;

  void start(std::function<void()> body);
  // Waits for every thread started so far; each exception becomes an
  // ADD_FAILURE. Returns the number of threads that threw.
  int join();

 private:
  std::mutex mutex_;
  std::vector<std::string> errors_;
  std::vector<std::thread> threads_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
// Writes `data` at `offset` of an existing file, leaving a hole before it
// where the file was shorter.
void write_file_at(const std::string& path, std::uint64_t offset, const std::string& data);
// Names in a directory (not "." and ".."), sorted.
std::vector<std::string> list_dir(const std::string& path);

struct CommandResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs argv[0] (searched on PATH) with `input` on standard input and waits.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = {});

// Runs a python3 script with `input` on standard input; returns its standard
// output. Fails the current test (ADD_FAILURE) when python3 exits non-zero.
std::string python3(const std::string& script, const std::string& input = {});

// True in sanitizer builds, whose shadow memory and quarantines make memory
// figures meaningless: tests check what they answer there, not what it costs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif

// Number of descriptors this process holds open (entries of /proc/self/fd).
std::size_t open_fd_count();

// Runs `body` in a forked child whose address space may grow by `headroom`
// bytes beyond what it uses now, so that a large allocation fails there.
// Returns body's value as the child's exit code, -1 when it did not exit.
int in_child_with_memory_limit(std::size_t headroom, const std::function<int()>& body);

}  // namespace tarvo_test
