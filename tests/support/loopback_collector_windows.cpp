/*
 * Implements the same socket calls on Winsock, converting between SOCKET and the signed
 * SocketHandle at the boundary. bound_socket() is where Winsock gets started, so a collector or
 * another bound socket has to exist before the other calls are of use. It throws on failure, while
 * accept_on() and connect_without_waiting() answer NO_SOCKET.
 */
#include "support/loopback_collector.hpp"

#include <stdexcept>

#include "omblen/win32.hpp"

namespace tarvo_test::detail {

namespace {

SOCKET sock(SocketHandle s) { return static_cast<SOCKET>(s); }

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

}  // namespace

SocketHandle bound_socket(bool tcp, int& port) {
  // Winsock refuses socket() until WSAStartup has succeeded in the process.
  if (!omblen::win32::winsock_started()) throw std::runtime_error("WSAStartup");
  const SOCKET s = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket");
  sockaddr_in a = loopback(0);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    throw std::runtime_error("bind");
  }
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return static_cast<SocketHandle>(s);
}

void close_socket(SocketHandle s) noexcept {
  if (s != NO_SOCKET) ::closesocket(sock(s));
}

bool readable(SocketHandle s, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = sock(s);
  p.events = POLLRDNORM;
  // Hang-ups and errors count as ready too, so receive() gets to report them; a timeout (0) and
  // SOCKET_ERROR (-1) give false.
  return ::WSAPoll(&p, 1, timeout_ms) > 0;
}

long receive(SocketHandle s, char* data, std::size_t size) {
  // Winsock takes an int length, and its SOCKET_ERROR is -1, which keeps the "negative on failure"
  // rule.
  return ::recv(sock(s), data, static_cast<int>(size), 0);
}

void listen_on(SocketHandle s, int backlog) { ::listen(sock(s), backlog); }

SocketHandle accept_on(SocketHandle s) {
  const SOCKET c = ::accept(sock(s), nullptr, nullptr);
  return c == INVALID_SOCKET ? NO_SOCKET : static_cast<SocketHandle>(c);
}

SocketHandle connect_without_waiting(int port) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return NO_SOCKET;
  // socket() has no non-blocking flag here, so the mode is switched afterwards; it must happen
  // before connect(), which would otherwise wait for the handshake.
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  sockaddr_in a = loopback(port);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return static_cast<SocketHandle>(s);
}

}  // namespace tarvo_test::detail
