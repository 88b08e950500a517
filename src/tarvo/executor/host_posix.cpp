#include "tarvo/executor/host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "omblen/errors.hpp"

namespace tarvo::executor::host {

std::string os_type() {
  struct utsname u {};
  return ::uname(&u) == 0 ? std::string(u.sysname) : std::string("Linux");
}

int writable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  const int mode = S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK;
  return ::access(path.c_str(), mode) == 0 ? 0 : errno;
}

bool entry_present(const std::string& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

ReadOnlyFile::ReadOnlyFile(const std::string& path)
    : path_(path), handle_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (handle_ < 0) throw omblen::os_error(errno, path_);
}

ReadOnlyFile::~ReadOnlyFile() { ::close(static_cast<int>(handle_)); }

std::uint64_t ReadOnlyFile::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) throw omblen::os_error(errno, path_);
  if (S_ISDIR(st.st_mode)) throw omblen::os_error(EISDIR, path_);
  return static_cast<std::uint64_t>(st.st_size);
}

std::size_t ReadOnlyFile::read_at(std::uint64_t offset, char* data, std::size_t n) const {
  while (true) {
    const ssize_t got = ::pread(static_cast<int>(handle_), data, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw omblen::os_error(errno, path_);
  }
}

}  // namespace tarvo::executor::host
