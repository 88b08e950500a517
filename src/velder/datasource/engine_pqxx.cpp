// Engines and sessions over libpqxx 6. Connections are made by libpq from the
// URL's keyword/value parameters (PQconnectdbParams), never from URL text.
#ifdef VELDER_HAVE_PQXX

#include <libpq-fe.h>

#include <deque>
#include <new>
#include <optional>
#include <pqxx/pqxx>
#include <string_view>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/mutex.hpp"
#include "velder/datasource/database_errors.hpp"
#include "velder/datasource/engine.hpp"

namespace velder::datasource {

namespace {

using SteadyClock = std::chrono::steady_clock;

omblen::log::Logger& logger() {
  static omblen::log::Logger& l = omblen::log::get_logger("velder.datasource.engine");
  return l;
}

// Connects once, with the engine's parameters. libpqxx would quietly reconnect
// a connection it finds broken; refusing that makes a lost connection an error
// of the session that had it, so the pool replaces it instead.
class ParamsPolicy : public pqxx::connectionpolicy {
 public:
  explicit ParamsPolicy(const ConnectionParams& params)
      : pqxx::connectionpolicy(std::string()), params_(params) {}

  handle do_startconnect(handle orig) override {
    if (orig) return orig;
    // A null handle after a first success means the connection was lost, so this call is a
    // reconnect and is refused.
    if (connected_) throw pqxx::broken_connection("The connection to the database was lost");
    // The arrays borrow the strings of params_ and end in a null pointer each, which is how libpq
    // finds their length.
    std::vector<const char*> keywords, values;
    for (const auto& [k, v] : params_) {
      keywords.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // The final 0 turns off dbname expansion, so a database name that looks like a connection
    // string is still taken as a plain name.
    PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), 0);
    if (conn == nullptr) throw std::bad_alloc();
    // A failed attempt still returns an object that must be freed, and its message is copied first
    // because PQfinish frees that too.
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string message = PQerrorMessage(conn);
      PQfinish(conn);
      throw pqxx::broken_connection(message);
    }
    connected_ = true;
    return conn;
  }

 private:
  const ConnectionParams& params_;  // the engine's, which outlives its connections
  bool connected_ = false;
};

class ParamsConnection : public pqxx::connection_base {
 public:
  // The base receives a reference to policy_ before policy_ is built, so connecting has to wait
  // for init() in the body.
  explicit ParamsConnection(const ConnectionParams& params)
      : pqxx::connection_base(policy_), policy_(params) {
    init();
  }
  // Closes here, while policy_ still exists; by the time the base's destructor runs, it is gone.
  ~ParamsConnection() noexcept { close(); }

 private:
  ParamsPolicy policy_;
};

// Server notices (and libpqxx's own) go to the debug log, not to stderr.
class NoticeLog : public pqxx::errorhandler {
 public:
  using pqxx::errorhandler::errorhandler;
  // Returning false keeps the message from older handlers, such as the default one that prints to
  // stderr. Logging errors are swallowed, since nothing may leave a noexcept function.
  bool operator()(const char msg[]) noexcept override {
    try {
      logger().debug("{}", primary_message(msg));
    } catch (...) {
    }
    return false;
  }
};

// The exception in flight as one of the layer's DatabaseError kinds; other
// exceptions pass unchanged.
[[noreturn]] void rethrow_translated(const std::exception_ptr& ep) {
  // The order of the handlers matters: the specific libpqxx classes come before pqxx::failure,
  // their base, which would otherwise catch them and lose the SQLSTATE or the operational kind.
  try {
    std::rethrow_exception(ep);
  } catch (const DatabaseError&) {
    throw;
  } catch (const pqxx::sql_error& e) {
    throw_database_error(primary_message(e.what()), e.sqlstate());
  } catch (const pqxx::broken_connection& e) {
    throw OperationalError(primary_message(e.what()));
  } catch (const pqxx::in_doubt_error& e) {
    throw OperationalError(primary_message(e.what()));
  } catch (const pqxx::transaction_rollback& e) {
    // Deadlocks and serialisation failures; libpqxx 6 keeps no SQLSTATE here.
    throw OperationalError(primary_message(e.what()), "40000");
  } catch (const pqxx::failure& e) {
    throw OtherDatabaseError(primary_message(e.what()));
  } catch (const pqxx::pqxx_exception& e) {
    throw OtherDatabaseError(primary_message(e.base().what()));
  }
}

}  // namespace

// Both objects live on the heap, so the handler's link to its connection stays valid when this
// struct is moved between pool and session.
struct PooledConnection {
  std::unique_ptr<ParamsConnection> conn;
  std::unique_ptr<NoticeLog> notices;  // destroyed before the connection
  SteadyClock::time_point created;
};

// The mutex guards just the idle queue and the counter; url, params and options are set by
// Engine's constructor and read without it afterwards.
struct Engine::Pool {
  std::string url;
  ConnectionParams params;
  Options options;

  mutable omblen::Mutex mutex;
  std::deque<PooledConnection> idle GUARDED_BY(mutex);  // oldest return first
  std::uint64_t opened GUARDED_BY(mutex) = 0;

  // Age counts from opening, not from last use: with the default of 3600 s, a connection is kept
  // at 3599 s and too old at exactly 3600 s.
  bool too_old(const PooledConnection& c) const { return SteadyClock::now() - c.created >= options.recycle; }

  static bool alive(PooledConnection& c) noexcept {
    try {
      if (!c.conn->is_open()) return false;
      // A nontransaction sends no BEGIN, and it ends with this scope, leaving the connection free
      // for the session's own transaction.
      pqxx::nontransaction probe(*c.conn);
      probe.exec("SELECT 1");
      return true;
    } catch (...) {
      return false;
    }
  }

  PooledConnection open() {
    try {
      PooledConnection c;
      c.conn = std::make_unique<ParamsConnection>(params);
      c.notices = std::make_unique<NoticeLog>(*c.conn);
      {
        // Timestamps are read back in this style.
        pqxx::nontransaction setup(*c.conn);
        setup.exec("SET DateStyle TO ISO, MDY");
      }
      c.created = SteadyClock::now();
      // Locked only now, so a slow connect does not hold up other threads; a connection whose
      // setup failed is never counted.
      omblen::MutexLock lock(mutex);
      ++opened;
      return c;
    } catch (...) {
      rethrow_translated(std::current_exception());
    }
  }

  // An idle connection that is young enough and answers, else a new one.
  PooledConnection checkout() {
    // Each pass removes one idle connection, so the loop ends. With A too old, B dead and C
    // healthy in the queue, A and B are closed and C is returned; an empty queue leads to open().
    for (;;) {
      std::optional<PooledConnection> c;
      {
        omblen::MutexLock lock(mutex);
        if (idle.empty()) break;
        c.emplace(std::move(idle.front()));
        idle.pop_front();
      }
      if (too_old(*c)) continue;  // recycled: closed as it goes out of scope
      // The liveness test waits on the server, so it runs after the lock is released. The explicit
      // move is needed because the connection cannot be copied.
      if (alive(*c)) return std::move(*c);
      logger().debug("Replacing a dead connection to {}", mask_password(url));
    }
    return open();
  }

  // The caller must have ended its transaction. A connection that is not queued, such as a sixth
  // when five are idle, closes with the parameter, after the lock is released.
  void checkin(PooledConnection c) noexcept {
    if (too_old(c) || !c.conn->is_open()) return;
    omblen::MutexLock lock(mutex);
    if (idle.size() < POOL_IDLE_LIMIT) idle.push_back(std::move(c));
  }
};

bool relational_layer_available() noexcept { return true; }

Engine::Engine(std::string url, Options options) : pool_(std::make_unique<Pool>()) {
  pool_->params = parse_database_url(url);
  // A client_encoding given in the URL wins; libpq keeps the last value of a repeated keyword, so
  // appending UTF8 unconditionally would override it.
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

// Keeps a plain pointer to the engine's pool, so the engine must outlive its sessions. The
// connection is taken on first need and held until close or invalidate, across commits.
struct Session::Impl {
  Engine::Pool* pool = nullptr;
  std::optional<PooledConnection> conn;
  std::optional<pqxx::work> tx;  // destroyed before the connection
  bool invalid = false;

  void connect() {
    if (conn) return;
    conn.emplace(pool->checkout());
    invalid = false;
  }
};

Session::Session(Engine& engine) : engine_(&engine), impl_(std::make_unique<Impl>()) {
  impl_->pool = engine.pool_.get();
}

Session::~Session() { close(); }
Session::Session(Session&&) noexcept = default;

// Closes first, so that the connection held so far is rolled back and offered to its pool instead
// of being dropped with the old impl_.
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    close();
    engine_ = other.engine_;
    impl_ = std::move(other.impl_);
  }
  return *this;
}

// Values travel as C strings, so "ab\0cd" would reach the server as "ab"; such a value is refused
// before a connection or transaction is taken.
Result Session::exec(std::string_view sql, const SqlParams& params) {
  for (const SqlValue& p : params)
    if (p && p->find('\0') != std::string::npos)
      throw DataError("invalid byte sequence for encoding \"UTF8\": 0x00", "22021");
  impl_->connect();
  try {
    // The first statement opens the transaction and later ones join it until commit or rollback. A
    // failed statement leaves it in place, so the caller has to roll back before going on.
    if (!impl_->tx) impl_->tx.emplace(*impl_->conn->conn);
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const SqlValue& p : params) values.push_back(p ? p->c_str() : nullptr);
    const pqxx::result r =
        impl_->tx->exec_params(std::string(sql), pqxx::prepare::make_dynamic_params(values));

    auto columns = std::make_shared<std::vector<std::string>>();
    const auto ncols = static_cast<pqxx::row::size_type>(r.columns());
    for (pqxx::row::size_type i = 0; i < ncols; ++i) columns->emplace_back(r.column_name(i));
    std::vector<Row> rows;
    rows.reserve(r.size());
    for (const auto& row : r) {
      std::vector<SqlValue> fields;
      fields.reserve(ncols);
      // NULL is tested first, because its text is empty too: NULL becomes an empty SqlValue, while
      // '' becomes one holding an empty string.
      for (const auto& f : row)
        fields.push_back(f.is_null() ? SqlValue() : SqlValue(std::string(f.c_str(), f.size())));
      rows.emplace_back(columns, std::move(fields));
    }
    return Result(std::move(columns), std::move(rows), r.affected_rows());
  } catch (...) {
    rethrow_translated(std::current_exception());
  }
}

std::string Session::quote_name(std::string_view identifier) {
  impl_->connect();
  try {
    return impl_->conn->conn->quote_name(std::string(identifier));
  } catch (...) {
    rethrow_translated(std::current_exception());
  }
}

void Session::commit() {
  if (!impl_ || !impl_->tx) return;
  try {
    impl_->tx->commit();
    impl_->tx.reset();
  } catch (...) {
    // The transaction is dropped even when the commit fails, so the next exec starts a new one and
    // a rollback after the failure has nothing to do.
    const std::exception_ptr ep = std::current_exception();
    impl_->tx.reset();
    rethrow_translated(ep);
  }
}

void Session::rollback() noexcept {
  if (!impl_ || !impl_->tx) return;
  try {
    impl_->tx->abort();
  } catch (...) {
    impl_->invalid = true;
  }
  impl_->tx.reset();
  // A broken connection may show only here; the flag makes close() drop it.
  if (impl_->conn && !impl_->conn->conn->is_open()) impl_->invalid = true;
}

void Session::invalidate() noexcept {
  if (!impl_) return;
  impl_->invalid = true;
  // The transaction goes before the connection it refers to.
  impl_->tx.reset();
  impl_->conn.reset();
}

void Session::close() noexcept {
  if (!impl_) return;
  // Has to come first: it ends the transaction and may set invalid, which decides whether the
  // connection goes back to the pool. The session stays usable, as the next statement checks out
  // another connection.
  rollback();
  if (impl_->conn && !impl_->invalid) impl_->pool->checkin(std::move(*impl_->conn));
  impl_->conn.reset();
  impl_->invalid = false;
}

int Session::backend_pid() {
  impl_->connect();
  return impl_->conn->conn->backendpid();
}

}  // namespace velder::datasource

#endif
