// The service manager's side of tarvo-ex-api on Windows.
#include "tarvo/executor/service.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/unicode.hpp"
#include "omblen/win32.hpp"
#include "tarvo/executor/process_text.hpp"

namespace tarvo::executor {

namespace {

std::wstring wide(const std::string& s) {
  std::u16string w = omblen::utf8_to_utf16(s);
  return std::wstring(w.begin(), w.end());
}

omblen::RuntimeError service_error(const std::string& what, DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string message = "Unknown error";
  if (n != 0 && text) {
    while (n > 0 &&
           (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L'.' || text[n - 1] == L' '))
      --n;
    message = omblen::utf16_to_utf8(std::u16string(text, text + n));
  }
  if (text) LocalFree(text);
  return omblen::RuntimeError(fmt::format("{}: [WinError {}] {}", what, code, message));
}

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) noexcept : h_(h) {}
  ~ScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// What the service's threads share: ServiceMain and the control handler take
// no context from StartServiceCtrlDispatcherW, and there is one service per
// process.
struct Service {
  std::wstring name;
  const ServiceHooks* hooks = nullptr;
  std::mutex mutex;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  // ServiceMain has begun and not yet returned. The dispatcher may return
  // before it does (wine's returns once the stop control is taken), and the
  // process must not end while the server drains.
  bool in_main = false;
  std::condition_variable main_ended;

  void report(DWORD state, DWORD wait_hint = 0, int exit_code = 0) {
    std::lock_guard lock(mutex);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // Controls only while running: a stop during the start would find no
    // server to drain yet.
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
                                 : 0;
    status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
    status.dwWaitHint = wait_hint;
    status.dwCheckPoint =
        state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? status.dwCheckPoint + 1 : 0;
    if (handle) SetServiceStatus(handle, &status);
  }
};

Service& SERVICE() {
  static Service s;
  return s;
}

// The drain may take as long as the longest request in flight.
constexpr DWORD STOP_WAIT_HINT_MS = 30000;
constexpr DWORD START_WAIT_HINT_MS = 30000;

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
  Service& s = SERVICE();
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      s.report(SERVICE_STOP_PENDING, STOP_WAIT_HINT_MS);
      s.hooks->stop();
      return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
      s.hooks->reload();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD, LPWSTR*) {
  Service& s = SERVICE();
  {
    std::lock_guard lock(s.mutex);
    s.in_main = true;
  }
  struct Ends {
    Service& s;
    ~Ends() {
      std::lock_guard lock(s.mutex);
      s.in_main = false;
      s.main_ended.notify_all();
    }
  } ends{s};
  s.handle = RegisterServiceCtrlHandlerExW(s.name.c_str(), control_handler, nullptr);
  if (!s.handle) return;
  s.report(SERVICE_START_PENDING, START_WAIT_HINT_MS);
  int code = 1;
  try {
    code = s.hooks->run([&s] { s.report(SERVICE_RUNNING); });
  } catch (...) {
    // The service manager shows the failure as the exit code; what went
    // wrong is in the daemon's log.
  }
  s.report(SERVICE_STOPPED, 0, code);
}

}  // namespace

bool run_as_service(const std::string& name, const ServiceHooks& hooks) {
  Service& s = SERVICE();
  s.name = wide(name);
  s.hooks = &hooks;
  SERVICE_TABLE_ENTRYW table[] = {{s.name.data(), service_main}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) {
    std::unique_lock lock(s.mutex);
    s.main_ended.wait(lock, [&s] { return !s.in_main; });
    return true;
  }
  const DWORD code = GetLastError();
  if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return false;
  throw service_error("StartServiceCtrlDispatcher", code);
}

void install_service(const std::string& name, const std::vector<std::string>& args) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) throw service_error("OpenSCManager", GetLastError());
  const std::wstring wname = wide(name), command = wide(windows_command_line(args));
  ScHandle service(CreateServiceW(manager.get(), wname.c_str(), wname.c_str(),
                                  SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG | SERVICE_START,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                  command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) throw service_error("CreateService " + name, GetLastError());
  // A restart (the restart trigger) ends the process without a stop
  // reported, which the manager takes for a failure: start it again.
  SC_ACTION restart{SC_ACTION_RESTART, 1000};
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = 86400;
  actions.cActions = 1;
  actions.lpsaActions = &restart;
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &actions))
    throw service_error("ChangeServiceConfig2 " + name, GetLastError());
}

void remove_service(const std::string& name) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) throw service_error("OpenSCManager", GetLastError());
  ScHandle service(
      OpenServiceW(manager.get(), wide(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) throw service_error("OpenService " + name, GetLastError());
  SERVICE_STATUS status{};
  // Not running is fine: deleting is what was asked.
  ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
  if (!DeleteService(service.get())) throw service_error("DeleteService " + name, GetLastError());
}

}  // namespace tarvo::executor
