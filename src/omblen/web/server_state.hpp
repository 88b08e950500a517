// Internal to omblen_web (not installed): the state of an HttpServer that its
// sessions share with it, and what the server keeps of each connection.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "omblen/mutex.hpp"
#include "omblen/web/memory_trim.hpp"
#include "omblen/web/server.hpp"
#include "omblen/web/server_handler_pool.hpp"
#include "omblen/web/server_net.hpp"

namespace omblen::web::detail {

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection if no request is being handled (called at stop).
  virtual void close_if_idle() = 0;
  // Closes the connection whatever it is doing (to make room for another).
  virtual void abort() = 0;

  // The connection's place among those that have not finished their
  // handshake (in the order accepted); 0 once it has.
  std::uint64_t accepted_as = 0;
  // The key its client is counted under (empty: none); with accepted_as,
  // the server's to change under its sessions lock.
  std::string client;
  // Since when (steady clock ticks) the connection has waited for a request
  // or for the rest of a request's header; 0 while none is awaited. Written
  // by its loop without a lock, read when a connection must make room.
  std::atomic<std::int64_t> idle_since{0};
};

// One event loop per request thread: a connection stays on the loop it was
// given at accept until it closes, so its handlers never meet another
// thread's and no lock or wake-up is shared between connections.
struct Worker {
  explicit Worker(std::size_t i) : index(i) {}
  // Its handler queue's number (HandlerPool::submit).
  const std::size_t index;
  std::atomic<unsigned> sessions{0};
  // Destroyed at the end of run(), and with it every handler still queued:
  // those hold the connections, which hold the server's state.
  std::optional<net::io_context> ioc{std::in_place, 1};
  std::optional<net::executor_work_guard<Executor>> guard{ioc->get_executor()};
};

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerOptions options;
  std::shared_ptr<const Router> router;
  // The control loop, run by the thread that calls run(): accepting, signals,
  // the restart trigger and the drain. It never runs a request handler, so a
  // handler that takes long never holds up new connections.
  net::io_context ioc{1};
  std::vector<std::unique_ptr<Worker>> workers;
  HandlerPool handlers;
  // One per slow route of the router, started by run().
  std::vector<std::unique_ptr<SlowShare>> slow_shares;
  std::size_t next_worker = 0;
  tcp::acceptor acceptor{ioc};
  net::signal_set signals{ioc};
  net::steady_timer trigger_timer{ioc};
  net::steady_timer drain_timer{ioc};
  std::atomic<bool> stopping{false};
  std::atomic<StopReason> reason{StopReason::Requested};
  std::optional<std::int64_t> trigger_mtime;  // nanoseconds; absent when the file did not exist
  bool trigger_read = false;                  // trigger_mtime holds the reading taken at listen()

  omblen::Mutex sessions_mutex;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions GUARDED_BY(sessions_mutex);
  // Connections without a finished handshake by the order of their accept:
  // at the connection limit the one that has waited longest makes room.
  std::map<std::uint64_t, std::weak_ptr<SessionBase>> unready GUARDED_BY(sessions_mutex);
  std::uint64_t accepted GUARDED_BY(sessions_mutex) = 0;
  // Open connections by SessionBase::client.
  std::unordered_map<std::string, std::size_t> clients GUARDED_BY(sessions_mutex);
  // Connections closed over their certificate's share since the last line
  // that said so, and when that was.
  unsigned long over_share GUARDED_BY(sessions_mutex) = 0;
  Clock::time_point last_share_line GUARDED_BY(sessions_mutex){};

  std::size_t max_connections;
  std::size_t max_per_client;
  // The context of new connections (set_tls swaps it).
  omblen::Mutex tls_mutex;
  std::shared_ptr<TlsContext> tls GUARDED_BY(tls_mutex);
  // Control loop only.
  int reserve_fd = -1;  // given up to accept (and close) a connection when out of descriptors
  net::steady_timer housekeeping{ioc};
  std::size_t peak_connections = 0;  // since memory was last given back
  // A second with a quarter of a core's CPU time is busy; one with a
  // twentieth after it is the end of the busy stretch.
  TrimAfterBusy trim_after_busy{std::chrono::milliseconds(250), std::chrono::milliseconds(50)};
  Clock::time_point last_limit_line{};
  unsigned long evicted = 0, idle_closed = 0, refused = 0;
  Clock::time_point last_accept_line{};
  unsigned long accept_failures = 0;
  bool reloading = false, reload_again = false;
  std::thread reload_thread;  // joined at the end of run()

  // How long a connection's timer waits at most: the shortest of the limits
  // that every connection goes through.
  std::chrono::milliseconds check_every;

  ServerState(ServerOptions o, std::shared_ptr<const Router> r);
  ~ServerState();

  // The loop for the next connection: the one with the fewest connections,
  // starting the search after the last choice.
  Worker& pick_worker() {
    const std::size_t n = workers.size();
    Worker* best = nullptr;
    for (std::size_t k = 0; k < n; ++k) {
      Worker* w = workers[(next_worker + k) % n].get();
      if (!best ||
          w->sessions.load(std::memory_order_relaxed) < best->sessions.load(std::memory_order_relaxed))
        best = w;
    }
    next_worker = (next_worker + 1) % n;
    return *best;
  }

  void release_workers() {
    for (auto& w : workers) w->guard.reset();
  }
  void stop_all() {
    ioc.stop();
    for (auto& w : workers)
      if (w->ioc) w->ioc->stop();
  }

  // Counts the connection under `client` (its address).
  void add_session(SessionBase* s, std::weak_ptr<SessionBase> w, std::string client) {
    omblen::MutexLock g(sessions_mutex);
    s->accepted_as = ++accepted;
    unready.emplace(s->accepted_as, w);
    sessions.emplace(s, std::move(w));
    if (!client.empty()) ++clients[client];
    s->client = std::move(client);
  }
  void uncount_client(SessionBase* s) REQUIRES(sessions_mutex) {
    if (s->client.empty()) return;
    if (auto it = clients.find(s->client); it != clients.end() && --it->second == 0) clients.erase(it);
    s->client.clear();
  }
  // The connection has finished its handshake (or, without TLS, sent
  // bytes). With an `identity` (its certificate's) it is counted under that
  // from now on; false when that identity holds its share already, and the
  // connection must close.
  bool session_ready(SessionBase* s, std::string identity = {});
  // Logs, once a second at most, that a client (named by `who`) had a
  // connection closed over its share.
  void note_over_share(const std::string& who);
  void remove_session(SessionBase* s) {
    omblen::MutexLock g(sessions_mutex);
    if (s->accepted_as) unready.erase(s->accepted_as);
    uncount_client(s);
    sessions.erase(s);
    // The drain timer is the last work keeping run() alive once stopping.
    if (sessions.empty() && stopping.load()) net::post(ioc, [this] { drain_timer.cancel(); });
  }

  void do_accept();
  void on_accept(Worker& worker, beast::error_code ec, Socket socket);
  bool make_room(const std::string& client);
  enum class Limited { Evicted, IdleClosed, Refused };
  void note_limit(Limited what);
  void on_accept_error(beast::error_code ec);
  void keep_house();
  void begin_stop(StopReason why);
  void wait_signal();
  void reload();
  std::shared_ptr<TlsContext> current_tls() {
    omblen::MutexLock g(tls_mutex);
    return tls;
  }
  void watch_trigger();
  static std::optional<std::int64_t> read_mtime(const std::string& path);
};

}  // namespace omblen::web::detail
