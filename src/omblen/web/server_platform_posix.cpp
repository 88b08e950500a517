/*
 * Wraps the system calls on sockets, descriptors and files so that callers get plain values
 * instead of return codes. Sending, receiving and peeking share one conversion, which reads errno
 * and so has to follow the call directly. No state is kept between calls.
 */
#include "omblen/web/server_platform.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>

namespace omblen::web::detail::platform {

namespace {
// A failure that only means "not yet" has both would_block and error set, with bytes at -1, so
// would_block has to be tested before error.
IoResult result_of(ssize_t n) {
  IoResult r;
  r.bytes = static_cast<long>(n);
  if (n < 0) {
    r.error = errno;
    r.would_block = r.error == EAGAIN || r.error == EWOULDBLOCK;
  }
  return r;
}
int fd_of(SocketHandle socket) { return static_cast<int>(socket); }
}  // namespace

IoResult send_some(SocketHandle socket, const char* data, std::size_t size) {
  ssize_t n;
  // Only a call interrupted before it moved a byte is repeated. A short count goes back as it is,
  // and the rest is the caller's to send.
  do n = ::send(fd_of(socket), data, size, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return result_of(n);
}

IoResult receive_some(SocketHandle socket, char* data, std::size_t size) {
  ssize_t n;
  do n = ::recv(fd_of(socket), data, size, 0);
  while (n < 0 && errno == EINTR);
  return result_of(n);
}

IoResult peek_byte(SocketHandle socket) {
  char byte;
  const ssize_t n = ::recv(fd_of(socket), &byte, 1, MSG_PEEK);
  IoResult r = result_of(n);
  // An interrupted peek counts as nothing there yet, so the caller waits for readiness again.
  if (n < 0 && r.error == EINTR) r.would_block = true;
  return r;
}

std::optional<std::size_t> descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::nullopt;
  if (rl.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(rl.rlim_cur);
}

int open_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

void close_reserve(int reserve) {
  if (reserve >= 0) ::close(reserve);
}

bool accept_and_close(SocketHandle listener) {
  const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Takes effect at exec, not at fork: a forked child holds the socket until then.
void no_inherit(SocketHandle socket) { ::fcntl(fd_of(socket), F_SETFD, FD_CLOEXEC); }

void trim_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

std::optional<std::int64_t> modification_time(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

int unreadable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0 ? 0 : errno; }

std::vector<int> stop_signals() { return {SIGTERM, SIGINT}; }
int reload_signal() { return SIGHUP; }

// timegm may normalize the fields it is given, which changes only this copy.
std::int64_t utc_seconds(std::tm tm) { return static_cast<std::int64_t>(::timegm(&tm)); }

}  // namespace omblen::web::detail::platform
