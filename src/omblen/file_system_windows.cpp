// The Win32 file system. Descriptors are small ints naming slots of a table
// of HANDLEs, each with the full path it was opened by: directory descriptors
// resolve relative paths and list names by that path. Paths are UTF-8 and
// reach Windows as UTF-16 (narrow calls would read them in the ANSI code
// page). Every file is opened sharing read, write and delete, so that a
// rename over an open file, or of one, works as it does on POSIX.
#include "omblen/file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "omblen/win32.hpp"

namespace omblen {

namespace {

using win32::last_errno;
using win32::widen;

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows 10's classes (1607 and later), which mingw-w64 declares only for a
// target version that no _WIN32_WINNT value names.
constexpr auto DISPOSITION_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// 100 ns intervals from 1601-01-01 to the Unix epoch.
constexpr std::int64_t EPOCH_TICKS = 116444736000000000LL;

FileTime time_of(const FILETIME& ft) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) -
      EPOCH_TICKS;
  std::int64_t seconds = ticks / 10'000'000, rest = ticks % 10'000'000;
  if (rest < 0) rest += 10'000'000, --seconds;
  return FileTime{seconds, rest * 100};
}

FILETIME filetime_of(const FileTime& t) {
  const auto ticks = static_cast<std::uint64_t>(t.seconds * 10'000'000 + t.nanoseconds / 100 + EPOCH_TICKS);
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

bool is_absolute(std::string_view p) {
  if (p.empty()) return false;
  if (p[0] == '/' || p[0] == '\\') return true;
  return p.size() >= 2 && p[1] == ':';
}

struct Slot {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::wstring path;
  bool directory = false;
};

class WindowsFileSystem final : public FileSystem {
 public:
  int make_temporary(std::string& path_template, int& fd) override {
    constexpr std::string_view X = "XXXXXX";
    if (path_template.size() < X.size() ||
        path_template.compare(path_template.size() - X.size(), X.size(), X) != 0)
      return EINVAL;
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 gen([] {
      std::random_device rd;
      return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ ::GetCurrentThreadId();
    }());
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = path_template;
      for (std::size_t i = name.size() - X.size(); i < name.size(); ++i) name[i] = LETTERS[gen() % 62];
      const std::wstring wide = widen(name);
      HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
        return win32::errno_of(e);
      }
      fd = add(h, full_path(wide), false);
      path_template = std::move(name);
      return 0;
    }
    return EEXIST;
  }

  int open(const std::string& path, Open how, int& fd) override {
    DWORD access = GENERIC_READ, disposition = OPEN_EXISTING, flags = FILE_ATTRIBUTE_NORMAL;
    switch (how) {
      case Open::read:
        break;
      case Open::read_no_follow:
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        break;
      case Open::directory:
        flags |= FILE_FLAG_BACKUP_SEMANTICS;
        break;
      case Open::append_create:
        // Append-only access: every write lands at the end, as O_APPEND's do.
        access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
        disposition = OPEN_ALWAYS;
        break;
      case Open::truncate_create:
        access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
        disposition = CREATE_ALWAYS;
        break;
    }
    const std::wstring wide = widen(path);
    HANDLE h = ::CreateFileW(wide.c_str(), access, SHARE_ALL, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return refine(last_errno(), wide);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(h, &info) != 0;
    const bool is_dir = known && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    int refused = 0;
    if (how == Open::directory && !is_dir) refused = ENOTDIR;
    if (how == Open::read_no_follow && known && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      refused = ELOOP;
    if ((how == Open::read || how == Open::read_no_follow) && is_dir) refused = EISDIR;
    if (refused != 0) {
      ::CloseHandle(h);
      return refused;
    }
    fd = add(h, full_path(wide), is_dir);
    return 0;
  }

  int write(int fd, const void* data, std::size_t size, std::size_t& written) override {
    HANDLE h = handle(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::WriteFile(h, data, chunk, &n, nullptr)) return last_errno();
    written = n;
    return 0;
  }

  int read(int fd, void* data, std::size_t size, std::size_t& got) override {
    HANDLE h = handle(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(h, data, chunk, &n, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF)
        n = 0;
      else
        return last_errno();
    }
    got = n;
    return 0;
  }

  int sync(int fd) override {
    Slot s = slot(fd);
    if (s.handle == INVALID_HANDLE_VALUE) return EBADF;
    // A rename is made durable by MoveFileExW's write-through; a directory
    // opened for reading cannot be flushed, and need not be.
    if (s.directory) return 0;
    return ::FlushFileBuffers(s.handle) ? 0 : last_errno();
  }

  int close(int fd) override {
    HANDLE h = INVALID_HANDLE_VALUE;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (fd < 0 || static_cast<std::size_t>(fd) >= slots_.size() ||
          slots_[fd].handle == INVALID_HANDLE_VALUE)
        return EBADF;
      h = std::exchange(slots_[fd].handle, INVALID_HANDLE_VALUE);
      slots_[fd].path.clear();
      free_.push_back(fd);
    }
    return ::CloseHandle(h) ? 0 : last_errno();
  }

  int duplicate(int fd, int& out) override {
    Slot s = slot(fd);
    if (s.handle == INVALID_HANDLE_VALUE) return EBADF;
    HANDLE copy = nullptr;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, s.handle, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return last_errno();
    out = add(copy, s.path, s.directory);
    return 0;
  }

  int stat(int fd, FileStatus& out) override {
    HANDLE h = handle(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    return fill(h, out);
  }

  int stat(int dir, const std::string& path, FileStatus& out) override {
    std::wstring p;
    if (int err = resolve(dir, path, p); err != 0) return err;
    HANDLE h = ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return refine(last_errno(), p);
    const int err = fill(h, out);
    ::CloseHandle(h);
    return err;
  }

  int rename(int dir, const std::string& from, const std::string& to) override {
    std::wstring f, t;
    if (int err = resolve(dir, from, f); err != 0) return err;
    if (int err = resolve(dir, to, t); err != 0) return err;
    // Replaces an existing target in one step, and is on the disk when it returns.
    if (::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    const DWORD refused = ::GetLastError();
    if (refused == ERROR_ACCESS_DENIED) {
      // The target is held open elsewhere (a reader of the old record),
      // which the classic rename refuses: POSIX semantics where the file
      // system has them (Windows 10 1607 and later, not wine), else the
      // target moved aside under a temporary name (which readers of the
      // directory pass over, as they do a write's temporary file) and
      // deleted, to go when its last reader closes it, and the rename
      // again; the target is absent for that moment.
      if (posix_rename(f, t)) return 0;
      if (move_aside(t)) {
        if (::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
        return refine(last_errno(), f);
      }
    }
    return refine(win32::errno_of(refused), f);
  }

  int unlink(int dir, const std::string& path) override {
    std::wstring p;
    if (int err = resolve(dir, path, p); err != 0) return err;
    if (posix_delete(p) || ::DeleteFileW(p.c_str())) return 0;
    const int err = refine(last_errno(), p);
    // POSIX says so of a directory.
    if (err == EACCES) {
      const DWORD attributes = ::GetFileAttributesW(p.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return EISDIR;
    }
    return err;
  }

  int set_times(int dir, const std::string& path, const FileTimes* times) override {
    std::wstring p;
    if (int err = resolve(dir, path, p); err != 0) return err;
    HANDLE h = ::CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_errno();
    const int err = apply_times(h, times);
    ::CloseHandle(h);
    return err;
  }

  int set_times(int fd, const FileTimes* times) override {
    HANDLE h = handle(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    return apply_times(h, times);
  }

  // Windows files have no POSIX owner and group; access goes by the
  // access-control list (AccessControl).
  int change_owner(int, unsigned, unsigned) override { return ENOTSUP; }

  int lock(int fd) override {
    HANDLE h = handle(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    OVERLAPPED at{};
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) return 0;
    return last_errno();
  }

  int list(int fd, NameSink sink, void* context) override {
    Slot s = slot(fd);
    if (s.handle == INVALID_HANDLE_VALUE) return EBADF;
    if (!s.directory) return ENOTDIR;
    const std::wstring pattern = s.path + L"\\*";
    WIN32_FIND_DATAW found{};
    HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = ::GetLastError();
      return e == ERROR_FILE_NOT_FOUND ? 0 : win32::errno_of(e);
    }
    int err = 0;
    do {
      const std::wstring_view name(found.cFileName);
      if (name == L"." || name == L"..") continue;
      const std::string utf8 = win32::narrow(name);
      sink(context, utf8);
    } while (::FindNextFileW(h, &found));
    if (const DWORD e = ::GetLastError(); e != ERROR_NO_MORE_FILES) err = win32::errno_of(e);
    ::FindClose(h);
    return err;
  }

 private:
  // The errno value POSIX gives where Windows says less: EISDIR for a
  // directory opened as a file (Windows: access denied), ENOTDIR for a path
  // through a file (Windows: not found).
  static int refine(int err, const std::wstring& path) {
    if (err == EACCES) {
      const DWORD a = ::GetFileAttributesW(path.c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return EISDIR;
    }
    if (err == ENOENT) {
      std::wstring up = path;
      for (auto at = up.find_last_of(L"\\/"); at != std::wstring::npos && at > 0;
           at = up.find_last_of(L"\\/")) {
        up.resize(at);
        const DWORD a = ::GetFileAttributesW(up.c_str());
        if (a == INVALID_FILE_ATTRIBUTES) continue;
        return (a & FILE_ATTRIBUTE_DIRECTORY) ? ENOENT : ENOTDIR;
      }
    }
    return err;
  }

  // A rename that replaces a target held open by others, as POSIX's does
  // (Windows 10 1607 and later); false where the file system cannot.
  static bool posix_rename(const std::wstring& from, const std::wstring& to) {
    HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::wstring target = full_path(to);
    const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(bytes, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
    const bool done = ::SetFileInformationByHandle(h, RENAME_INFO_EX, info, static_cast<DWORD>(bytes)) != 0;
    ::CloseHandle(h);
    return done;
  }

  static bool move_aside(const std::wstring& target) {
    const DWORD a = ::GetFileAttributesW(target.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) return false;
    const std::wstring full = full_path(target);
    const std::wstring dir = full.substr(0, full.find_last_of(L"\\/") + 1);
    thread_local std::mt19937_64 gen(std::random_device{}() ^ ::GetCurrentThreadId());
    for (int attempt = 0; attempt < 10; ++attempt) {
      const std::wstring aside = dir + L"tmp" + std::to_wstring(gen() % 1'000'000'000'000ULL) + L".replaced";
      if (::MoveFileExW(target.c_str(), aside.c_str(), 0)) {
        if (!posix_delete(aside)) ::DeleteFileW(aside.c_str());
        return true;
      }
      if (::GetLastError() != ERROR_ALREADY_EXISTS && ::GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    return false;
  }

  // A delete whose name goes at once, even while others hold the file open.
  static bool posix_delete(const std::wstring& path) {
    HANDLE h = ::CreateFileW(path.c_str(), DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    FILE_DISPOSITION_INFO_EX info{};
    info.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
    const bool done = ::SetFileInformationByHandle(h, DISPOSITION_INFO_EX, &info, sizeof info) != 0;
    ::CloseHandle(h);
    return done;
  }

  int add(HANDLE h, std::wstring path, bool directory) {
    std::lock_guard<std::mutex> g(mutex_);
    int fd;
    if (!free_.empty()) {
      fd = free_.back();
      free_.pop_back();
    } else {
      fd = static_cast<int>(slots_.size());
      slots_.emplace_back();
    }
    slots_[fd] = Slot{h, std::move(path), directory};
    return fd;
  }

  Slot slot(int fd) {
    std::lock_guard<std::mutex> g(mutex_);
    if (fd < 0 || static_cast<std::size_t>(fd) >= slots_.size()) return Slot{};
    return slots_[fd];
  }

  HANDLE handle(int fd) {
    std::lock_guard<std::mutex> g(mutex_);
    if (fd < 0 || static_cast<std::size_t>(fd) >= slots_.size()) return INVALID_HANDLE_VALUE;
    return slots_[fd].handle;
  }

  static std::wstring full_path(const std::wstring& path) {
    const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring out(n, L'\0');
    const DWORD used = ::GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
    out.resize(used);
    while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
    return out;
  }

  // `path` against the directory descriptor `dir` (or as it stands).
  int resolve(int dir, const std::string& path, std::wstring& out) {
    if (dir == CWD || is_absolute(path)) {
      out = widen(path);
      return 0;
    }
    Slot s = slot(dir);
    if (s.handle == INVALID_HANDLE_VALUE) return EBADF;
    if (!s.directory) return ENOTDIR;
    out = s.path + L"\\" + widen(path);
    return 0;
  }

  static int fill(HANDLE h, FileStatus& out) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return last_errno();
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.access = time_of(info.ftLastAccessTime);
    out.modify = time_of(info.ftLastWriteTime);
    out.device = info.dwVolumeSerialNumber;
    out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.regular = !out.directory && ::GetFileType(h) == FILE_TYPE_DISK;
    return 0;
  }

  static int apply_times(HANDLE h, const FileTimes* times) {
    FILETIME access, modify;
    if (times) {
      access = filetime_of(times->access);
      modify = filetime_of(times->modify);
    } else {
      ::GetSystemTimePreciseAsFileTime(&access);
      modify = access;
    }
    return ::SetFileTime(h, nullptr, &access, &modify) ? 0 : last_errno();
  }

  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<int> free_;
};

}  // namespace

FileSystem& FileSystem::posix() {
  static WindowsFileSystem* fs = new WindowsFileSystem;  // never destroyed: used until exit
  return *fs;
}

}  // namespace omblen
