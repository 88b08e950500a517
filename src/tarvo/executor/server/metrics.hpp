// The executor API's metrics and the loopback listener that serves them with
// the health check.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "omblen/config.hpp"
#include "omblen/web/metrics.hpp"
#include "omblen/web/server.hpp"

namespace tarvo::executor::server {

// What the job intake counts, whether or not a metrics listener serves it:
// relaxed atomics, cheaper than a test of whether anyone reads them. The
// queue depth is the work queue's length as last counted (at start, by GET
// /status) plus the jobs queued since, since the worker service takes
// entries out in a process of its own. Whoever makes Jobs owns it.
struct IntakeCounters {
  omblen::web::Counter accepted;
  omblen::web::Counter store_failures;
  omblen::web::Counter queue_failures;
  omblen::web::Gauge queue_depth;
};

// The daemon's metric set: every series the observers touch exists before the
// first request, so counting takes no lock.
// on_exchange and on_handshake suit ServerOptions' observers.
class DaemonMetrics {
 public:
  // Serves `intake`'s counts, which must outlive this.
  explicit DaemonMetrics(const IntakeCounters& intake);
  DaemonMetrics(const DaemonMetrics&) = delete;
  DaemonMetrics& operator=(const DaemonMetrics&) = delete;

  void on_exchange(const omblen::web::Exchange& exchange) noexcept;
  void on_handshake(const omblen::web::Handshake& handshake) noexcept;
  // The server whose connections are counted and whose state the health
  // check reports; it must outlive every scrape (null: none).
  void watch(const omblen::web::HttpServer* server) noexcept { server_.store(server); }
  const omblen::web::HttpServer* watched() const noexcept { return server_.load(); }

  // Makes the request series for the main router's path templates; once,
  // after the routes are added and before the server starts (requests are
  // not counted before).
  void count_routes(const std::vector<std::string>& routes);

  std::string text() const { return registry_.text(); }

  // Methods and statuses outside these lists count as "other" and as their
  // class ("5xx").
  static constexpr std::array<const char*, 7> METHODS{"GET",    "HEAD",  "POST",   "PUT",
                                                      "DELETE", "PATCH", "OPTIONS"};
  static constexpr std::array<int, 30> STATUSES{200, 201, 202, 204, 206, 301, 302, 304, 400, 401,
                                                403, 404, 405, 408, 409, 411, 413, 414, 415, 416,
                                                422, 429, 431, 500, 501, 502, 503, 504, 505, 507};

 private:
  std::size_t route_index(const std::string& route) const noexcept;
  static std::size_t method_index(const std::string& method) noexcept;
  static std::size_t status_index(int status) noexcept;

  omblen::web::Registry registry_;
  std::vector<std::string> routes_;  // the last one, "", stands for no route
  // [route][method][status], methods and statuses each with their "other"
  // cells after the listed ones.
  std::vector<omblen::web::Counter*> requests_;
  std::vector<omblen::web::Histogram*> durations_;  // by route
  std::vector<omblen::web::Counter*> handshakes_;   // by HandshakeResult
  std::atomic<const omblen::web::HttpServer*> server_{nullptr};
};

// The second listener: plain HTTP with small fixed limits, GET /metrics,
// GET /healthz and GET /readyz only. It answers /healthz 200 while the watched
// server serves and 503 once it drains or restarts. /readyz answers 200 while
// the server serves and the last readiness probe passed, 503 otherwise; the
// probe (the backends answering within a short bound) runs on a thread of its
// own about once a second, so a scrape never waits for a database.
class MetricsListener {
 public:
  using Probe = std::function<bool()>;
  // Binds host:port now; throws omblen::IOError when it cannot. No probe:
  // ready whenever serving.
  MetricsListener(const std::string& host, std::uint16_t port, const DaemonMetrics& metrics,
                  Probe ready = nullptr);
  ~MetricsListener();  // stop()
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  std::uint16_t port() const { return server_->port(); }
  // Serves on a thread of its own until stop().
  void start();
  void stop();

 private:
  std::unique_ptr<omblen::web::HttpServer> server_;
  std::thread thread_;
  Probe probe_;
  std::atomic<bool> ready_{false};
  std::mutex probe_mutex_;
  std::condition_variable probe_wake_;
  bool probe_stop_ = false;
  std::thread probe_thread_;
};

// server.metrics_host (127.0.0.1 by default) and server.metrics_port; no
// port: no listener. Throws omblen::ValueError for a port out of range.
struct MetricsAddress {
  std::string host;
  std::uint16_t port;
};
std::optional<MetricsAddress> metrics_address(const omblen::Config& config);

}  // namespace tarvo::executor::server
