// Sends a control to an installed service and waits for the state it leads
// to, for tests/windows/daemon_test.sh (wine's sc.exe sends no
// "paramchange"):
//   service_control NAME paramchange|stop|query
// Prints the state reached (RUNNING, STOPPED, ...) and the service's exit
// codes; exits 0 when the control was taken, 1 when not, 2 on a bad call.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

const char* state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    default:
      return "OTHER";
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: service_control NAME paramchange|stop|query\n");
    return 2;
  }
  const std::wstring action = argv[2];
  DWORD control = 0;
  if (action == L"paramchange")
    control = SERVICE_CONTROL_PARAMCHANGE;
  else if (action == L"stop")
    control = SERVICE_CONTROL_STOP;
  else if (action != L"query")
    return 2;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return 1;
  SC_HANDLE service =
      OpenServiceW(manager, argv[1], SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS);
  if (!service) {
    std::fprintf(stderr, "OpenService failed: %lu\n", GetLastError());
    return 1;
  }
  SERVICE_STATUS status{};
  int code = 0;
  if (control != 0 && !ControlService(service, control, &status)) {
    std::fprintf(stderr, "ControlService failed: %lu\n", GetLastError());
    code = 1;
  }
  // A stop waits (up to 60 s) for the drain to end.
  for (int i = 0; i < 600; ++i) {
    if (!QueryServiceStatus(service, &status)) break;
    if (control != SERVICE_CONTROL_STOP || status.dwCurrentState == SERVICE_STOPPED) break;
    Sleep(100);
  }
  std::printf("%s %lu %lu\n", state_name(status.dwCurrentState), status.dwWin32ExitCode,
              status.dwServiceSpecificExitCode);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return code;
}
