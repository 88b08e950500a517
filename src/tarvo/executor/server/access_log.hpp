// The access log: one record per answered request on the logger
// "tarvo.executor.server.access" at INFO, and one per refused or failed TLS
// handshake at WARNING, rate-limited per peer address and reason. Records of
// the answers the server gives by itself before any handler runs (400, 403,
// 404, 405, 413, 431: a request that does not parse or is too large, a path
// or method not served, a client the rules refuse) are limited per peer
// address too, with one line counting those left out; every other answer has
// its record. The server's hooks run on its event loops: each loop formats its
// records' lines into a buffer of its own, and one thread of this object
// hands all loops' records to the logger in batches (one write per file per
// batch); a loop whose buffer is full drops records (counted per loop and
// reported) rather than wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "omblen/web/server.hpp"

namespace tarvo::executor::server {

inline constexpr const char* ACCESS_LOGGER = "tarvo.executor.server.access";

struct AccessLogOptions {
  // Records waiting to be written at most, per event loop (and lines of the
  // limiters below, in all).
  std::size_t queue_limit = 8192;
  // At most one handshake line per peer address and reason in this time; the
  // ones held back are counted in the next line for that peer and reason.
  std::chrono::milliseconds handshake_window{1000};
  std::size_t handshake_peers = 1024;  // (address, reason) pairs remembered at most
  // At most this many records of refusals per peer address in a window;
  // the rest are counted in one line for the address once the window ends.
  std::size_t refusal_records = 10;
  std::chrono::milliseconds refusal_window{1000};
  std::size_t refusal_peers = 1024;  // addresses remembered at most
};

// Thread-safe. The hooks never block on the log and never throw.
class AccessLog {
 public:
  explicit AccessLog(AccessLogOptions options = {});
  // Writes what is still queued, then stops the thread.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void on_exchange(const omblen::web::Exchange& exchange) noexcept;
  void on_handshake(const omblen::web::Handshake& handshake) noexcept;

  // Sets the server's hooks to this log, after the hooks already set there;
  // also turns on request ids. The log must outlive the server.
  void install(omblen::web::ServerOptions& options);

  // Returns once every record queued before the call has been written or
  // dropped.
  void flush();
  // Records dropped so far because a loop's buffer (or the queue of the
  // other lines) was full.
  std::uint64_t dropped() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarvo::executor::server
