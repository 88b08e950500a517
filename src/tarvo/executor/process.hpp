// Child processes of the agent (the service script, the installer, the
// post-install script): run without a shell, with an optional time limit and
// text-mode output capture.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "omblen/errors.hpp"

namespace tarvo::executor {

enum class Output {
  Capture,  // standard output and standard error captured separately
  Merge,    // standard error merged into the captured standard output
  Inherit,  // both go where the agent's own output goes
};

struct RunOptions {
  Output output = Output::Capture;
  // Absent: no limit. When it runs out the child and every process of its
  // process group are killed and the run fails with ProcessTimeout.
  std::optional<std::chrono::milliseconds> time_limit;
  // Absent: the agent's own environment.
  std::optional<std::map<std::string, std::string>> env;
  // A non-zero exit code fails the run with ProcessError.
  bool check = false;
};

// The result of a run. Captured output is text: line endings "\r\n" and "\r"
// read as "\n"; absent when not captured (with Merge, err stays absent).
struct ProcessResult {
  std::vector<std::string> args;
  int return_code = 0;  // the negated signal number when a signal ended the child
  std::optional<std::string> out;
  std::optional<std::string> err;

  // "['a', 'b'] exited with code 0; stdout: '...'; stderr: '...'" for log lines.
  std::string str() const;
};

// A run that ended with a non-zero exit code while the exit code was checked.
class ProcessError : public omblen::RuntimeError {
 public:
  explicit ProcessError(ProcessResult result, std::source_location where = std::source_location::current());
  const ProcessResult& result() const noexcept { return result_; }
  int return_code() const noexcept { return result_.return_code; }

 private:
  ProcessResult result_;
};

// A run stopped by its time limit (the child was killed and reaped).
class ProcessTimeout : public omblen::RuntimeError {
 public:
  ProcessTimeout(std::vector<std::string> args, std::chrono::milliseconds limit,
                 std::source_location where = std::source_location::current());
  const std::vector<std::string>& args() const noexcept { return args_; }

 private:
  std::vector<std::string> args_;
};

// Runs args[0] (searched on PATH when it holds no "/") with args[1..] and waits
// for it to exit and its captured output to end. The child starts in a process
// group of its own with default signal dispositions; it inherits no file
// descriptor of the agent beyond standard input, output and error.
// On Windows the arguments form one command line by the C runtime's quoting
// rules and the child runs in a job object: the time limit ends every process
// of the job, while what a child that exits by itself leaves running goes on;
// the exit code is the process's own (no signals there).
//
// Throws omblen::IOError with the operating-system error when the program
// cannot be started, ProcessTimeout, ProcessError (only with `check`), and
// omblen::ValueError when captured output is not valid UTF-8.
// Thread-safe: concurrent runs from several threads do not see each other's
// pipes.
ProcessResult run_process(const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace tarvo::executor
