// Engines, their pools and sessions over the process's PostgreSQL driver
// (driver.hpp), and the host side of the driver's boundary: its failures
// thrown as the layer's error kinds, its notices logged.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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
  SteadyClock::time_point returned;  // to the idle list, last
};

namespace {

// The "-c name=value" (or "--name=value") settings of a libpq options text, or
// nullopt when it holds anything else, which then stays a startup parameter.
std::optional<driver::LocalSettings> local_settings(std::string_view options) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < options.size(); ++i) {
    const char c = options[i];
    if (c == '\\' && i + 1 < options.size()) {
      words.back() += options[++i];
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!words.back().empty()) words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  if (words.back().empty()) words.pop_back();
  driver::LocalSettings out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string setting;
    if (words[i] == "-c" && i + 1 < words.size())
      setting = words[++i];
    else if (words[i].rfind("-c", 0) == 0 && words[i].size() > 2 && words[i][1] == 'c')
      setting = words[i].substr(2);
    else if (words[i].rfind("--", 0) == 0)
      setting = words[i].substr(2);
    else
      return std::nullopt;
    const auto eq = setting.find('=');
    if (eq == 0 || eq == std::string::npos) return std::nullopt;
    out.emplace_back(setting.substr(0, eq), setting.substr(eq + 1));
  }
  return out;
}

bool has_param(const ConnectionParams& params, std::string_view keyword) {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == keyword; });
}

// Refusals that end when this process gives a connection back.
bool server_full(const DatabaseError& e) {
  const std::string_view m = e.what();
  return e.sqlstate() == "53300" || m.find("too many clients") != std::string_view::npos ||
         m.find("remaining connection slots are reserved") != std::string_view::npos ||
         m.find("no more connections allowed") != std::string_view::npos;
}

std::string seconds_text(std::chrono::milliseconds d) { return fmt::format("{:g} s", d.count() / 1000.0); }

}  // namespace

namespace {

// How long the listening thread reads before it looks for new channels and for
// the engine's end; the first wait on a channel may take this long to start.
constexpr std::chrono::milliseconds LISTEN_SLICE{100};
// The pause before the listening connection is opened again after an error.
constexpr std::chrono::seconds LISTEN_RETRY{1};
constexpr std::size_t MAX_CHANNEL_BYTES = 63;

// The engine's LISTEN connection and the thread that reads it. The thread
// alone touches the connection; waiters see per-channel counters.
class Listener {
 public:
  using Connect = std::function<std::unique_ptr<driver::Connection>()>;
  explicit Listener(Connect connect) : connect_(std::move(connect)) {}
  ~Listener() {
    {
      omblen::MutexLock lock(mutex_);
      stop_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint64_t listen(const std::string& channel, std::chrono::milliseconds bound) {
    if (channel.empty() || channel.size() > MAX_CHANNEL_BYTES)
      throw omblen::ValueError(fmt::format("Not a notification channel: {}", channel));
    omblen::MutexLock lock(mutex_);
    Channel& ch = channels_[channel];
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    if (!ch.listening) {
      const std::uint64_t failures = failures_;
      changed_.wait_for(lock, bound,
                        [&]() REQUIRES(mutex_) { return ch.listening || failures_ != failures; });
    }
    return ch.count;
  }

  std::uint64_t wait(const std::string& channel, std::uint64_t seen, std::chrono::milliseconds timeout) {
    omblen::MutexLock lock(mutex_);
    const auto it = channels_.find(channel);
    if (it == channels_.end()) return seen;
    Channel& ch = it->second;  // entries are never removed
    changed_.wait_for(lock, timeout, [&]() REQUIRES(mutex_) { return ch.count != seen || stop_; });
    return ch.count;
  }

 private:
  struct Channel {
    bool listening = false;
    std::uint64_t count = 0;
  };

  void run() noexcept {
    std::unique_ptr<driver::Connection> conn;
    for (;;) {
      std::vector<std::string> fresh;
      {
        omblen::MutexLock lock(mutex_);
        if (stop_) return;
        for (auto& [name, ch] : channels_)
          if (!ch.listening || !conn) fresh.push_back(name);
      }
      try {
        if (!conn || !conn->is_open()) {
          conn.reset();
          conn = connect_();
        }
        for (const std::string& name : fresh) {
          conn->exec_plain("LISTEN " + conn->quote_name(name));
          omblen::MutexLock lock(mutex_);
          Channel& ch = channels_[name];
          ch.listening = true;
          ++ch.count;  // what was sent before now went unheard: look again
          changed_.notify_all();
        }
        const std::vector<std::string> got = conn->notifications(LISTEN_SLICE);
        if (got.empty()) continue;
        omblen::MutexLock lock(mutex_);
        for (const std::string& name : got) {
          const auto it = channels_.find(name);
          if (it != channels_.end()) ++it->second.count;
        }
        changed_.notify_all();
      } catch (...) {
        conn.reset();
        omblen::MutexLock lock(mutex_);
        for (auto& entry : channels_) entry.second.listening = false;
        ++failures_;
        changed_.notify_all();
        if (changed_.wait_for(lock, LISTEN_RETRY, [&]() REQUIRES(mutex_) { return stop_; })) return;
      }
    }
  }

  const Connect connect_;
  omblen::Mutex mutex_;
  omblen::CondVar changed_;
  std::map<std::string, Channel, std::less<>> channels_ GUARDED_BY(mutex_);
  std::uint64_t failures_ GUARDED_BY(mutex_) = 0;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started under mutex_, joined by the destructor
};

}  // namespace

struct Engine::Pool {
  const driver::Driver* driver = nullptr;
  std::string url;
  ConnectionParams params;
  driver::LocalSettings settings;
  bool url_connect_timeout = false;

  mutable omblen::Mutex mutex;
  omblen::CondVar changed;  // a connection came back or was closed
  Options options GUARDED_BY(mutex);
  std::deque<PooledConnection> idle GUARDED_BY(mutex);  // oldest return first
  std::size_t held GUARDED_BY(mutex) = 0;               // open or being opened
  std::uint64_t opened GUARDED_BY(mutex) = 0;

  Options current() const {
    omblen::MutexLock lock(mutex);
    return options;
  }

  // A pool with a size keeps every connection it may open: closing one that
  // comes back only makes the next busy moment open it again.
  static std::size_t idle_limit(const Options& o) { return std::max(POOL_IDLE_LIMIT, o.pool_size); }

  bool too_old(const PooledConnection& c, const Options& o) const {
    return SteadyClock::now() - c.created >= o.recycle;
  }

  static bool alive(PooledConnection& c, SteadyClock::time_point deadline) noexcept {
    try {
      if (!c.conn->is_open() || !c.conn->socket_quiet()) return false;
      // A quiet socket shows what a restart or a reset did; only a connection
      // idle for long may have lost its peer without a word.
      const auto now = SteadyClock::now();
      if (now - c.returned < POOL_PROBE_IDLE) return true;
      c.conn->set_call_timeout(std::max(std::chrono::milliseconds(1),
                                        std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
      c.conn->exec_plain("SELECT 1");
      return true;
    } catch (...) {
      return false;
    }
  }

  void release_slot() noexcept {
    omblen::MutexLock lock(mutex);
    --held;
    changed.notify_all();
  }

  void discard(PooledConnection c) noexcept {
    c.conn.reset();
    release_slot();
  }

  PooledConnection open(SteadyClock::time_point deadline) {
    ConnectionParams p = params;
    if (!url_connect_timeout) {
      // libpq counts whole seconds and takes less than 2 as 2.
      const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - SteadyClock::now());
      p.emplace_back("connect_timeout", std::to_string(std::max<std::int64_t>(2, left.count())));
    }
    PooledConnection c;
    c.conn = driver->connect(p, settings);
    c.created = c.returned = SteadyClock::now();
    omblen::MutexLock lock(mutex);
    ++opened;
    return c;
  }

  [[noreturn]] void no_connection(const Options& o) {
    throw OperationalError(fmt::format("No connection to {} within the connect timeout ({})",
                                       mask_password(url), seconds_text(o.connect_timeout)));
  }

  // An idle connection that is young enough and alive, else a new one, within
  // `deadline`; a full pool or a full server is waited for until then.
  PooledConnection checkout(const Options& o, SteadyClock::time_point deadline) {
    for (;;) {
      std::optional<PooledConnection> c;
      {
        omblen::MutexLock lock(mutex);
        const auto room = [&]() REQUIRES(mutex) {
          return !idle.empty() || options.pool_size == 0 || held < options.pool_size;
        };
        if (!room() && !changed.wait_for(lock, deadline - SteadyClock::now(), room)) no_connection(o);
        if (!idle.empty()) {
          c.emplace(std::move(idle.front()));
          idle.pop_front();
        } else {
          ++held;
        }
      }
      if (c) {
        if (!too_old(*c, o) && alive(*c, deadline)) return std::move(*c);
        logger().debug("Replacing a dead connection to {}", mask_password(url));
        discard(std::move(*c));
        continue;
      }
      try {
        return open(deadline);
      } catch (const DatabaseError& e) {
        release_slot();
        if (!server_full(e)) throw;
        omblen::MutexLock lock(mutex);
        // The server is full: one of this process's own connections coming
        // back is the one that is sure to be had.
        if (held == 0 || !changed.wait_for(lock, deadline - SteadyClock::now(),
                                           [&]() REQUIRES(mutex) { return !idle.empty() || held == 0; }))
          throw;
      } catch (...) {
        release_slot();
        throw;
      }
    }
  }

  PooledConnection checkout() {
    const Options o = current();
    PooledConnection c = checkout(o, SteadyClock::now() + o.connect_timeout);
    c.conn->set_call_timeout(o.statement_timeout);
    return c;
  }

  void checkin(PooledConnection c) noexcept {
    if (too_old(c, current()) || !c.conn->is_open()) return discard(std::move(c));
    c.returned = SteadyClock::now();
    std::unique_ptr<driver::Connection> extra;
    omblen::MutexLock lock(mutex);
    if (idle.size() < idle_limit(options)) {
      idle.push_back(std::move(c));
    } else {
      extra = std::move(c.conn);
      --held;
    }
    changed.notify_all();
  }

  // A connection of its own for LISTEN: not counted against the pool size,
  // which bounds the connections that do work.
  std::unique_ptr<driver::Connection> open_listening() {
    const Options o = current();
    PooledConnection c = open(SteadyClock::now() + o.connect_timeout);
    c.conn->set_call_timeout(o.statement_timeout);
    return std::move(c.conn);
  }

  Listener listener{[this] { return open_listening(); }};  // last: its thread ends first
};

Engine::Engine(std::string url, Options options) : pool_(std::make_unique<Pool>()) {
  pool_->driver = &driver::process_driver();
  ConnectionParams params = parse_database_url(url);
  // Timestamps are read back in this style.
  pool_->settings.emplace_back("DateStyle", "ISO, MDY");
  for (auto& [k, v] : params) {
    if (k == "options") {
      if (std::optional<driver::LocalSettings> s = local_settings(v)) {
        for (auto& setting : *s) pool_->settings.push_back(std::move(setting));
        continue;
      }
    }
    pool_->params.emplace_back(std::move(k), std::move(v));
  }
  ConnectionParams& p = pool_->params;
  if (!has_param(p, "client_encoding")) p.emplace_back("client_encoding", "UTF8");
  pool_->url_connect_timeout = has_param(p, "connect_timeout");
  // A peer that vanished (a cut cable, a host gone) is noticed by the kernel.
  for (const auto& [k, v] : {std::pair<const char*, const char*>{"keepalives", "1"},
                             {"keepalives_idle", "30"},
                             {"keepalives_interval", "10"},
                             {"keepalives_count", "3"},
                             {"tcp_user_timeout", "30000"}})
    if (!has_param(p, k)) p.emplace_back(k, v);
  for (const auto& [k, v] : p)
    if (k == "host" && v.find(',') != std::string::npos && !has_param(p, "target_session_attrs")) {
      p.emplace_back("target_session_attrs", "read-write");
      break;
    }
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

Engine::Options Engine::options() const { return pool_->current(); }

void Engine::set_options(const Options& options) {
  omblen::MutexLock lock(pool_->mutex);
  pool_->options = options;
  pool_->changed.notify_all();
}

bool Engine::reachable(std::chrono::milliseconds bound) noexcept {
  try {
    const Options o = pool_->current();
    const auto deadline = SteadyClock::now() + bound;
    PooledConnection c = pool_->checkout(o, deadline);
    c.conn->set_call_timeout(
        std::max(std::chrono::milliseconds(1),
                 std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now())));
    try {
      c.conn->exec_plain("SELECT 1");
    } catch (...) {
      pool_->discard(std::move(c));
      return false;
    }
    pool_->checkin(std::move(c));
    return true;
  } catch (...) {
    return false;
  }
}

std::uint64_t Engine::listen(const std::string& channel, std::chrono::milliseconds bound) {
  return pool_->listener.listen(channel, bound);
}

std::uint64_t Engine::wait_notification(const std::string& channel, std::uint64_t seen,
                                        std::chrono::milliseconds timeout) {
  return pool_->listener.wait(channel, seen, timeout);
}

struct Session::Impl {
  Engine::Pool* pool = nullptr;
  std::optional<PooledConnection> conn;  // holds the transaction, if one is open
  bool invalid = false;
  // Set by commit_with_next_statement: the channel to notify (empty: none).
  std::optional<std::string> commit_next;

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
  std::optional<std::string> then_commit = std::exchange(impl_->commit_next, std::nullopt);
  for (const SqlValue& p : params)
    if (p && p->find('\0') != std::string::npos)
      throw DataError("invalid byte sequence for encoding \"UTF8\": 0x00", "22021");
  impl_->connect();
  driver::Connection& c = *impl_->conn->conn;
  if (then_commit && !then_commit->empty()) *then_commit = "NOTIFY " + c.quote_name(*then_commit);
  return c.exec(sql, params, then_commit ? &*then_commit : nullptr);
}

void Session::commit_with_next_statement(std::string_view notify_channel) {
  impl_->commit_next = std::string(notify_channel);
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

void Session::commit_and_notify(std::string_view channel) {
  if (!impl_ || !impl_->in_transaction()) return;
  driver::Connection& c = *impl_->conn->conn;
  c.commit("NOTIFY " + c.quote_name(channel));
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
  if (impl_->conn) impl_->pool->discard(std::move(*impl_->conn));
  impl_->conn.reset();
}

void Session::close() noexcept {
  if (!impl_) return;
  impl_->commit_next.reset();
  rollback();
  if (impl_->conn) {
    if (impl_->invalid)
      impl_->pool->discard(std::move(*impl_->conn));
    else
      impl_->pool->checkin(std::move(*impl_->conn));
  }
  impl_->conn.reset();
  impl_->invalid = false;
}

int Session::backend_pid() {
  impl_->connect();
  return impl_->conn->conn->backend_pid();
}

}  // namespace velder::datasource
