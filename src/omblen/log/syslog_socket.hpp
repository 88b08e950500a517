// The syslog handler's socket to its collector (syslog_socket_posix.cpp,
// syslog_socket_windows.cpp): non-blocking, each call bounded by a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace omblen::log {

class SyslogSocket {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  SyslogSocket() = default;
  ~SyslogSocket() { close(); }
  SyslogSocket(const SyslogSocket&) = delete;
  SyslogSocket& operator=(const SyslogSocket&) = delete;

  // Resolves `host` (IPv4) and opens a socket to it; TCP connects by
  // `deadline`. False, with nothing left open, on any failure.
  bool open(const std::string& host, int port, bool tcp, Deadline deadline);
  bool valid() const noexcept { return handle_ != INVALID; }
  // TCP: whether the collector has closed the connection (or it failed).
  bool peer_closed() const;
  // The whole frame (UDP: one datagram) by `deadline`; false on failure.
  bool send(std::string_view frame, Deadline deadline);
  void close() noexcept;

 private:
  static constexpr std::intptr_t INVALID = -1;
  std::intptr_t handle_ = INVALID;
  bool tcp_ = false;
  std::string peer_;  // the resolved address
};

}  // namespace omblen::log
