/*
 * Turns FileSystem calls into Linux system calls on the kernel's own descriptors, and each outcome
 * into 0 or an errno value. The class has no fields, so one instance serves all threads; list()
 * keeps its buffer per thread. Directory arguments pass through dir_of(), and times are converted
 * by to_timespec() and time_of().
 */
#include "omblen/file_system.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace omblen {

static_assert(FileSystem::CWD == AT_FDCWD);

namespace {

int dir_of(int dir) { return dir == FileSystem::CWD ? AT_FDCWD : dir; }

timespec to_timespec(const FileTime& t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t.seconds);
  ts.tv_nsec = static_cast<long>(t.nanoseconds);
  return ts;
}

// Before 1970 the nanoseconds still count forward: 1.5 s before the epoch is -2 and 500000000.
FileTime time_of(const timespec& ts) { return FileTime{ts.tv_sec, ts.tv_nsec}; }

void fill(const struct stat& st, FileStatus& out) {
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.access = time_of(st.st_atim);
  out.modify = time_of(st.st_mtim);
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.directory = S_ISDIR(st.st_mode);
  out.regular = S_ISREG(st.st_mode);
}

// Takes the system call's return value directly, before another call can overwrite errno.
int result(int rc) { return rc == 0 ? 0 : errno; }

class PosixFileSystem final : public FileSystem {
 public:
  int make_temporary(std::string& path_template, int& fd) override {
    // mkostemp() rewrites its argument and needs a terminator, so it gets a copy; path_template
    // changes only on success.
    std::vector<char> name(path_template.begin(), path_template.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    path_template = name.data();
    return 0;
  }

  int open(const std::string& path, Open how, int& fd) override {
    int flags = O_CLOEXEC;
    switch (how) {
      case Open::read:
        flags |= O_RDONLY;
        break;
      case Open::read_no_follow:
        flags |= O_RDONLY | O_NOFOLLOW;
        break;
      case Open::directory:
        flags |= O_RDONLY | O_DIRECTORY;
        break;
      case Open::append_create:
        flags |= O_WRONLY | O_APPEND | O_CREAT;
        break;
      case Open::truncate_create:
        flags |= O_WRONLY | O_TRUNC | O_CREAT;
        break;
    }
    // The mode counts only with O_CREAT; the other ways of opening ignore it.
    fd = ::open(path.c_str(), flags, 0666);
    return fd < 0 ? errno : 0;
  }

  int write(int fd, const void* data, std::size_t size, std::size_t& written) override {
    for (;;) {
      const ssize_t n = ::write(fd, data, size);
      if (n >= 0) {
        written = static_cast<std::size_t>(n);
        return 0;
      }
      // EINTR means nothing was written, so repeating the call duplicates no bytes; a signal after
      // some bytes gives a short count instead.
      if (errno != EINTR) return errno;
    }
  }

  int read(int fd, void* data, std::size_t size, std::size_t& got) override {
    for (;;) {
      const ssize_t n = ::read(fd, data, size);
      if (n >= 0) {
        got = static_cast<std::size_t>(n);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }

  int sync(int fd) override { return result(::fsync(fd)); }
  // Not repeated on EINTR: Linux has already freed the number, which another thread may hold by
  // then.
  int close(int fd) override { return result(::close(fd)); }

  int duplicate(int fd, int& out) override {
    // The copy shares the file offset and any flock() lock, which lasts until both descriptors are
    // closed.
    out = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return out < 0 ? errno : 0;
  }

  int stat(int fd, FileStatus& out) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    fill(st, out);
    return 0;
  }

  int stat(int dir, const std::string& path, FileStatus& out) override {
    struct stat st {};
    if (::fstatat(dir_of(dir), path.c_str(), &st, 0) != 0) return errno;
    fill(st, out);
    return 0;
  }

  int rename(int dir, const std::string& from, const std::string& to) override {
    return result(::renameat(dir_of(dir), from.c_str(), dir_of(dir), to.c_str()));
  }

  int unlink(int dir, const std::string& path) override {
    return result(::unlinkat(dir_of(dir), path.c_str(), 0));
  }

  int set_times(int dir, const std::string& path, const FileTimes* times) override {
    timespec ts[2]{};
    if (times) ts[0] = to_timespec(times->access), ts[1] = to_timespec(times->modify);
    // Now is asked for by a null pointer; passing the zeroed array would set both times to 1970.
    return result(::utimensat(dir_of(dir), path.c_str(), times ? ts : nullptr, 0));
  }

  int set_times(int fd, const FileTimes* times) override {
    timespec ts[2]{};
    if (times) ts[0] = to_timespec(times->access), ts[1] = to_timespec(times->modify);
    return result(::futimens(fd, times ? ts : nullptr));
  }

  int change_owner(int fd, unsigned uid, unsigned gid) override {
    // An id of -1 arrives as the largest unsigned value and stays all ones as uid_t or gid_t,
    // which fchown() takes as no change.
    return result(::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)));
  }

  int lock(int fd) override {
    for (;;) {
      if (::flock(fd, LOCK_EX) == 0) return 0;
      if (errno != EINTR) return errno;
    }
  }

  int list(int fd, NameSink sink, void* context) override {
    // Large getdents64 reads: no allocation per name, the names are views into
    // one buffer per thread, left uninitialised (the kernel fills what it needs).
    constexpr std::size_t SIZE = 1024 * 1024;
    // Each call on a thread reuses this buffer, so a sink must copy names it keeps and must not
    // call list() itself.
    thread_local const std::unique_ptr<char[]> buffer(new char[SIZE]);
    for (;;) {
      // Reads on from the descriptor's current position and moves it; 0 means the end.
      const long n = ::syscall(SYS_getdents64, fd, buffer.get(), SIZE);
      if (n < 0) return errno;
      if (n == 0) return 0;
      for (long off = 0; off < n;) {
        const char* rec = buffer.get() + off;
        unsigned short reclen;  // struct linux_dirent64: ino, off, reclen, type, name
        // Two 8-byte fields put reclen at 16; its 2 bytes and the 1-byte type put the name at 19.
        // memcpy avoids a cast to an unrelated type.
        std::memcpy(&reclen, rec + 16, sizeof reclen);
        const std::string_view name(rec + 19);
        // Advanced before the continue below, or "." would be read again for ever.
        off += reclen;
        if (name == "." || name == "..") continue;
        sink(context, name);
      }
    }
  }
};

}  // namespace

FileSystem& FileSystem::posix() {
  static PosixFileSystem* fs = new PosixFileSystem;  // never destroyed: used until exit
  return *fs;
}

}  // namespace omblen
