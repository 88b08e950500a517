/*
 * Builds one syslog frame per log record and sends it over an IPv4 UDP or TCP socket that is
 * opened on demand. emit finishes the frame before the socket is touched, so a formatting error
 * costs no connection, and send_frame then opens, checks or drops the socket as needed.
 * open_socket leaves the resolved collector address in peer_, which each UDP send names again. The
 * sending functions take no lock themselves and rely on the handler's lock being held by their
 * caller, while has_socket and close take it.
 */
#include "omblen/log/syslog_handler.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

constexpr std::chrono::milliseconds SOCKET_TIMEOUT{500};
constexpr const char* ONLY_INET = "KYXSyslogHandler only supports TCP and UDP AF_INET sockets";

// The table is built on first use, which the language makes thread-safe. Lookup is case-sensitive,
// and "auth" and "security" share the number 4.
const std::map<std::string, int, std::less<>>& facility_names() {
  static const std::map<std::string, int, std::less<>> names{
      {"kern", 0},     {"user", 1},          {"mail", 2},    {"daemon", 3},  {"auth", 4},
      {"security", 4}, {"syslog", 5},        {"lpr", 6},     {"news", 7},    {"uucp", 8},
      {"cron", 9},     {"authpriv", 10},     {"ftp", 11},    {"ntp", 12},    {"audit", 13},
      {"console", 14}, {"solaris-cron", 15}, {"local0", 16}, {"local1", 17}, {"local2", 18},
      {"local3", 19},  {"local4", 20},       {"local5", 21}, {"local6", 22}, {"local7", 23}};
  return names;
}

// A lower number is more urgent. A level name outside these five, such as a custom one, counts as
// a warning.
int severity(std::string_view level_name) {
  if (level_name == "DEBUG") return 7;
  if (level_name == "INFO") return 6;
  if (level_name == "WARNING") return 4;
  if (level_name == "ERROR") return 3;
  if (level_name == "CRITICAL") return 2;
  return 4;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew on each turn, so that a poll interrupted by a signal does
    // not extend the deadline. The cast truncates, so less than one millisecond counts as expired.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

}  // namespace

KYXSyslogHandler::KYXSyslogHandler(std::optional<std::string> ident, SyslogAddress address, int facility,
                                   SocketType socktype)
    : address_(std::move(address)), facility_(facility), socktype_(socktype) {
  if (ident && !ident->empty()) {
    ident_ = *ident;
  } else if (const char* env = std::getenv("SYSLOG_IDENT"); env && *env) {
    ident_ = env;
  } else {
    ident_ = process_name();
  }
}

// No lock is taken here, so no other thread may still be using the handler.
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
    if (socktype.get<int>() == SOCK_DGRAM) return SocketType::UDP;
    if (socktype.get<int>() == SOCK_STREAM) return SocketType::TCP;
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
  return fd_.valid();
}

std::string KYXSyslogHandler::frame(const LogRecord& record) const {
  // The severity fills the low three bits: facility 1 with level ERROR gives 1 * 8 + 3 = 11.
  const int pri = facility_ * 8 + severity(record.levelname);
  const char* host = std::getenv("HOSTNAME");
  // An empty host name would shift every later header field.
  std::string hostname = host && *host ? host : "-";
  // A record without a process id is sent with 0. The last argument is the empty message id, and
  // the " - " added below is the empty structured data.
  std::string data =
      fmt::format("<{}>{} {} {} {} {} {}", pri, SYSLOG_FORMAT_VERSION, canonical_text(record.created),
                  hostname, ident_, record.process.value_or(0), "-");
  data += " - ";
  // This runs before the formatter's text is appended, so only the header has to be ASCII. The
  // unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass.
  for (unsigned char c : data)
    if (c >= 0x80)
      throw ValueError(fmt::format("'ascii' codec can't encode the syslog header {}", dumps(Json(data))));
  data += format(record);
  data += '\n';
  return data;
}

void KYXSyslogHandler::emit(const LogRecord& record) { send_frame(frame(record)); }

bool KYXSyslogHandler::open_socket() {
  const int type = socktype_ == SocketType::TCP ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = type;
  addrinfo* res = nullptr;
  std::string port = std::to_string(address_.port);
  if (::getaddrinfo(address_.host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return false;
  // The address is copied because freeaddrinfo releases the list. Only the first result is used,
  // and each new socket resolves the host again.
  peer_.assign(reinterpret_cast<const char*>(res->ai_addr), res->ai_addrlen);
  ::freeaddrinfo(res);

  // Non-blocking mode lets connect and send return at once, so that wait_for can bound the
  // waiting.
  fd_.reset(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_.valid()) return false;
  if (socktype_ == SocketType::UDP) return true;
  const auto deadline = std::chrono::steady_clock::now() + SOCKET_TIMEOUT;
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(peer_.data()),
                static_cast<socklen_t>(peer_.size())) == 0)
    return true;
  // After EINTR the connection attempt goes on in the background, so it is awaited just like
  // EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!wait_for(fd_.get(), POLLOUT, deadline)) return false;
  // A writable socket only means that the attempt has ended; SO_ERROR tells whether it succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool KYXSyslogHandler::peer_closed() const {
  char c;
  // Peeking leaves any incoming byte in place. A result of 0 is the collector's orderly close,
  // while EAGAIN means that the connection is open and idle.
  ssize_t n = ::recv(fd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void KYXSyslogHandler::send_frame(const std::string& frame) {
  // A send on a connection the collector has closed can still succeed locally, which would lose
  // the record unnoticed.
  if (fd_.valid() && socktype_ == SocketType::TCP && peer_closed()) drop_socket();
  if (!fd_.valid() && !open_socket()) {
    // A failed connect leaves a valid but unconnected descriptor in fd_, which the next record
    // would otherwise take for an open connection.
    drop_socket();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + SOCKET_TIMEOUT;
  std::size_t done = 0;
  while (done < frame.size()) {
    ssize_t n;
    if (socktype_ == SocketType::UDP)
      n = ::sendto(fd_.get(), frame.data(), frame.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(peer_.data()), static_cast<socklen_t>(peer_.size()));
    else
      n = ::send(fd_.get(), frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      // TCP may accept part of a frame: if 600 of 1000 bytes go out, the next turn sends the other
      // 400. A datagram goes out whole or not at all.
      done = socktype_ == SocketType::UDP ? frame.size() : done + static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // One deadline covers the whole frame, however many partial sends it takes. Giving up also
    // drops the connection, so that the next frame cannot follow half of this one.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_.get(), POLLOUT, deadline)) continue;
    drop_socket();  // the record is lost; the next one opens a new socket
    return;
  }
}

void KYXSyslogHandler::drop_socket() noexcept { fd_.reset(); }

void KYXSyslogHandler::close() {
  omblen::RecursiveLock l(lock());
  drop_socket();
  Handler::close();
}

}  // namespace omblen::log
