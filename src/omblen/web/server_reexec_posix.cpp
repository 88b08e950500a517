// Restart by re-execution: the command line as started, and the program
// executed again from it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/web/server.hpp"

extern char** environ;

namespace omblen::web {

namespace {
log::Logger& logger() { return log::get_logger("omblen.web.server"); }

// Empty unless restart_by_exiting() was called; once set, reexec() exits with this status and
// never reaches execve.
std::optional<int>& exit_code() {
  static std::optional<int> code;
  return code;
}

struct CommandLine {
  std::string program;
  std::vector<std::string> args;
};

CommandLine& command_line() {
  static CommandLine cl;
  return cl;
}

// Finds the program as a shell would: a name with a slash is taken from the current directory, a
// bare one is looked up in PATH. A name that cannot be resolved comes back unchanged.
std::string resolve_program(const std::string& argv0) {
  if (argv0.empty()) return argv0;
  if (argv0.front() == '/') return argv0;
  if (argv0.find('/') != std::string::npos) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) return std::string(cwd) + "/" + argv0;
    return argv0;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry means the current directory: ":/usr/bin" tries "./name" first.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + argv0;
    // The candidate holds a slash, so this second pass searches no further; it only makes a
    // relative entry absolute, "bin/name" becoming "<cwd>/bin/name".
    if (::access(candidate.c_str(), X_OK) == 0) return resolve_program(candidate);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return argv0;
}

}  // namespace

void remember_command_line(int argc, char** argv) {
  CommandLine& cl = command_line();
  cl.args.assign(argv, argv + argc);
  cl.program = resolve_program(argc > 0 ? argv[0] : "");
}

void restart_by_exiting(int code) { exit_code() = code; }

void reexec() {
  if (const std::optional<int> code = exit_code()) {
    logger().info("Exiting with status {} for the service manager to start the program again", *code);
    std::fflush(nullptr);
    std::exit(*code);
  }
  CommandLine& cl = command_line();
  if (cl.program.empty()) {
    logger().error("Cannot restart: the command line was not recorded");
    return;
  }
  std::vector<char*> args;
  // The pointers lead into the stored strings, which must stay unchanged until execve has read
  // them.
  for (auto& a : cl.args) args.push_back(a.data());
  args.push_back(nullptr);
  // execve discards the process's memory, and with it any stdio output not yet written.
  std::fflush(nullptr);
  ::execve(cl.program.c_str(), args.data(), environ);
  // Reached only on failure, since a successful execve does not return; the old program then
  // carries on in the caller.
  logger().error("Cannot restart {}: {}", cl.program, os_error_text(errno));
}

}  // namespace omblen::web
