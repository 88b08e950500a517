/*
 * Implements the raw test connections with Winsock, mapping SOCKET values and SOCKET_ERROR to the
 * handle and -1 that callers expect. loopback_connect() starts Winsock on first use, so it has to
 * come before the other socket calls. The signal helpers have nothing to do on this platform and
 * only keep the shared interface linkable.
 */
#include "support/loopback_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace tarvo_test {

namespace {
SOCKET socket_of(SocketHandle socket) { return static_cast<SOCKET>(socket); }

bool winsock_started() {
  // A function-local static runs the startup once, even with several threads calling; its result
  // is kept, so a failed start is not retried.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
}  // namespace

SocketHandle loopback_connect(unsigned short port, std::chrono::seconds timeout, int receive_buffer) {
  if (!winsock_started()) return NO_SOCKET;
  // The flag keeps child processes from inheriting the socket, which would hold the connection
  // open after this process closes it.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return NO_SOCKET;
  // Winsock's time-outs are milliseconds.
  const DWORD ms = static_cast<DWORD>(timeout.count() * 1000);
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  // Set before connect(), since the window scale is agreed during the handshake.
  if (receive_buffer)
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                 sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    return NO_SOCKET;
  }
  return static_cast<SocketHandle>(s);
}

long socket_send(SocketHandle socket, const void* data, std::size_t size) {
  // Winsock lengths are int, so one call can carry at most 2,147,483,647 bytes.
  const int n = ::send(socket_of(socket), static_cast<const char*>(data), static_cast<int>(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long socket_receive(SocketHandle socket, void* data, std::size_t size) {
  const int n = ::recv(socket_of(socket), static_cast<char*>(data), static_cast<int>(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void socket_close(SocketHandle socket) {
  if (socket != NO_SOCKET) ::closesocket(socket_of(socket));
}

void socket_reset(SocketHandle socket) {
  // Lingering on with a zero time-out turns closesocket() into an abortive close that sends RST.
  linger l{1, 0};
  ::setsockopt(socket_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  socket_close(socket);
}

bool raise_reload_signal() { return false; }

// Empty, but it must be a complete type here for unique_ptr's destructor to compile; saved_ stays
// null.
struct DefaultSigpipe::Saved {};
DefaultSigpipe::DefaultSigpipe() = default;
DefaultSigpipe::~DefaultSigpipe() = default;

}  // namespace tarvo_test
