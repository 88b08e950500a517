/*
 * Gives the Windows tests scratch directories, whole-file reads and writes, polling and the
 * current account name. Paths and names are UTF-8 at the interface and become UTF-16 just before a
 * Win32 call, so non-ASCII names work whatever the code page. Setup failures throw, while
 * read_file answers with an empty string, which lets a test poll through eventually for a file
 * that does not exist yet.
 */
#include "windows_test_support.hpp"

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "omblen/unicode.hpp"

namespace tarvo_windows_test {

namespace {

std::wstring wide(const std::string& s) {
  std::u16string w = omblen::utf8_to_utf16(s);
  return std::wstring(w.begin(), w.end());
}

std::string narrow(const std::wstring& s) {
  return omblen::utf16_to_utf8(std::u16string(s.begin(), s.end()));
}

}  // namespace

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0) throw std::runtime_error("GetTempPathW failed");
  static unsigned counter = 0;
  std::wstring dir;
  for (int attempt = 0;; ++attempt) {
    wchar_t name[64];
    swprintf(name, 64, L"tarvo-test-%lu-%llu-%u", GetCurrentProcessId(), GetTickCount64(), counter++);
    // GetTempPathW ends its result with a backslash, so the name can follow directly.
    dir = std::wstring(base, n) + name;
    if (CreateDirectoryW(dir.c_str(), nullptr)) break;
    // Only a name clash is worth another try, and the counter gives the next attempt a new name.
    // Other errors throw at once.
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt > 100)
      throw std::runtime_error("CreateDirectoryW failed");
  }
  path_ = narrow(dir);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, so a file still in use leaves the
  // directory behind instead of ending the test program.
  std::filesystem::remove_all(std::filesystem::path(wide(path_)), ec);
}

void write_file(const std::string& path, const std::string& data) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFileW failed: " + path);
  DWORD written = 0;
  BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  CloseHandle(h);
  // A short write counts as a failure too.
  if (!ok || written != data.size()) throw std::runtime_error("WriteFile failed: " + path);
}

std::string read_file(const std::string& path) {
  // Sharing everything lets a test read a file that another process still has open, if that
  // process allows it.
  HANDLE h =
      CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string data;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) data.append(buf, got);
  CloseHandle(h);
  return data;
}

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    // One last look after the limit, so that a change during the final sleep still counts.
    if (std::chrono::steady_clock::now() >= until) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string user_name() {
  wchar_t name[256];
  DWORD n = 256;
  if (!GetUserNameW(name, &n)) throw std::runtime_error("GetUserNameW failed");
  // The count includes the terminating null: "bob" gives 4, and 3 characters are kept.
  return narrow(std::wstring(name, n - 1));
}

}  // namespace tarvo_windows_test
