// Engines: one pool of connections per database URL text, kept for the life of
// the process, and the sessions they make.
//
//   Engine& e = get_engine_for_settings("postgresql://db:5432/jobs?options=...");
//   Session s = e.session();          // or get_session_for_settings(url)
//   s.exec_params("SELECT ... WHERE guid = $1", guid);
//   s.commit();                       // closing rolls back what was not committed
//
// Pool rules: a connection is recycled (closed and replaced) once it is
// POOL_RECYCLE_TIME old; before an idle connection is handed out it must pass
// a liveness test (its socket polled without waiting, and a SELECT 1 when it
// sat idle for POOL_PROBE_IDLE or more), and one that does not is replaced
// without the caller noticing. At most POOL_IDLE_LIMIT idle connections, or
// the pool size when that is larger, are kept (a pool never closes a healthy
// connection it would open again at the next busy moment). With a pool size,
// at most that many connections are open at once; a
// session then waits for a free one, and a connection the server refuses
// ("too many clients", SQLSTATE 53300) while this pool holds others waits for
// one of them. Waiting, liveness tests and connecting together are bounded by
// the connect timeout (an OperationalError when it passes); each round trip of
// a session by the statement timeout, after which the query is cancelled and
// the connection closed (the server cannot be trusted to end a wait of its own
// when it is stopped or cut off).
//
// The URL is read by parse_database_url (database_url.hpp) and its keywords
// handed to libpq, with these changes: the "-c name=value" settings of its
// options keyword are applied to each transaction in the round trip that
// begins it (as SET LOCAL), not sent at connection start, so that a
// transaction pooler such as PgBouncer passes them; connect_timeout, TCP
// keepalives and tcp_user_timeout get defaults unless the URL gives them; and
// a URL naming several hosts connects with target_session_attrs=read-write
// unless it says otherwise, so that the pool follows a failover to the new
// primary. Each transaction is set to the ISO date style, in which the layer
// reads timestamps. URLs are shown only with the password masked.
//
// Without the relational toolkit in the build, or when the program's
// PostgreSQL driver module cannot be loaded (driver.hpp), constructing an
// engine (and so every use of the layer) throws omblen::RuntimeError
// DATABASE_STORAGE_UNAVAILABLE.
//
// Thread-safety: engines and the registry are shared by all threads of the
// process; each thread works on its own sessions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velder/datasource/database_url.hpp"
#include "velder/datasource/session.hpp"

namespace velder::datasource {

inline constexpr std::chrono::seconds POOL_RECYCLE_TIME{3600};
inline constexpr std::size_t POOL_IDLE_LIMIT = 5;
inline constexpr std::chrono::seconds POOL_PROBE_IDLE{30};
inline constexpr std::chrono::seconds DEFAULT_CONNECT_TIMEOUT{10};
inline constexpr std::chrono::seconds DEFAULT_STATEMENT_TIMEOUT{10};

inline constexpr const char* DATABASE_STORAGE_UNAVAILABLE =
    "Database storage engine was unable to load. Please install the SQL toolkit (libpqxx) to use it.";

// True when engines can be built: this build has the relational toolkit and,
// where the driver is a module, it loads (here, on the first call; the
// database backends ask just before they build their engine).
bool relational_layer_available() noexcept;

class Engine {
 public:
  struct Options {
    std::chrono::steady_clock::duration recycle = POOL_RECYCLE_TIME;
    // Bounds the wait for a connection: a free one, its liveness test and
    // connecting (libpq counts whole seconds, at least 2).
    std::chrono::milliseconds connect_timeout = DEFAULT_CONNECT_TIMEOUT;
    // Bounds each round trip of a session.
    std::chrono::milliseconds statement_timeout = DEFAULT_STATEMENT_TIMEOUT;
    // Connections open at once; 0: no limit.
    std::size_t pool_size = 0;
  };

  // Parses `url` (omblen::ValueError from parse_database_url); connects only
  // when a session first needs a connection. Most code uses the process's
  // engines from get_engine_for_settings instead of making its own.
  explicit Engine(std::string url, Options options);
  explicit Engine(std::string url) : Engine(std::move(url), Options{}) {}
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A new session on this engine; the caller closes it (or lets it go).
  Session session();

  // The URL with its password masked.
  std::string masked_url() const;

  // Idle connections in the pool, and connections opened so far.
  std::size_t idle_connections() const;
  std::uint64_t connections_opened() const;

  Options options() const;
  // Takes effect for the connections handed out from now on.
  void set_options(const Options& options);

  // Whether the database answers a round trip within `bound` (a connection
  // taken and tested, then returned). Never throws.
  bool reachable(std::chrono::milliseconds bound) noexcept;

  // Wake-ups by LISTEN/NOTIFY. The engine listens on one connection of its
  // own, outside the pool, which a thread of the engine opens on the first
  // call, reads, and opens again after an error (notifications sent in
  // between are lost, so a waiter still looks again now and then).
  //
  // listen: the number of notifications on `channel` seen so far; the first
  // call for a channel waits, at most `bound`, until its LISTEN is in place
  // (or the attempt failed). wait_notification: waits, at most `timeout`,
  // until that number passes `seen`, and returns it. Neither throws for a
  // database failure; omblen::ValueError names a channel that is not 1 to
  // 63 bytes long.
  std::uint64_t listen(const std::string& channel, std::chrono::milliseconds bound);
  std::uint64_t wait_notification(const std::string& channel, std::uint64_t seen,
                                  std::chrono::milliseconds timeout);

 private:
  friend class Session;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// Checks that `dburl` is a URL with a scheme and a host (omblen::ValueError
// "Failed to validate: %s, %s", the URL's password masked), then returns the
// process's engine for exactly that text, making it on first use. Two texts
// that name one database make two engines.
Engine& get_engine_for_settings(const std::string& dburl);

// Sets the options of the engine for exactly `dburl` (same check), which is
// made with them on first use or changed now. Two backends on one URL text
// share one engine: the last call counts.
void configure_engine(const std::string& dburl, const Engine::Options& options);

// The engines made so far and those configured (made now), for a readiness
// answer.
std::vector<Engine*> engines();

// A new session on `engine`.
inline Session get_session_for_engine(Engine& engine) { return engine.session(); }

// The URL check of get_engine_for_settings, then a new session on the URL's
// engine.
Session get_session_for_settings(const std::string& dburl);

}  // namespace velder::datasource
