// The few host calls of the service that differ between POSIX and Windows
// (host_posix.cpp, host_windows.cpp): the system's name, access checks, an
// entry's presence and reads of a file at an offset. Paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo::executor::host {

// The kernel's name, as the status reports it: "Linux" (uname) or "Windows".
std::string os_type();

// 0 when this process may write `path` (a file) or make entries in it (a
// folder), else the errno value of the refusal. On Windows only the
// read-only attribute of a file is seen: access-control lists are not read.
int writable(const std::string& path);

// Whether `path` names an entry, a dangling symbolic link included.
bool entry_present(const std::string& path) noexcept;

// A file opened for reading at offsets; others may write, rename or remove it
// meanwhile. Not copyable, not movable.
class ReadOnlyFile {
 public:
  // Throws omblen::IOError with the system error naming `path`.
  explicit ReadOnlyFile(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // The size now; IOError (EISDIR for a folder) when it cannot be read.
  std::uint64_t size() const;
  // One read of up to `n` bytes at `offset`; how many came (0: the end).
  // IOError on failure.
  std::size_t read_at(std::uint64_t offset, char* data, std::size_t n) const;

 private:
  std::string path_;
  std::intptr_t handle_;
};

}  // namespace tarvo::executor::host
