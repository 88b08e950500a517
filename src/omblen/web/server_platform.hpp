// Internal to omblen_web (not installed): the calls of the server whose form
// differs between POSIX and Windows (server_platform_posix.cpp,
// server_platform_windows.cpp). A socket is its native handle: a descriptor
// on POSIX, a SOCKET on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace omblen::web::detail::platform {

using SocketHandle = std::uintptr_t;

// What a send or receive on a non-blocking socket did.
struct IoResult {
  long bytes = 0;            // moved; 0 at the end of the stream (receive); -1 on failure
  bool would_block = false;  // nothing moved for now: wait for readiness
  int error = 0;             // the errno value of a failure
};

// Sends without raising SIGPIPE when the peer has gone.
IoResult send_some(SocketHandle socket, const char* data, std::size_t size);
IoResult receive_some(SocketHandle socket, char* data, std::size_t size);
// Looks at the first byte without taking it.
IoResult peek_byte(SocketHandle socket);

// The soft limit on open descriptors; nullopt when unknown, SIZE_MAX when
// there is none.
std::optional<std::size_t> descriptor_limit();

// A descriptor held back so that one can be given up to accept (and close)
// a connection when the process has run out; -1 where none is needed.
int open_reserve();
void close_reserve(int reserve);
// Accepts the connection waiting on `listener` and closes it at once; false
// when none was waiting.
bool accept_and_close(SocketHandle listener);
// Keeps child processes from inheriting the socket.
void no_inherit(SocketHandle socket);
// Gives memory the allocator holds free back to the system, where it can.
void trim_memory();

// A file's modification time in nanoseconds since the epoch; nullopt when it
// cannot be read.
std::optional<std::int64_t> modification_time(const std::string& path);

// The signals that stop the server, and the one that reloads it (0: none:
// the reload comes by HttpServer::reload() alone).
std::vector<int> stop_signals();
int reload_signal();

// 0 when the file can be read, else the errno value why not.
int unreadable(const std::string& path);

// The seconds since the epoch of a broken-down UTC time (timegm).
std::int64_t utc_seconds(std::tm tm);

}  // namespace omblen::web::detail::platform
