#include "omblen/win32.hpp"
// After the Win32 headers.
#include <cerrno>

#include "omblen/errors.hpp"
#include "tarvo/executor/host.hpp"

namespace tarvo::executor::host {

namespace {

HANDLE as_handle(std::intptr_t h) noexcept { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::string os_type() { return "Windows"; }

int writable(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(omblen::win32::widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return omblen::win32::errno_of(::GetLastError());
  // Windows ignores the read-only attribute of a folder.
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) && (attributes & FILE_ATTRIBUTE_READONLY)) return EACCES;
  return 0;
}

bool entry_present(const std::string& path) noexcept {
  return ::GetFileAttributesW(omblen::win32::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

ReadOnlyFile::ReadOnlyFile(const std::string& path) : path_(path), handle_(0) {
  const std::wstring wide = omblen::win32::widen(path);
  // Shared for writing and deleting, so that the log handler may go on
  // appending to the file and turning it while it is read.
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      throw omblen::os_error(EISDIR, path_);
    throw omblen::os_error(omblen::win32::errno_of(error), path_);
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

ReadOnlyFile::~ReadOnlyFile() { ::CloseHandle(as_handle(handle_)); }

std::uint64_t ReadOnlyFile::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(as_handle(handle_), &size))
    throw omblen::os_error(omblen::win32::errno_of(::GetLastError()), path_);
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t ReadOnlyFile::read_at(std::uint64_t offset, char* data, std::size_t n) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!::ReadFile(as_handle(handle_), data, want, &got, &at)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) return 0;
    throw omblen::os_error(omblen::win32::errno_of(error), path_);
  }
  return got;
}

}  // namespace tarvo::executor::host
