#include "omblen/unique_fd.hpp"

#include <errno.h>
#include <unistd.h>

namespace omblen {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // Not retried on EINTR: Linux has released the descriptor already.
  if (old >= 0 && old != fd) ::close(old);
}

int UniqueFd::close() noexcept {
  const int fd = release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace omblen
