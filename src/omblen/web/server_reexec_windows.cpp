// Restart on Windows, which cannot replace a process's program in place: a
// new process from the same command line, then this one exits.
#include "omblen/win32.hpp"
// after the Windows headers
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/web/server.hpp"

namespace omblen::web {

namespace {
log::Logger& logger() { return log::get_logger("omblen.web.server"); }

std::optional<int>& exit_code() {
  static std::optional<int> code;
  return code;
}
}  // namespace

// The process keeps its own command line (GetCommandLineW) and program path.
void remember_command_line(int, char**) {}

void restart_by_exiting(int code) { exit_code() = code; }

void reexec() {
  if (const std::optional<int> code = exit_code()) {
    logger().info("Exiting with status {} for the service manager to start the program again", *code);
    std::fflush(nullptr);
    std::exit(*code);
  }
  std::vector<wchar_t> program(32768);
  const DWORD n = ::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
  if (n == 0 || n >= program.size()) {
    logger().error("Cannot restart: the program's path is unknown");
    return;
  }
  // CreateProcessW may write into the command line it is given.
  std::wstring command = ::GetCommandLineW();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::fflush(nullptr);
  if (!::CreateProcessW(program.data(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    logger().error("Cannot restart {}: {}", win32::narrow(program.data()),
                   os_error_text(win32::last_errno()));
    return;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  logger().info("Restarted as process {}", pi.dwProcessId);
  std::exit(0);
}

}  // namespace omblen::web
