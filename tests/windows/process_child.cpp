// The child that the Windows process tests run:
//   process_child echo ARG...    each argument as it arrived, one per line
//   process_child err            "to out" on standard output, "to err" on standard error
//   process_child exit N         exit code N
//   process_child sleep MS       sleeps
//   process_child tree PIDFILE   starts "sleep 60000" of itself, writes that
//                                child's process id to PIDFILE, sleeps
#include <windows.h>
// windows.h first: shellapi needs its types.
#include <shellapi.h>

#include <string>

namespace {

void write(DWORD which, const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr,
                      nullptr);
  DWORD written = 0;
  WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"echo") {
    for (int i = 2; i < argc; ++i) write(STD_OUTPUT_HANDLE, std::wstring(argv[i]) + L"\r\n");
    return 0;
  }
  if (mode == L"err") {
    write(STD_OUTPUT_HANDLE, L"to out\r\n");
    write(STD_ERROR_HANDLE, L"to err\r\n");
    return 0;
  }
  if (mode == L"exit" && argc == 3) return std::stoi(argv[2]);
  if (mode == L"sleep" && argc == 3) {
    Sleep(static_cast<DWORD>(std::stoul(argv[2])));
    return 0;
  }
  if (mode == L"tree" && argc == 3) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 60000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
      return 101;
    HANDLE file =
        CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const std::string pid = std::to_string(info.dwProcessId);
    DWORD written = 0;
    WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    CloseHandle(file);
    Sleep(60000);
    return 0;
  }
  return 100;
}
