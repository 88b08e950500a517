// RFC 5424 syslog frames to a collector over UDP or TCP.
#pragma once

#include <optional>
#include <string>

#include "omblen/json.hpp"
#include "omblen/log/formatters.hpp"
#include "omblen/log/handler.hpp"
#include "omblen/log/syslog_socket.hpp"

namespace omblen::log {

enum class SocketType { UDP, TCP };

struct SyslogAddress {
  std::string host = "localhost";
  int port = SYSLOG_DEFAULT_PORT;
};

// Sends each record as one frame: "<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID
// - - " then the formatter's text and "\n" (UTF-8). UDP: one datagram per
// record. TCP: frames on one connection, delimited by their newline.
//
// The socket is opened by the first record that finds none, with a limit of
// 0.5 s on connecting and on sending each frame. A network or system error
// (including that limit) closes the socket and loses the record silently; the
// next record opens a new socket, so a collector that is down costs each
// record one bounded attempt, and records go through again once it is back.
// Before reusing a TCP connection the handler checks whether the collector
// closed it, and connects anew if so. Any other failure (formatting, a header
// that is not ASCII) goes to the error hook. Thread-safe: the socket is only
// touched under the handler's lock.
class KYXSyslogHandler : public Handler {
 public:
  // `ident` (APP-NAME): the argument when given and not empty, else the
  // environment variable SYSLOG_IDENT when set and not empty, else the
  // process name. `facility`: a number (user is 1). Opens no socket.
  explicit KYXSyslogHandler(std::optional<std::string> ident = std::nullopt, SyslogAddress address = {},
                            int facility = 1, SocketType socktype = SocketType::UDP);
  ~KYXSyslogHandler() override;

  // A facility as a configuration gives it: a number or a standard name
  // ("user", "local0", ...). Throws ValueError naming an unknown facility.
  static int facility_number(const Json& facility);
  // A socket kind as a configuration gives it: "SOCK_DGRAM" or "SOCK_STREAM"
  // (also as "ext://socket.SOCK_..."), "udp" or "tcp", or the numbers 2 and 1.
  // Throws TypeError "KYXSyslogHandler only supports TCP and UDP AF_INET
  // sockets" for anything else.
  static SocketType socket_type(const Json& socktype);

  const std::string& ident() const noexcept { return ident_; }
  const SyslogAddress& address() const noexcept { return address_; }
  int facility() const noexcept { return facility_; }
  SocketType socktype() const noexcept { return socktype_; }
  bool has_socket() const;

  // The whole frame of a record. Throws for a formatting failure or a header
  // that is not ASCII.
  std::string frame(const LogRecord& record) const;

  // Closes the socket if one is open; harmless when none ever was.
  void close() override;

 protected:
  void emit(const LogRecord& record) override;

 private:
  void send_frame(const std::string& frame);
  void drop_socket() noexcept;

  std::string ident_;
  SyslogAddress address_;
  int facility_;
  SocketType socktype_;
  SyslogSocket socket_;
};

}  // namespace omblen::log
