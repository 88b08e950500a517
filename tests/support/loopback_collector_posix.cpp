#include "support/loopback_collector.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tarvo_test::detail {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

}  // namespace

SocketHandle bound_socket(bool tcp, int& port) {
  const int s = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel pick a free port, which getsockname() reads back after the bind.
  sockaddr_in a = loopback(0);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

void close_socket(SocketHandle s) noexcept {
  if (s != NO_SOCKET) ::close(static_cast<int>(s));
}

bool readable(SocketHandle s, int timeout_ms) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  // A hang-up or error also counts as ready, so the next receive() reports it. A timeout (0) and a
  // failed poll (-1) both give false.
  return ::poll(&p, 1, timeout_ms) > 0;
}

long receive(SocketHandle s, char* data, std::size_t size) {
  return ::recv(static_cast<int>(s), data, size, 0);
}

void listen_on(SocketHandle s, int backlog) { ::listen(static_cast<int>(s), backlog); }

SocketHandle accept_on(SocketHandle s) {
  const int c = ::accept4(static_cast<int>(s), nullptr, nullptr, SOCK_CLOEXEC);
  return c < 0 ? NO_SOCKET : c;
}

SocketHandle connect_without_waiting(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return NO_SOCKET;
  // A non-blocking connect normally returns at once with EINPROGRESS, so its result does not tell
  // whether the handshake will succeed.
  sockaddr_in a = loopback(port);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

}  // namespace tarvo_test::detail
