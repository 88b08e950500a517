// Worker control: the agent's service script, called as
// "{script} {name} {action}" to query, start, stop and restart a service.
#pragma once

#include <chrono>
#include <string>

#include "omblen/platform.hpp"
#include "tarvo/executor/process.hpp"

namespace tarvo::executor {

inline constexpr const char* COMMAND_FMT = "{bin} {name} {action}";
inline constexpr std::chrono::milliseconds SCRIPT_TIME_LIMIT{10000};

// The service script under a work path: bin/service.bat on Windows,
// bin/service.sh elsewhere.
std::string service_script(omblen::Platform platform, const std::string& work_path);

// The process's service script (under WORK_PATH; resolved once).
const std::string& BIN();

// One service as the script knows it. Runs are independent of each other; a
// Daemon may be used from several threads at once.
class Daemon {
 public:
  explicit Daemon(std::string name, std::string bin = BIN(),
                  std::chrono::milliseconds time_limit = SCRIPT_TIME_LIMIT);

  const std::string& name() const { return name_; }
  const std::string& bin() const { return bin_; }

  // "status", output captured; any exit code is returned (0: running).
  ProcessResult status() const { return run("status", true, false); }
  // "start", output not captured; a non-zero exit code throws ProcessError.
  ProcessResult start() const { return run("start", false); }
  // "stop", output captured; a non-zero exit code throws ProcessError.
  ProcessResult stop() const { return run("stop"); }
  // "restart", output not captured; a non-zero exit code throws ProcessError.
  ProcessResult restart() const { return run("restart", false); }

  // Logs "{action}ing {name}", runs the script with the name and the action
  // (no shell) under the time limit, logs the result. Throws what
  // run_process throws: omblen::IOError when the script cannot be started,
  // ProcessTimeout (the script was killed), ProcessError when `check` is on.
  ProcessResult run(const std::string& action, bool capture = true, bool check = true) const;

  // The argument list of a run: the script, then the name and the action as
  // COMMAND_FMT splits them at runs of blanks.
  std::vector<std::string> command(const std::string& action) const;

 private:
  std::string name_;
  std::string bin_;
  std::chrono::milliseconds time_limit_;
};

// Daemon("tarvo-ex"), the worker service.
Daemon worker_daemon();

// Logs "restarting server (touching {restart_trigger})" and sets the file's
// access and modification times to now, which makes the server restart.
// Throws omblen::IOError with the operating-system error when the file does
// not exist or cannot be touched.
void restart_server(const std::string& restart_trigger);

}  // namespace tarvo::executor
