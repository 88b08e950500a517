// tarvo-ex-api's service entry under wine's service manager: install, start,
// reload by paramchange, stop with the drain and the exit code, remove.
#include "tarvo/executor/service.hpp"

#include <gtest/gtest.h>

#include <string>

#include "omblen/errors.hpp"
#include "omblen/unicode.hpp"
#include "windows_test_support.hpp"
// After our headers: windows.h defines names (ERROR) that they use.
#include <windows.h>

namespace {

using tarvo_windows_test::eventually;
using tarvo_windows_test::read_file;

std::string beside_me(const std::string& program) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The returned length leaves out the terminating null, so the range holds just the path.
  std::u16string path(self, self + n);
  path.resize(path.rfind(u'\\') + 1);
  return omblen::utf16_to_utf8(path) + program;
}

std::wstring wide(const std::string& s) {
  std::u16string w = omblen::utf8_to_utf16(s);
  return std::wstring(w.begin(), w.end());
}

// An installed test service, removed at the end whatever happened.
class InstalledService {
 public:
  // If install_service throws, the object was never built and its destructor does not run, so no
  // removal is tried for a service that this test did not install.
  InstalledService(const std::string& name, const std::vector<std::string>& args) : name_(name) {
    tarvo::executor::install_service(name, args);
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    // Wine's service manager may take a moment to show a new service.
    eventually([&] {
      // The rights match the later calls: paramchange needs SERVICE_PAUSE_CONTINUE, and the
      // polling needs SERVICE_QUERY_STATUS. If the service never opens, service_ stays null and
      // the test sees that through get().
      service_ = OpenServiceW(manager_, wide(name).c_str(),
                              SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_PAUSE_CONTINUE);
      return service_ != nullptr;
    });
  }
  ~InstalledService() {
    close();
    if (!removed_) {
      // An exception that left the destructor would end the whole test program, so a failed
      // removal is dropped.
      try {
        tarvo::executor::remove_service(name_);
      } catch (const std::exception&) {
      }
    }
  }
  SC_HANDLE get() const { return service_; }
  SERVICE_STATUS status() const {
    // Zeroed first, so that a failed query gives state 0. That equals neither SERVICE_RUNNING nor
    // SERVICE_STOPPED, and a polling caller simply tries again.
    SERVICE_STATUS s{};
    QueryServiceStatus(service_, &s);
    return s;
  }
  // A removed service goes once its last handle is closed.
  void removed() {
    // Keeps the destructor from removing the service a second time.
    removed_ = true;
    close();
  }

 private:
  void close() {
    if (service_) CloseServiceHandle(service_);
    if (manager_) CloseServiceHandle(manager_);
    // Cleared so that a second call does nothing: removed() closes the handles, and the destructor
    // calls this again.
    service_ = manager_ = nullptr;
  }

  std::string name_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
  bool removed_ = false;
};

TEST(WindowsService, FromAConsoleTheCallerRunsInTheForeground) {
  tarvo::executor::ServiceHooks hooks;
  hooks.run = [](const std::function<void()>&) { return 0; };
  hooks.stop = hooks.reload = [] {};
  // False says that no service manager started this process, and leaves it to the caller to do the
  // work itself.
  EXPECT_FALSE(tarvo::executor::run_as_service("tarvo-test-console", hooks));
}

TEST(WindowsService, StartsReloadsStopsAndIsRemoved) {
  tarvo_windows_test::TempDir dir;
  // The space in the name is deliberate: if the installed command line did not quote it,
  // service_child would count five arguments instead of four and exit with 100.
  const std::string state = dir.path() + "\\state file.txt";
  // Process id and tick count keep the names of separate runs apart, as services are registered
  // for the whole machine.
  const std::string name =
      "tarvo-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
  InstalledService service(name, {beside_me("service_child.exe"), name, state, "7"});
  ASSERT_TRUE(service.get()) << GetLastError();
  // Installing twice is refused with the system's error.
  EXPECT_THROW(tarvo::executor::install_service(name, {beside_me("service_child.exe")}),
               omblen::RuntimeError);

  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  // StartServiceW returns before the service is up, so the state has to be polled.
  ASSERT_TRUE(eventually([&] { return service.status().dwCurrentState == SERVICE_RUNNING; }));
  EXPECT_TRUE(service.status().dwControlsAccepted & SERVICE_ACCEPT_PARAMCHANGE);

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_PARAMCHANGE, &status)) << GetLastError();
  // The control only triggers the reload hook, and the file follows later. Waiting for "reloads 1"
  // before sending the next control keeps the two reloads distinct.
  EXPECT_TRUE(eventually([&] { return read_file(state) == "reloads 1"; })) << read_file(state);
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_PARAMCHANGE, &status)) << GetLastError();
  EXPECT_TRUE(eventually([&] { return read_file(state) == "reloads 2"; })) << read_file(state);

  ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
  ASSERT_TRUE(eventually([&] { return service.status().dwCurrentState == SERVICE_STOPPED; }));
  // No polling here: the child writes "stopped" before its run hook returns the exit code, and the
  // service has already ended.
  EXPECT_EQ(read_file(state), "stopped");
  const SERVICE_STATUS stopped = service.status();
  // A service's own code goes into the specific field, which counts only when the Win32 code is
  // ERROR_SERVICE_SPECIFIC_ERROR. The 7 is the last argument given at installation.
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 7u);

  tarvo::executor::remove_service(name);
  service.removed();
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE gone = OpenServiceW(manager, wide(name).c_str(), SERVICE_QUERY_STATUS);
  // Read before the handles are closed, because those calls may overwrite the last error.
  const DWORD error = GetLastError();
  if (gone) CloseServiceHandle(gone);
  CloseServiceHandle(manager);
  EXPECT_FALSE(gone);
  // Either code counts as removed: the service is gone, or its deletion is still pending.
  EXPECT_TRUE(error == ERROR_SERVICE_DOES_NOT_EXIST || error == ERROR_SERVICE_MARKED_FOR_DELETE) << error;
}

}  // namespace
