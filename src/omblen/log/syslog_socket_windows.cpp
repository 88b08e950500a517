/*
 * Carries syslog frames over one non-blocking IPv4 Winsock socket, TCP or UDP. open() needs
 * Winsock started, then resolves the host into peer_, creates the socket and, for TCP, connects;
 * UDP stays unconnected and names peer_ in each sendto(). A call that would block waits in
 * wait_writable() until the caller's deadline. Failures are read from WSAGetLastError(), not
 * errno.
 */
#include "omblen/log/syslog_socket.hpp"

#include "omblen/win32.hpp"

namespace omblen::log {

namespace {

// The handle is kept as a signed integer; the cast back restores the same bits. INVALID_SOCKET,
// all ones, corresponds to the class's INVALID of -1.
SOCKET sock(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// Waits until the socket can be written (or, connecting, has failed) or the
// deadline passes.
bool wait_writable(SOCKET s, SyslogSocket::Deadline deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLWRNORM;
  const int rc = ::WSAPoll(&p, 1, static_cast<INT>(left.count()));
  // Only POLLWRNORM counts as ready; a wake that carries just an error or hang-up flag gives
  // false.
  return rc > 0 && (p.revents & POLLWRNORM) != 0;
}

}  // namespace

bool SyslogSocket::open(const std::string& host, int port, bool tcp, Deadline deadline) {
  close();
  tcp_ = tcp;
  // getaddrinfo() fails until Winsock is started. close() has already run, so returning here
  // leaves no socket open.
  if (!win32::winsock_started()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return false;
  peer_.assign(reinterpret_cast<const char*>(res->ai_addr), res->ai_addrlen);
  ::freeaddrinfo(res);

  // Not inherited by child processes, as SOCK_CLOEXEC keeps it on POSIX.
  const SOCKET s =
      ::WSASocketW(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  handle_ = static_cast<std::intptr_t>(s);
  u_long nonblocking = 1;
  // Has to come before connect(), which on a blocking socket would wait without regard to the
  // deadline.
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    close();
    return false;
  }
  if (!tcp) return true;
  if (::connect(s, reinterpret_cast<const sockaddr*>(peer_.data()), static_cast<int>(peer_.size())) == 0)
    return true;
  int err = 0;
  int len = sizeof err;
  // WSAEWOULDBLOCK is how Winsock reports a connect under way. SO_ERROR then tells whether the
  // attempt succeeded.
  const bool connected = ::WSAGetLastError() == WSAEWOULDBLOCK && wait_writable(s, deadline) &&
                         ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 &&
                         err == 0;
  if (!connected) close();
  return connected;
}

bool SyslogSocket::peer_closed() const {
  char c;
  const int n = ::recv(sock(handle_), &c, 1, MSG_PEEK);
  if (n == 0) return true;
  return n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK && ::WSAGetLastError() != WSAEINTR;
}

bool SyslogSocket::send(std::string_view frame, Deadline deadline) {
  const SOCKET s = sock(handle_);
  std::size_t done = 0;
  // An empty frame skips the loop: nothing is sent and the result is true.
  while (done < frame.size()) {
    int n;
    if (!tcp_)
      n = ::sendto(s, frame.data(), static_cast<int>(frame.size()), 0,
                   reinterpret_cast<const sockaddr*>(peer_.data()), static_cast<int>(peer_.size()));
    else
      n = ::send(s, frame.data() + done, static_cast<int>(frame.size() - done), 0);
    if (n >= 0) {
      // A TCP send may be partial, so done moves on by n; a datagram is complete after one call.
      done = tcp_ ? done + static_cast<std::size_t>(n) : frame.size();
      continue;
    }
    // Read before wait_writable() makes further Winsock calls that could replace it.
    const int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err == WSAEWOULDBLOCK && wait_writable(s, deadline)) continue;
    return false;
  }
  return true;
}

void SyslogSocket::close() noexcept {
  if (handle_ != INVALID) ::closesocket(sock(handle_));
  handle_ = INVALID;
}

}  // namespace omblen::log
