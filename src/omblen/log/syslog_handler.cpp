/*
 * Formats records as syslog frames and sends them over a socket opened on demand. emit builds the
 * complete frame first and then calls send_frame, so a formatting error never disturbs an open
 * connection. Network failures end in send_frame, which drops the record and leaves the next one
 * to reconnect. emit and send_frame take no lock themselves and need the handler's lock held by
 * their caller, whereas has_socket and close acquire it.
 */
#include "omblen/log/syslog_handler.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "omblen/errors.hpp"
#include "omblen/log/formatters.hpp"
#include "omblen/mutex.hpp"
#include "omblen/time.hpp"

namespace omblen::log {

namespace {

// Applied separately to opening and to sending, so a record that needs a new connection may take
// up to about 1 s.
constexpr std::chrono::milliseconds SOCKET_TIMEOUT{500};
constexpr const char* ONLY_INET = "KYXSyslogHandler only supports TCP and UDP AF_INET sockets";

const std::map<std::string, int, std::less<>>& facility_names() {
  static const std::map<std::string, int, std::less<>> names{
      {"kern", 0},     {"user", 1},          {"mail", 2},    {"daemon", 3},  {"auth", 4},
      {"security", 4}, {"syslog", 5},        {"lpr", 6},     {"news", 7},    {"uucp", 8},
      {"cron", 9},     {"authpriv", 10},     {"ftp", 11},    {"ntp", 12},    {"audit", 13},
      {"console", 14}, {"solaris-cron", 15}, {"local0", 16}, {"local1", 17}, {"local2", 18},
      {"local3", 19},  {"local4", 20},       {"local5", 21}, {"local6", 22}, {"local7", 23}};
  return names;
}

// Goes by the name, not the number, so a renamed level or one such as "Level 15" gets 4, the same
// as WARNING.
int severity(std::string_view level_name) {
  if (level_name == "DEBUG") return 7;
  if (level_name == "INFO") return 6;
  if (level_name == "WARNING") return 4;
  if (level_name == "ERROR") return 3;
  if (level_name == "CRITICAL") return 2;
  return 4;
}

}  // namespace

KYXSyslogHandler::KYXSyslogHandler(std::optional<std::string> ident, SyslogAddress address, int facility,
                                   SocketType socktype)
    : address_(std::move(address)), facility_(facility), socktype_(socktype) {
  // An empty `ident` or SYSLOG_IDENT counts as absent. The choice is made once here, while frame
  // reads HOSTNAME anew for each record.
  if (ident && !ident->empty()) {
    ident_ = *ident;
  } else if (const char* env = std::getenv("SYSLOG_IDENT"); env && *env) {
    ident_ = env;
  } else {
    ident_ = process_name();
  }
}

// Takes no lock, so no other thread may still be using the handler.
KYXSyslogHandler::~KYXSyslogHandler() { drop_socket(); }

int KYXSyslogHandler::facility_number(const Json& facility) {
  if (facility.is_number_integer()) return facility.get<int>();
  if (facility.is_string()) {
    auto it = facility_names().find(facility.get<std::string>());
    if (it != facility_names().end()) return it->second;
  }
  throw ValueError(fmt::format("Unknown syslog facility '{}'",
                               facility.is_string() ? facility.get<std::string>() : facility.dump()));
}

SocketType KYXSyslogHandler::socket_type(const Json& socktype) {
  if (socktype.is_number_integer()) {
    // The numbers of SOCK_DGRAM and SOCK_STREAM, the same on every platform.
    if (socktype.get<int>() == 2) return SocketType::UDP;
    if (socktype.get<int>() == 1) return SocketType::TCP;
  } else if (socktype.is_string()) {
    std::string text = socktype.get<std::string>();
    if (text.rfind("ext://socket.", 0) == 0) text = text.substr(13);
    if (text == "SOCK_DGRAM" || text == "udp" || text == "UDP") return SocketType::UDP;
    if (text == "SOCK_STREAM" || text == "tcp" || text == "TCP") return SocketType::TCP;
  }
  throw TypeError(ONLY_INET);
}

bool KYXSyslogHandler::has_socket() const {
  omblen::RecursiveLock l(lock());
  return socket_.valid();
}

std::string KYXSyslogHandler::frame(const LogRecord& record) const {
  // Facility 1 with INFO gives 1 * 8 + 6 = 14, and the frame starts "<14>".
  const int pri = facility_ * 8 + severity(record.levelname);
  const char* host = std::getenv("HOSTNAME");
  // An empty host name would shift every later header field.
  std::string hostname = host && *host ? host : "-";
  std::string data =
      fmt::format("<{}>{} {} {} {} {} {}", pri, SYSLOG_FORMAT_VERSION, canonical_text(record.created),
                  hostname, ident_, record.process.value_or(0), "-");
  data += " - ";
  for (unsigned char c : data)
    if (c >= 0x80)
      throw ValueError(fmt::format("'ascii' codec can't encode the syslog header {}", dumps(Json(data))));
  // Added after the ASCII check, which covers the header alone; the message text may hold any
  // UTF-8.
  data += format(record);
  data += '\n';
  return data;
}

void KYXSyslogHandler::emit(const LogRecord& record) { send_frame(frame(record)); }

void KYXSyslogHandler::send_frame(const std::string& frame) {
  // Checked before the open below, so that a connection the collector has closed is replaced in
  // time for this same record. UDP has no connection to test.
  if (socket_.valid() && socktype_ == SocketType::TCP && socket_.peer_closed()) drop_socket();
  if (!socket_.valid() && !socket_.open(address_.host, address_.port, socktype_ == SocketType::TCP,
                                        std::chrono::steady_clock::now() + SOCKET_TIMEOUT))
    return;
  // A failed send loses the record; the next one opens a new socket.
  if (!socket_.send(frame, std::chrono::steady_clock::now() + SOCKET_TIMEOUT)) drop_socket();
}

void KYXSyslogHandler::drop_socket() noexcept { socket_.close(); }

// The lock is recursive, so a thread already holding it may call this.
void KYXSyslogHandler::close() {
  omblen::RecursiveLock l(lock());
  drop_socket();
  Handler::close();
}

}  // namespace omblen::log
