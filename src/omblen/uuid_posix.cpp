/*
 * Supplies random bytes, the fork hook and name-based ids on POSIX systems, through the kernel,
 * pthread_atfork and libuuid. fill_random either fills the whole buffer or throws.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>

#include "omblen/errors.hpp"
#include "omblen/uuid_platform.hpp"

namespace omblen::detail {

// Fills `out` from the kernel's generator, the one that getrandom() and
// /dev/urandom share.
void fill_random(unsigned char* out, std::size_t n) {
  // Counts across both loops, so the fallback goes on where getrandom stopped.
  std::size_t got = 0;
  while (got < n) {
    // May return fewer bytes than asked, hence the loop.
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == ENOSYS) break;  // a kernel before 3.17
    throw RuntimeError(std::string("Cannot read random bytes: ") + std::strerror(errno));
  }
  if (got == n) return;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw RuntimeError(std::string("Cannot open /dev/urandom: ") + std::strerror(errno));
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      // A read of 0 bytes sets no errno, so EIO stands in; the value is saved before close can
      // overwrite it.
      const int e = r < 0 ? errno : EIO;
      ::close(fd);
      throw RuntimeError(std::string("Cannot read /dev/urandom: ") + std::strerror(e));
    }
  }
  ::close(fd);
}

void at_fork_child(void (*child)() noexcept) { ::pthread_atfork(nullptr, nullptr, child); }

bool uuid5(const std::string& ns, std::string_view name, unsigned char out[16]) {
  uuid_t space;
  // uuid_parse returns 0 on success.
  if (uuid_parse(ns.c_str(), space) != 0) return false;
  uuid_generate_sha1(out, space, name.data(), name.size());
  return true;
}

}  // namespace omblen::detail
