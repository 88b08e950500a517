// Raw TCP connections to 127.0.0.1 for tests that write and read bytes
// themselves, and the process signals such tests send, in one form for POSIX
// and Windows (loopback_socket_posix.cpp, loopback_socket_windows.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarvo_test {

// A descriptor on POSIX, a SOCKET on Windows.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle NO_SOCKET = -1;

// Connects to 127.0.0.1:port on a blocking socket whose sends and receives
// each wait at most `timeout`; `receive_buffer` (when not 0) is set before
// connecting. NO_SOCKET when the connection is refused.
SocketHandle loopback_connect(unsigned short port, std::chrono::seconds timeout = std::chrono::seconds(10),
                              int receive_buffer = 0);
// Bytes sent (never raising SIGPIPE) or received; -1 on failure, 0 at the
// end of the stream.
long socket_send(SocketHandle socket, const void* data, std::size_t size);
long socket_receive(SocketHandle socket, void* data, std::size_t size);
void socket_close(SocketHandle socket);
// Closes at once with a reset, whatever is still unread.
void socket_reset(SocketHandle socket);

// Sends the process the signal that reloads a server (SIGHUP); false where
// there is none (Windows).
bool raise_reload_signal();

// SIGPIPE at its default (ending the process) for the object's life, as a
// process that has not asked to ignore it has it; nothing on Windows, which
// has no SIGPIPE.
class DefaultSigpipe {
 public:
  DefaultSigpipe();
  ~DefaultSigpipe();
  DefaultSigpipe(const DefaultSigpipe&) = delete;
  DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace tarvo_test
