// The boundary between the engines (engine_session.cpp: pools, sessions,
// error kinds, logging) and the PostgreSQL driver (driver_pqxx.cpp: libpqxx
// and libpq alone). The driver is either linked in (the velder_postgres
// archive) or a module that the program loads when it builds its first
// engine, so that a process that uses no database maps neither libpqxx nor
// libpq.
//
// The module holds no copy of omblen or velder: everything it needs of the
// host comes through the Host table, so its log records reach the process's
// loggers and its failures are thrown by the host as the layer's own
// DatabaseError kinds. It is built with the host, from the same sources and
// compiler, so C++ types may cross; ABI_VERSION and the version text guard
// against a module of another build.
//
// Thread-safety: Host and Driver are immutable tables; a Connection belongs to
// one session (one thread) at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velder/datasource/database_url.hpp"
#include "velder/datasource/session.hpp"

namespace velder::datasource::driver {

inline constexpr std::uint32_t ABI_VERSION = 4;

// How the host classifies a failure the driver reports.
enum class ErrorKind : std::uint32_t {
  sql,          // the server's error with its SQLSTATE
  operational,  // a lost or unusable connection (SQLSTATE may be empty)
  other,        // any other failure of the client library
};

struct Host {
  std::uint32_t abi_version;
  const char* version;
  // Throws the DatabaseError kind for a failure; `message` is the library's
  // text as it came (the host takes its primary message). Never returns.
  void (*raise)(ErrorKind kind, const char* message, const char* sqlstate);
  // A server notice, for the debug log.
  void (*notice)(const char* message) noexcept;
};

// Run-time settings (name, value) applied to each transaction as it begins,
// as SET LOCAL would, in the round trip that begins it.
using LocalSettings = std::vector<std::pair<std::string, std::string>>;

// One open connection and at most one transaction on it. Failures are thrown
// through Host::raise; std::bad_alloc passes as it is.
//
// Every round trip is bounded by the call timeout: when the server has not
// answered by then, the query is cancelled (from a helper thread, since a
// cancel request to a stopped server would block too), the connection is
// closed and the call fails as operational; the connection is not open
// afterwards.
class Connection {
 public:
  virtual ~Connection() = default;  // rolls back an open transaction, closes

  virtual void set_call_timeout(std::chrono::milliseconds timeout) noexcept = 0;
  virtual bool is_open() const noexcept = 0;
  // False when the socket shows, without waiting, that the server ended the
  // connection (or sent something unasked): the pool's cheap liveness test.
  virtual bool socket_quiet() noexcept = 0;
  virtual int backend_pid() = 0;
  // One statement outside any transaction.
  virtual void exec_plain(const std::string& sql) = 0;
  virtual bool in_transaction() const noexcept = 0;
  // One statement inside the transaction, which begins when none is open
  // (BEGIN, the settings and the statement then go in one round trip). With
  // `then_commit` the transaction ends with the statement: `*then_commit`
  // (when not empty: one statement, as commit's `before`) and COMMIT follow
  // in the same round trip; after a failure nothing is committed and no
  // transaction is left open.
  virtual Result exec(std::string_view sql, const SqlParams& params, const std::string* then_commit) = 0;
  // Ends the open transaction, if any, also when the commit fails. `before`,
  // when not empty, is one statement sent ahead of COMMIT in the same round
  // trip (a NOTIFY, which the server then delivers at the commit).
  virtual void commit(std::string_view before) = 0;
  void commit() { commit({}); }
  // Rolls back and ends the open transaction, if any; false when the rollback
  // failed (the connection is not to be trusted).
  virtual bool abort() noexcept = 0;
  virtual std::string quote_name(std::string_view identifier) = 0;
  // The channels of the notifications received (for a connection that ran
  // LISTEN outside a transaction), one entry per notification; when none is
  // pending, waits up to `wait` for some. Empty when none came.
  virtual std::vector<std::string> notifications(std::chrono::milliseconds wait) = 0;
};

struct Driver {
  std::uint32_t abi_version;
  const char* version;
  // A connection made by libpq from `params` (which bound its set-up with
  // connect_timeout), its notices sent to the host, `settings` applied to each
  // of its transactions.
  std::unique_ptr<Connection> (*connect)(const ConnectionParams& params, const LocalSettings& settings);
};

// The process's host table.
const Host& host();

// The driver of this process, linked in or loaded on first use; throws
// omblen::RuntimeError DATABASE_STORAGE_UNAVAILABLE when it cannot be had.
const Driver& process_driver();

}  // namespace velder::datasource::driver

// The one symbol of the driver module (and of driver_pqxx.cpp when linked):
// its table for `host`, or nullptr for a host of another ABI or version.
extern "C" const velder::datasource::driver::Driver* velder_postgres_driver(
    const velder::datasource::driver::Host* host);
