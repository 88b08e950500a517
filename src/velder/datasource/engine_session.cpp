// Engines, their pools and sessions over the process's PostgreSQL driver
// (driver.hpp), and the host side of the driver's boundary: its failures
// thrown as the layer's error kinds, its notices logged.
#include <deque>
#include <optional>
#include <string_view>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/mutex.hpp"
#include "velder/datasource/database_errors.hpp"
#include "velder/datasource/driver.hpp"
#include "velder/datasource/engine.hpp"

namespace velder::datasource {

namespace {

using SteadyClock = std::chrono::steady_clock;

omblen::log::Logger& logger() {
  static omblen::log::Logger& l = omblen::log::get_logger("velder.datasource.engine");
  return l;
}

// Every path has to end in a throw, since the driver aborts the process if this returns. Any kind
// not singled out ends as OtherDatabaseError.
void raise_failure(driver::ErrorKind kind, const char* message, const char* sqlstate) {
  switch (kind) {
    case driver::ErrorKind::sql:
      throw_database_error(primary_message(message), sqlstate);
    case driver::ErrorKind::operational:
      throw OperationalError(primary_message(message), sqlstate);
    case driver::ErrorKind::other:
      break;
  }
  throw OtherDatabaseError(primary_message(message));
}

// Called from the driver's noexcept notice handler, so a logging error must stop here.
void log_notice(const char* message) noexcept {
  try {
    logger().debug("{}", primary_message(message));
  } catch (...) {
  }
}

}  // namespace

const driver::Host& driver::host() {
  // Static because the driver keeps the pointer for later calls. It refuses to load unless both
  // the ABI number and the version string match its own.
  static const Host HOST{ABI_VERSION, VELDER_DRIVER_VERSION, &raise_failure, &log_notice};
  return HOST;
}

struct PooledConnection {
  std::unique_ptr<driver::Connection> conn;
  SteadyClock::time_point created;
};

// The driver, URL, parameters and options are set by Engine's constructor and then read without
// the mutex, which covers just the queue and the counter.
struct Engine::Pool {
  const driver::Driver* driver = nullptr;
  std::string url;
  ConnectionParams params;
  Options options;

  mutable omblen::Mutex mutex;
  std::deque<PooledConnection> idle GUARDED_BY(mutex);  // oldest return first
  std::uint64_t opened GUARDED_BY(mutex) = 0;

  bool too_old(const PooledConnection& c) const { return SteadyClock::now() - c.created >= options.recycle; }

  // is_open() alone can miss a connection the server has dropped, so a query is sent too;
  // exec_plain leaves no transaction open.
  static bool alive(PooledConnection& c) noexcept {
    try {
      if (!c.conn->is_open()) return false;
      c.conn->exec_plain("SELECT 1");
      return true;
    } catch (...) {
      return false;
    }
  }

  // Needs no translation of errors: the driver already reports them through raise_failure, as the
  // layer's own kinds. If setup fails, the new connection closes uncounted.
  PooledConnection open() {
    PooledConnection c;
    c.conn = driver->connect(params);
    // Timestamps are read back in this style.
    c.conn->exec_plain("SET DateStyle TO ISO, MDY");
    c.created = SteadyClock::now();
    omblen::MutexLock lock(mutex);
    ++opened;
    return c;
  }

  // An idle connection that is young enough and answers, else a new one.
  PooledConnection checkout() {
    // Takes the connection that has been idle longest and tests it outside the lock, so a slow
    // server does not block other threads. Rejected ones are closed and the next is tried.
    for (;;) {
      std::optional<PooledConnection> c;
      {
        omblen::MutexLock lock(mutex);
        if (idle.empty()) break;
        c.emplace(std::move(idle.front()));
        idle.pop_front();
      }
      if (too_old(*c)) continue;  // recycled: closed as it goes out of scope
      if (alive(*c)) return std::move(*c);
      logger().debug("Replacing a dead connection to {}", mask_password(url));
    }
    return open();
  }

  // The queue holds at most POOL_IDLE_LIMIT; a connection beyond that, or one too old or closed,
  // is destroyed with the parameter.
  void checkin(PooledConnection c) noexcept {
    if (too_old(c) || !c.conn->is_open()) return;
    omblen::MutexLock lock(mutex);
    if (idle.size() < POOL_IDLE_LIMIT) idle.push_back(std::move(c));
  }
};

Engine::Engine(std::string url, Options options) : pool_(std::make_unique<Pool>()) {
  // Asked for first, so a driver that cannot be loaded is reported before the URL is parsed.
  pool_->driver = &driver::process_driver();
  pool_->params = parse_database_url(url);
  // UTF8 is only the default: a client_encoding in the URL is left as it is.
  bool has_encoding = false;
  for (const auto& [k, v] : pool_->params) has_encoding = has_encoding || k == "client_encoding";
  if (!has_encoding) pool_->params.emplace_back("client_encoding", "UTF8");
  pool_->url = std::move(url);
  pool_->options = options;
  logger().debug("Engine for {}", mask_password(pool_->url));
}

Engine::~Engine() = default;

Session Engine::session() { return Session(*this); }

std::string Engine::masked_url() const { return mask_password(pool_->url); }

std::size_t Engine::idle_connections() const {
  omblen::MutexLock lock(pool_->mutex);
  return pool_->idle.size();
}

std::uint64_t Engine::connections_opened() const {
  omblen::MutexLock lock(pool_->mutex);
  return pool_->opened;
}

// The driver's connection owns the transaction, so its state is asked for there and not kept
// twice.
struct Session::Impl {
  Engine::Pool* pool = nullptr;
  std::optional<PooledConnection> conn;  // holds the transaction, if one is open
  bool invalid = false;

  void connect() {
    if (conn) return;
    conn.emplace(pool->checkout());
    invalid = false;
  }
  bool in_transaction() const noexcept { return conn && conn->conn->in_transaction(); }
};

Session::Session(Engine& engine) : engine_(&engine), impl_(std::make_unique<Impl>()) {
  impl_->pool = engine.pool_.get();
}

Session::~Session() { close(); }
Session::Session(Session&&) noexcept = default;

Session& Session::operator=(Session&& other) noexcept {
  // Assigning a session to itself must not close it.
  if (this != &other) {
    close();
    engine_ = other.engine_;
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Result Session::exec(std::string_view sql, const SqlParams& params) {
  // Checked before connecting: the driver passes values as C strings, which would end at the first
  // zero byte.
  for (const SqlValue& p : params)
    if (p && p->find('\0') != std::string::npos)
      throw DataError("invalid byte sequence for encoding \"UTF8\": 0x00", "22021");
  impl_->connect();
  // The driver opens a transaction here if none is open, and keeps it after a failure until
  // rollback.
  return impl_->conn->conn->exec(sql, params);
}

std::string Session::quote_name(std::string_view identifier) {
  impl_->connect();
  return impl_->conn->conn->quote_name(identifier);
}

void Session::commit() {
  // Nothing to do without a transaction, nor on a moved-from session, whose impl_ is null.
  if (!impl_ || !impl_->in_transaction()) return;
  impl_->conn->conn->commit();
}

void Session::rollback() noexcept {
  if (!impl_ || !impl_->in_transaction()) return;
  // Either sign of trouble, a failed abort or a closed connection, keeps the connection out of the
  // pool when close() runs.
  if (!impl_->conn->conn->abort()) impl_->invalid = true;
  if (!impl_->conn->conn->is_open()) impl_->invalid = true;
}

void Session::invalidate() noexcept {
  if (!impl_) return;
  impl_->invalid = true;
  // Destroys the connection instead of returning it; the next use checks out another and clears
  // the flag.
  impl_->conn.reset();
}

void Session::close() noexcept {
  if (!impl_) return;
  rollback();
  // The move leaves the optional engaged with an empty shell, so the reset below is needed before
  // connect() can fill it again.
  if (impl_->conn && !impl_->invalid) impl_->pool->checkin(std::move(*impl_->conn));
  impl_->conn.reset();
  impl_->invalid = false;
}

int Session::backend_pid() {
  impl_->connect();
  return impl_->conn->conn->backend_pid();
}

}  // namespace velder::datasource
