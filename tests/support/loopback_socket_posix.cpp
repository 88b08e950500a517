/*
 * Implements the raw test connections and signal helpers with POSIX calls. A handle from
 * loopback_connect() belongs to the caller, who ends it with either socket_close() or
 * socket_reset(), not both. The signal helpers act on the whole process rather than on one thread
 * or socket.
 */
#include "support/loopback_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

namespace tarvo_test {

SocketHandle loopback_connect(unsigned short port, std::chrono::seconds timeout, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return NO_SOCKET;
  // Whole seconds only; a timeout of 0 means no limit to the kernel, so calls would then block
  // indefinitely.
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Must precede connect(), because TCP settles its window scale from the buffer size during the
  // handshake.
  if (receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return NO_SOCKET;
  }
  return fd;
}

long socket_send(SocketHandle socket, const void* data, std::size_t size) {
  return static_cast<long>(::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL));
}

long socket_receive(SocketHandle socket, void* data, std::size_t size) {
  return static_cast<long>(::recv(static_cast<int>(socket), data, size, 0));
}

void socket_close(SocketHandle socket) {
  if (socket != NO_SOCKET) ::close(static_cast<int>(socket));
}

void socket_reset(SocketHandle socket) {
  // Lingering switched on with zero seconds makes close() drop unsent data and send RST instead of
  // FIN.
  linger l{1, 0};
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  socket_close(socket);
}

bool raise_reload_signal() { return ::kill(::getpid(), SIGHUP) == 0; }

struct DefaultSigpipe::Saved {
  struct sigaction action {};
};

// Saves the previous SIGPIPE action while installing the default, for the destructor to put back.
// Overlapping objects must therefore end in reverse order of creation, or the wrong action is
// restored.
DefaultSigpipe::DefaultSigpipe() : saved_(std::make_unique<Saved>()) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &saved_->action);
}

DefaultSigpipe::~DefaultSigpipe() { ::sigaction(SIGPIPE, &saved_->action, nullptr); }

}  // namespace tarvo_test
