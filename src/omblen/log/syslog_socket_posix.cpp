/*
 * Carries syslog frames over one non-blocking IPv4 socket, TCP or UDP. open() keeps the resolved
 * address in peer_: TCP uses it once to connect, while UDP passes it to each sendto() and never
 * connects. Where connecting or sending would block, wait_for() polls until the caller's deadline.
 * peer_closed() and send() work on the handle that a successful open() left behind.
 */
#include "omblen/log/syslog_socket.hpp"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace omblen::log {

namespace {

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, SyslogSocket::Deadline deadline) {
  for (;;) {
    // Worked out anew each turn, so a wait restarted after a signal doesn't outlast the deadline.
    // The cast cuts to whole milliseconds: 0.9 ms left counts as 0 and ends the wait.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // An error or hang-up wakes poll() too, so true doesn't mean success; open() reads SO_ERROR
    // next and send() tries again.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool SyslogSocket::open(const std::string& host, int port, bool tcp, Deadline deadline) {
  close();
  tcp_ = tcp;
  const int type = tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = type;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return false;
  // The raw bytes of the first result, copied because freeaddrinfo() releases the list.
  peer_.assign(reinterpret_cast<const char*>(res->ai_addr), res->ai_addrlen);
  ::freeaddrinfo(res);

  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  handle_ = fd;
  if (!tcp) return true;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(peer_.data()), static_cast<socklen_t>(peer_.size())) ==
      0)
    return true;
  int err = 0;
  socklen_t len = sizeof err;
  // EINPROGRESS is the usual answer here, and an interrupted connect also goes on in the
  // background. Writable means only that the attempt has ended; SO_ERROR says how.
  const bool connected = (errno == EINPROGRESS || errno == EINTR) && wait_for(fd, POLLOUT, deadline) &&
                         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  if (!connected) close();
  return connected;
}

bool SyslogSocket::peer_closed() const {
  char c;
  // Peeking leaves a waiting byte in the queue. Zero is an orderly close; no data yet (EAGAIN)
  // means the connection still stands.
  ssize_t n = ::recv(static_cast<int>(handle_), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

bool SyslogSocket::send(std::string_view frame, Deadline deadline) {
  const int fd = static_cast<int>(handle_);
  std::size_t done = 0;
  while (done < frame.size()) {
    ssize_t n;
    if (!tcp_)
      n = ::sendto(fd, frame.data(), frame.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(peer_.data()), static_cast<socklen_t>(peer_.size()));
    else
      n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      // TCP may take part of a frame: 300 of 1000 bytes leaves done at 300, and the next send
      // starts there. A datagram goes whole, so UDP finishes at once.
      done = tcp_ ? done + static_cast<std::size_t>(n) : frame.size();
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

void SyslogSocket::close() noexcept {
  if (handle_ != INVALID) ::close(static_cast<int>(handle_));
  // Makes a second close(), from open() or the destructor, do nothing.
  handle_ = INVALID;
}

}  // namespace omblen::log
