// The server: accepting within the connection limits (making room at them),
// signals, the restart trigger, the drain and the reload.
#include "omblen/web/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/mutex.hpp"
#include "omblen/web/server_handler_pool.hpp"
#include "omblen/web/server_platform.hpp"
#include "omblen/web/server_session.hpp"
#include "omblen/web/server_state.hpp"

namespace omblen::web {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {
log::Logger& logger() { return log::get_logger("omblen.web.server"); }

// Connections that must have closed since the most connections were open
// before memory is given back to the system.
constexpr std::size_t kTrimAfter = 256;

// Connections closed to make room that may still hold their descriptors
// before accepting waits for them (well within DESCRIPTOR_RESERVE).
constexpr std::size_t kClosingSlack = 32;

// The reload's log lines name the signal, which is only SIGHUP's number where
// there is one: a reload by HttpServer::reload() alone reads as signal 1 too.
int reload_name() {
  const int sig = detail::platform::reload_signal();
  return sig ? sig : 1;
}

std::size_t default_max_connections() {
  const std::optional<std::size_t> limit = detail::platform::descriptor_limit();
  if (!limit) return 1024 - DESCRIPTOR_RESERVE;
  const std::size_t soft = *limit == std::numeric_limits<std::size_t>::max() ? std::size_t{1} << 20 : *limit;
  if (soft > 2 * DESCRIPTOR_RESERVE) return soft - DESCRIPTOR_RESERVE;
  return std::max<std::size_t>(1, soft / 2);
}
}  // namespace

detail::ServerState::ServerState(ServerOptions o, std::shared_ptr<const Router> r)
    : options(std::move(o)),
      router(std::move(r)),
      max_connections(options.max_connections ? options.max_connections : default_max_connections()),
      max_per_client(options.max_connections_per_client
                         ? options.max_connections_per_client
                         : std::clamp<std::size_t>(max_connections / 4, 1, DEFAULT_CONNECTIONS_PER_CLIENT)),
      tls(options.tls),
      check_every(
          std::max(std::chrono::milliseconds(1),
                   std::min({options.handshake_timeout, options.request_timeout, options.idle_timeout}))) {
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i)
    workers.push_back(std::make_unique<Worker>(workers.size()));
  reserve_fd = detail::platform::open_reserve();
}

detail::ServerState::~ServerState() {
  if (reload_thread.joinable()) reload_thread.join();  // run() ended by an exception
  detail::platform::close_reserve(reserve_fd);
}

void detail::ServerState::do_accept() {
  Worker& worker = pick_worker();
  acceptor.async_accept(worker.ioc->get_executor(),
                        [self = this, &worker](beast::error_code ec, Socket socket) {
                          self->on_accept(worker, ec, std::move(socket));
                        });
}

void detail::ServerState::on_accept(Worker& worker, beast::error_code ec, Socket socket) {
  if (stopping.load() || !acceptor.is_open()) return;
  if (ec) return on_accept_error(ec);
  std::string client = max_per_client == NO_CLIENT_LIMIT ? std::string() : address_key(socket);
  if (!make_room(client)) {
    note_limit(Limited::Refused);
    return do_accept();  // the new connection closes here
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  start_session(std::move(socket), current_tls(), shared_from_this(), worker, std::move(client));
  std::size_t open;
  {
    omblen::MutexLock g(sessions_mutex);
    open = sessions.size();
  }
  if (open < max_connections + kClosingSlack) return do_accept();
  // The connections closed to make room have not closed yet (their loops are
  // slow to get to it): wait a moment rather than run out of descriptors.
  auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(2));
  timer->async_wait([self = this, timer](beast::error_code) { self->do_accept(); });
}

// True when there is room for one more connection from `client`, if need be
// by closing another: over the client's share, its own that has waited
// longest for its handshake; at the connection limit, the one that has
// waited longest for its handshake, else the one that has waited longest for
// a request.
bool detail::ServerState::make_room(const std::string& client) {
  std::shared_ptr<SessionBase> victim;
  Limited what = Limited::Evicted;
  {
    omblen::MutexLock g(sessions_mutex);
    peak_connections = std::max(peak_connections, sessions.size() + 1);
    const auto counted = client.empty() ? clients.end() : clients.find(client);
    if (counted != clients.end() && counted->second >= max_per_client) {
      for (auto it = unready.begin(); !victim && it != unready.end();) {
        std::shared_ptr<SessionBase> s = it->second.lock();
        if (!s || s->client != client) {
          ++it;
          continue;
        }
        s->accepted_as = 0;
        it = unready.erase(it);
        victim = std::move(s);
      }
      if (!victim) return false;
    } else {
      if (sessions.size() < max_connections) return true;
      while (!victim && !unready.empty()) {
        victim = unready.begin()->second.lock();
        if (victim) victim->accepted_as = 0;
        unready.erase(unready.begin());
      }
      if (!victim) {
        // Every connection has finished its handshake: the longest without
        // a request goes. A scan, but only at the limit, and cheaper than
        // the handshake that the newcomer costs.
        SessionBase* longest = nullptr;
        std::int64_t since = std::numeric_limits<std::int64_t>::max();
        for (const auto& [s, weak] : sessions) {
          const std::int64_t t = s->idle_since.load(std::memory_order_relaxed);
          if (t != 0 && t < since && s->accepted_as == 0) {
            since = t;
            longest = s;
          }
        }
        if (longest) {
          longest->idle_since.store(0, std::memory_order_relaxed);  // not chosen twice
          victim = sessions[longest].lock();
          what = Limited::IdleClosed;
        }
      }
    }
  }
  if (!victim) return false;
  victim->abort();
  note_limit(what);
  return true;  // (the last reference may go here, outside the lock)
}

bool detail::ServerState::session_ready(SessionBase* s, std::string identity) {
  omblen::MutexLock g(sessions_mutex);
  if (s->accepted_as) unready.erase(s->accepted_as);
  s->accepted_as = 0;
  if (identity.empty()) return true;
  uncount_client(s);
  std::size_t& n = clients[identity];
  if (n >= max_per_client) return false;  // (n is at least 1: the entry stays)
  ++n;
  s->client = std::move(identity);
  return true;
}

void detail::ServerState::note_over_share(const std::string& who) {
  unsigned long closed;
  {
    omblen::MutexLock g(sessions_mutex);
    ++over_share;
    const auto now = Clock::now();
    if (now - last_share_line < std::chrono::seconds(1)) return;
    last_share_line = now;
    closed = std::exchange(over_share, 0);
  }
  logger().warning(
      "Connection limit per client {} reached by {}: {} connections closed after their handshake",
      max_per_client, who.empty() ? "a client without a certificate name" : who, closed);
}

void detail::ServerState::note_limit(Limited what) {
  ++(what == Limited::Refused ? refused : what == Limited::Evicted ? evicted : idle_closed);
  const auto now = Clock::now();
  if (now - last_limit_line < std::chrono::seconds(1)) return;
  last_limit_line = now;
  logger().warning(
      "Connection limit {} reached: {} connections closed before their handshake finished, {} idle "
      "connections closed, {} refused",
      max_connections, evicted, idle_closed, refused);
  evicted = idle_closed = refused = 0;
}

void detail::ServerState::on_accept_error(beast::error_code ec) {
  if (ec == net::error::operation_aborted) return;
  const auto now = Clock::now();
  ++accept_failures;
  if (now - last_accept_line >= std::chrono::seconds(1)) {
    last_accept_line = now;
    logger().warning("accept failed: {} ({} times since the last such line)", ec.message(), accept_failures);
    accept_failures = 0;
  }
  if ((ec == net::error::no_descriptors || ec.value() == ENFILE) && reserve_fd >= 0) {
    // Out of descriptors: the waiting connection would make every accept
    // fail at once. Give up the reserve to take it, and close it.
    detail::platform::close_reserve(reserve_fd);
    const bool dropped = detail::platform::accept_and_close(
        static_cast<detail::platform::SocketHandle>(acceptor.native_handle()));
    reserve_fd = detail::platform::open_reserve();
    if (dropped) return do_accept();
    // Nothing was waiting: the kernel refuses an accept for want of a
    // descriptor before it looks for a connection. Wait for one to arrive.
    acceptor.async_wait(tcp::acceptor::wait_read, [self = this](beast::error_code e) {
      if (!e && !self->stopping.load()) self->do_accept();
    });
    return;
  }
  // Back off briefly rather than spin.
  auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(50));
  timer->async_wait([self = this, timer](beast::error_code) { self->do_accept(); });
}

// Once a second: memory that a burst of connections left free goes back to
// the system once the connections have gone, and so does what a busy period
// left free in the arenas of the loops and the pool once it ends.
void detail::ServerState::keep_house() {
  housekeeping.expires_after(std::chrono::seconds(1));
  housekeeping.async_wait([self = this](beast::error_code ec) {
    if (ec || self->stopping.load()) return;
    std::size_t open;
    {
      omblen::MutexLock g(self->sessions_mutex);
      open = self->sessions.size();
    }
    const bool quiet_after_busy = self->trim_after_busy.tick(process_cpu_time());
    if (self->peak_connections >= open + kTrimAfter || quiet_after_busy) {
      trim_heap();
      self->peak_connections = open;
    }
    self->keep_house();
  });
}

std::optional<std::int64_t> detail::ServerState::read_mtime(const std::string& path) {
  return detail::platform::modification_time(path);
}

void detail::ServerState::watch_trigger() {
  trigger_timer.expires_after(options.trigger_poll);
  trigger_timer.async_wait([self = this](beast::error_code ec) {
    if (ec || self->stopping.load()) return;
    std::optional<std::int64_t> now = read_mtime(*self->options.restart_trigger);
    if (now != self->trigger_mtime && now.has_value()) {
      logger().info("Restart trigger {} changed; restarting", *self->options.restart_trigger);
      self->begin_stop(StopReason::Restart);
      return;
    }
    self->trigger_mtime = now;
    self->watch_trigger();
  });
}

void detail::ServerState::begin_stop(StopReason why) {
  if (stopping.exchange(true)) return;
  reason.store(why);
  if (options.on_drain) {
    try {
      options.on_drain(why);
    } catch (const std::exception& e) {
      logger().error("The drain hook failed: {}", e.what());
    } catch (...) {
      logger().error("The drain hook failed");
    }
  }
  beast::error_code ec;
  acceptor.close(ec);
  signals.cancel(ec);
  trigger_timer.cancel();
  housekeeping.cancel();
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    omblen::MutexLock g(sessions_mutex);
    for (auto& [ptr, weak] : sessions)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->close_if_idle();
  // The loops end by themselves once their last connection has closed.
  release_workers();
  if (live.empty()) return;
  drain_timer.expires_after(options.drain_timeout);
  drain_timer.async_wait([self = this](beast::error_code e) {
    if (!e) {
      logger().warning("Requests still in flight after the drain timeout; stopping anyway");
      self->stop_all();
    }
  });
}

void detail::ServerState::wait_signal() {
  signals.async_wait([self = this](beast::error_code ec, int sig) {
    if (ec) return;
    if (sig == detail::platform::reload_signal()) {
      self->reload();
      return self->wait_signal();
    }
    logger().info("Received signal {}; finishing requests in flight", sig);
    self->begin_stop(StopReason::Signal);
  });
}

// Control loop only. The reload runs on a thread of its own: it reads files
// and may wait on a slow disk, which neither accepting nor a request should.
void detail::ServerState::reload() {
  if (stopping.load()) return;
  if (reloading) {
    logger().debug("Received signal {} during a reload; one more reload follows it", reload_name());
    reload_again = true;
    return;
  }
  logger().info("Received signal {}; reloading", reload_name());
  if (!options.on_reload) return;
  reloading = true;
  // A thread that is done posts its end just before it returns.
  if (reload_thread.joinable()) reload_thread.join();
  try {
    reload_thread = std::thread([self = this] {
      try {
        self->options.on_reload();
      } catch (const std::exception& e) {
        logger().error("Reload failed: {}", e.what());
      } catch (...) {
        logger().error("Reload failed");
      }
      net::post(self->ioc, [self] {
        self->reloading = false;
        if (std::exchange(self->reload_again, false)) self->reload();
      });
    });
  } catch (const std::system_error& e) {
    reloading = false;
    logger().error("Cannot reload: no thread for it: {}", e.what());
  }
}

HttpServer::HttpServer(ServerOptions options, std::shared_ptr<const Router> router)
    : impl_(std::make_shared<detail::ServerState>(std::move(options), std::move(router))) {}

HttpServer::~HttpServer() {
  beast::error_code ec;
  impl_->acceptor.close(ec);
  impl_->stop_all();
}

void HttpServer::listen() {
  beast::error_code ec;
  auto address = net::ip::make_address(impl_->options.host, ec);
  if (ec) {
    // A host name: resolve it.
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(impl_->options.host, std::to_string(impl_->options.port), ec);
    if (ec || results.empty())
      throw IOError(fmt::format("Cannot resolve listen address {}: {}", impl_->options.host, ec.message()));
    address = results.begin()->endpoint().address();
  }
  tcp::endpoint endpoint(address, impl_->options.port);
  auto& acc = impl_->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) acc.native_non_blocking(true, ec);
  if (ec)
    throw IOError(
        fmt::format("Cannot listen on {}:{}: {}", impl_->options.host, impl_->options.port, ec.message()),
        ec.value());
  detail::platform::no_inherit(static_cast<detail::platform::SocketHandle>(acc.native_handle()));
  // From now on a stop signal is caught (and kept until run() waits for it):
  // callers may announce the server as soon as it listens.
  if (impl_->options.handle_signals) {
    for (int sig : detail::platform::stop_signals()) impl_->signals.add(sig);
    if (const int sig = detail::platform::reload_signal()) impl_->signals.add(sig);
  }
  // Likewise the trigger's time: a change made as soon as the server is
  // announced is a change, not the starting point.
  if (impl_->options.restart_trigger) {
    impl_->trigger_mtime = detail::ServerState::read_mtime(*impl_->options.restart_trigger);
    impl_->trigger_read = true;
  }
}

std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string HttpServer::address() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

StopReason HttpServer::run() {
  detail::ServerState& impl = *impl_;
  if (!impl.acceptor.is_open()) listen();
  if (impl.options.handle_signals) impl.wait_signal();
  if (impl.options.restart_trigger) {
    if (!impl.trigger_read)
      impl.trigger_mtime = detail::ServerState::read_mtime(*impl.options.restart_trigger);
    impl.watch_trigger();
  }
  impl.do_accept();
  impl.keep_house();
  if (impl.stopping.load())
    net::post(impl.ioc, [self = &impl] {
      beast::error_code ec;
      self->acceptor.close(ec);
    });
  std::vector<std::thread> pool;
  pool.reserve(impl.workers.size());
  try {
    impl.handlers.start(impl.options.handler_threads
                            ? impl.options.handler_threads
                            : std::clamp(2 * static_cast<unsigned>(impl.workers.size()), 4u, 8u),
                        static_cast<unsigned>(impl.workers.size()));
    const unsigned slow_threads = std::max(1u, impl.options.slow_threads);
    for (std::size_t i = impl.slow_shares.size(); i < impl.router->slow_shares(); ++i) {
      impl.slow_shares.push_back(std::make_unique<detail::SlowShare>());
      impl.slow_shares.back()->bound = 2 * std::size_t{slow_threads};
      impl.slow_shares.back()->pool.start(slow_threads);
    }
    for (auto& w : impl.workers) pool.emplace_back([&loop = *w->ioc] { loop.run(); });
  } catch (const std::system_error& e) {
    // The system gave fewer threads than asked for: the ones it gave are
    // stopped and joined, so the error reaches the caller instead of ending
    // the process.
    impl.stop_all();
    for (auto& t : pool) t.join();
    impl.handlers.stop();
    for (auto& share : impl.slow_shares) share->pool.stop();
    throw RuntimeError(fmt::format("Cannot start the server's threads: {}", e.what()));
  }
  impl.ioc.run();
  if (impl.reload_thread.joinable()) impl.reload_thread.join();
  impl.release_workers();
  for (auto& t : pool) t.join();
  // Handlers still running finish (what they use goes when run() returns);
  // then the connections left behind by a drain timeout go with their loops.
  impl.handlers.stop();
  for (auto& share : impl.slow_shares) share->pool.stop();
  for (auto& w : impl.workers) {
    w->guard.reset();
    w->ioc.reset();
  }
  return impl.reason.load();
}

void HttpServer::stop(StopReason reason) {
  net::post(impl_->ioc, [self = impl_.get(), reason] { self->begin_stop(reason); });
}

void HttpServer::reload() {
  net::post(impl_->ioc, [self = impl_.get()] { self->reload(); });
}

void HttpServer::set_tls(std::shared_ptr<TlsContext> tls) {
  if (!tls) throw ValueError("set_tls needs a TLS context");
  omblen::MutexLock g(impl_->tls_mutex);
  if (!impl_->tls) throw ValueError("set_tls on a server without TLS");
  impl_->tls = std::move(tls);
}

bool HttpServer::stopping() const noexcept { return impl_->stopping.load(); }

std::size_t HttpServer::open_connections() const noexcept {
  std::size_t n = 0;
  for (const auto& w : impl_->workers) n += w->sessions.load(std::memory_order_relaxed);
  return n;
}

}  // namespace omblen::web
