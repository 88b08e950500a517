// Collectors on 127.0.0.1 for the tests of clients that send over UDP or
// TCP (the syslog handler): the portable classes over a few socket calls that
// loopback_collector_posix.cpp and loopback_collector_windows.cpp provide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo_test {

namespace detail {
using SocketHandle = std::intptr_t;
constexpr SocketHandle NO_SOCKET = -1;
// A socket bound to 127.0.0.1 on a port the system picks (put in `port`).
SocketHandle bound_socket(bool tcp, int& port);
void close_socket(SocketHandle s) noexcept;
bool readable(SocketHandle s, int timeout_ms);
// recv(); negative on failure, 0 at the end.
long receive(SocketHandle s, char* data, std::size_t size);
void listen_on(SocketHandle s, int backlog);
SocketHandle accept_on(SocketHandle s);
// A non-blocking socket whose TCP handshake to 127.0.0.1:port has started.
SocketHandle connect_without_waiting(int port);
}  // namespace detail

class LoopbackSocket {
 public:
  explicit LoopbackSocket(detail::SocketHandle s = detail::NO_SOCKET) noexcept : s_(s) {}
  ~LoopbackSocket() { detail::close_socket(s_); }
  LoopbackSocket(LoopbackSocket&& o) noexcept : s_(std::exchange(o.s_, detail::NO_SOCKET)) {}
  LoopbackSocket& operator=(LoopbackSocket&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  detail::SocketHandle get() const noexcept { return s_; }
  bool valid() const noexcept { return s_ != detail::NO_SOCKET; }

 private:
  detail::SocketHandle s_;
};

class UdpCollector {
 public:
  UdpCollector();
  // The next datagram, or nothing within the time.
  std::optional<std::string> next(int timeout_ms = 2000);
  int port = 0;

 private:
  LoopbackSocket sock_;
};

class TcpCollector {
 public:
  TcpCollector();
  void listen(int backlog = 16);
  // Accepts a pending connection within the time; false when none came.
  bool accept(int timeout_ms = 2000);
  std::size_t connections() const { return conns_.size(); }
  void close_connections() { conns_.clear(); }
  // Reads from the last connection until `count` newlines arrived.
  std::string read_lines(int count, int timeout_ms = 2000);
  int port = 0;

 private:
  LoopbackSocket sock_;
  std::vector<LoopbackSocket> conns_;
};

}  // namespace tarvo_test
