// The file-system calls behind every file shared with other processes (records,
// queue entries, leases, delay entries), behind one interface so that a test can
// make a chosen call fail as a full or failing disk would.
//
// Contract of every implementation:
// - Errors: each call returns 0 on success or the errno value of its failure
//   (EINTR is retried inside); none throws, so a caller keeps its own messages.
// - Ownership: descriptors are plain ints that belong to the caller, who gives
//   them back through close(). The interface object owns nothing of them and
//   must outlive every object that was given it.
// - Thread-safety: every call may be made from any number of threads at once.
// - `dir` arguments take a descriptor of an open directory, against which a
//   relative path is resolved, or CWD to take the path as it stands.
// - Cost: one system call per call (list: one per buffer of names), as the
//   caller would have made itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace omblen {

// A time since the epoch, as the file system keeps it: whole seconds (negative
// before 1970) and the nanoseconds after them, 0 to 999999999.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

struct FileStatus {
  std::uint64_t size = 0;
  FileTime access;
  FileTime modify;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool directory = false;
  bool regular = false;  // a plain file: no directory, device, pipe or socket
};

struct FileTimes {
  FileTime access;
  FileTime modify;
};

class FileSystem {
 public:
  // Resolve paths as given (the current directory for relative ones).
  static constexpr int CWD = -100;

  enum class Open {
    read,             // read only
    read_no_follow,   // read only, refusing a symbolic link
    directory,        // a directory, for list(), lock() and sync()
    append_create,    // write at the end, created (mode 0666 less umask) when missing
    truncate_create,  // write from empty, created (mode 0666 less umask) when missing
  };

  // Called with each name of a directory but "." and "..", in directory order.
  using NameSink = void (*)(void* context, std::string_view name);

  FileSystem() = default;
  virtual ~FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  // The operating system's file system: one process-wide instance, never
  // destroyed. On Windows it is the Win32 one (file_system_windows.cpp), whose
  // descriptors are its own small ints, not C runtime ones.
  static FileSystem& posix();

  // Creates a new file of mode 0600 from `path_template` (ending in "XXXXXX",
  // replaced by the name made) and opens it for writing.
  virtual int make_temporary(std::string& path_template, int& fd) = 0;
  virtual int open(const std::string& path, Open how, int& fd) = 0;
  // One write of up to `size` bytes; `written` says how many went.
  virtual int write(int fd, const void* data, std::size_t size, std::size_t& written) = 0;
  // One read of up to `size` bytes; `got` says how many came (0: the end).
  virtual int read(int fd, void* data, std::size_t size, std::size_t& got) = 0;
  virtual int sync(int fd) = 0;
  virtual int close(int fd) = 0;
  // A second descriptor of the open file `fd` (close-on-exec).
  virtual int duplicate(int fd, int& out) = 0;

  // Of an open descriptor, or (path non-empty) of a path relative to `dir`,
  // following symbolic links.
  virtual int stat(int fd, FileStatus& out) = 0;
  virtual int stat(int dir, const std::string& path, FileStatus& out) = 0;
  virtual int rename(int dir, const std::string& from, const std::string& to) = 0;
  virtual int unlink(int dir, const std::string& path) = 0;
  // Null `times`: now. Never creates the file.
  virtual int set_times(int dir, const std::string& path, const FileTimes* times) = 0;
  virtual int set_times(int fd, const FileTimes* times) = 0;
  // Absent ids (-1) are left unchanged.
  virtual int change_owner(int fd, unsigned uid, unsigned gid) = 0;
  // An exclusive advisory lock on an open file or directory, waiting for it;
  // released when the descriptor is closed.
  virtual int lock(int fd) = 0;
  // Every name of the open directory `fd`.
  virtual int list(int fd, NameSink sink, void* context) = 0;

  // list() with a callable taking std::string_view.
  template <class Fn>
  int for_each_name(int fd, Fn&& fn) {
    return list(
        fd, [](void* c, std::string_view name) { (*static_cast<std::remove_reference_t<Fn>*>(c))(name); },
        &fn);
  }

  // Writes all of `data`, one write() after another; 0 or the first error.
  int write_all(int fd, std::string_view data);
};

// A descriptor of a FileSystem, closed (the error ignored) when destroyed.
class FileHandle {
 public:
  explicit FileHandle(FileSystem& fs, int fd = -1) noexcept : fs_(&fs), fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) fs_->close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int* out() noexcept { return &fd_; }
  // Closes now; 0 or the close's error.
  int close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? fs_->close(fd) : 0;
  }
  // Gives up the descriptor without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  FileSystem* fs_;
  int fd_;
};

}  // namespace omblen
