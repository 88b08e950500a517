#include "tarvo/executor/server/metrics.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <limits>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/executor/settings_table.hpp"

#ifndef TARVO_VERSION
#define TARVO_VERSION "0.0.0"
#endif

namespace tarvo::executor::server {

namespace {

namespace web = omblen::web;

// Seconds; from a quick GET of a record to a slow disk or child process.
const std::vector<double> DURATION_BOUNDS{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                          0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// The order must follow the enumerators' numeric values from 0: on_handshake uses the value itself
// as the index into the counters built from this list.
constexpr std::array<web::HandshakeResult, 7> HANDSHAKE_RESULTS{
    web::HandshakeResult::Ok,      web::HandshakeResult::NoCertificate,   web::HandshakeResult::UnknownCa,
    web::HandshakeResult::Expired, web::HandshakeResult::ProtocolVersion, web::HandshakeResult::Timeout,
    web::HandshakeResult::Other};

// "unknown CA" -> "unknown_ca": label values in the style of metric names.
std::string label_word(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (c == ' ')
      c = '_';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

constexpr std::size_t N_METHODS = DaemonMetrics::METHODS.size() + 1;
// The listed statuses, then one cell per class 1xx..5xx, then anything else.
constexpr std::size_t N_STATUS = DaemonMetrics::STATUSES.size() + 6;

// Must mirror status_index: with 30 listed statuses, cell 30 is "1xx", cell 34 is "5xx" and cell
// 35 is "other".
std::string status_label(std::size_t i) {
  if (i < DaemonMetrics::STATUSES.size()) return std::to_string(DaemonMetrics::STATUSES[i]);
  i -= DaemonMetrics::STATUSES.size();
  return i < 5 ? fmt::format("{}xx", i + 1) : "other";
}

omblen::log::Logger& logger() { return omblen::log::get_logger("tarvo.executor.server.metrics"); }

// Whether a numeric address reaches this host only (the wildcard does not).
bool on_loopback(const std::string& address) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  ip::address a = ip::make_address(address, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a.is_loopback();
}

}  // namespace

DaemonMetrics::DaemonMetrics(const IntakeCounters& intake) {
  const auto count = [](const web::Counter& c) { return [&c] { return static_cast<double>(c.value()); }; };
  constexpr const char* FAILURES = "Jobs refused because the store or the work queue failed.";
  registry_.counter_callback("tarvo_executor_jobs_accepted_total", "Jobs taken in (POST /jobs answered 201).",
                             {}, count(intake.accepted));
  registry_.counter_callback("tarvo_executor_intake_failures_total", FAILURES, {{"kind", "store"}},
                             count(intake.store_failures));
  registry_.counter_callback("tarvo_executor_intake_failures_total", FAILURES, {{"kind", "queue"}},
                             count(intake.queue_failures));
  registry_.gauge_callback("tarvo_executor_work_queue_depth",
                           "Entries in the work queue as last counted (at start or by GET /status) plus the "
                           "jobs queued since; the worker service takes entries out unseen.",
                           {}, [&intake] { return static_cast<double>(intake.queue_depth.value()); });
  for (web::HandshakeResult r : HANDSHAKE_RESULTS)
    handshakes_.push_back(&registry_.counter("tarvo_executor_tls_handshakes_total",
                                             "TLS handshakes by result.",
                                             {{"result", label_word(web::to_string(r))}}));
  registry_.gauge_callback("tarvo_executor_open_connections", "Connections open on the API port.", {},
                           [this] {
                             const web::HttpServer* s = server_.load();
                             return s ? static_cast<double>(s->open_connections()) : 0.0;
                           });
  registry_.gauge_callback("tarvo_executor_build_info", "The daemon's version.", {{"version", TARVO_VERSION}},
                           [] { return 1.0; });
  web::register_process_metrics(registry_);
}

void DaemonMetrics::count_routes(const std::vector<std::string>& routes) {
  // routes_ is never empty after a first call, even one without templates, because the "" entry is
  // appended below.
  if (!routes_.empty()) throw omblen::ValueError("The routes are counted already");
  routes_ = routes;
  routes_.emplace_back();
  // Two templates make 3 routes with the "" one, so 3 * 8 * 36 = 864 counters. The nesting of the
  // loops below fixes the layout that on_exchange computes its index from.
  requests_.reserve(routes_.size() * N_METHODS * N_STATUS);
  for (const std::string& route : routes_)
    for (std::size_t m = 0; m < N_METHODS; ++m)
      for (std::size_t s = 0; s < N_STATUS; ++s)
        requests_.push_back(
            &registry_.counter("tarvo_executor_http_requests_total",
                               "Answered requests by route template (empty: no route), method and status.",
                               {{"route", route},
                                {"method", m < METHODS.size() ? METHODS[m] : "other"},
                                {"status", status_label(s)}},
                               true));
  for (const std::string& route : routes_)
    durations_.push_back(
        &registry_.histogram("tarvo_executor_http_request_duration_seconds",
                             "Time from a request's first byte until its answer was written.",
                             DURATION_BOUNDS, {{"route", route}}, true));
}

// The search leaves out the last entry, "", which is the answer for whatever matches no template.
// Needs routes_ filled, which on_exchange checks through durations_.
std::size_t DaemonMetrics::route_index(const std::string& route) const noexcept {
  for (std::size_t i = 0; i + 1 < routes_.size(); ++i)
    if (routes_[i] == route) return i;
  return routes_.size() - 1;
}

std::size_t DaemonMetrics::method_index(const std::string& method) noexcept {
  for (std::size_t i = 0; i < METHODS.size(); ++i)
    if (method == METHODS[i]) return i;
  return METHODS.size();
}

std::size_t DaemonMetrics::status_index(int status) noexcept {
  for (std::size_t i = 0; i < STATUSES.size(); ++i)
    if (STATUSES[i] == status) return i;
  // 418 is not listed and lands in cell 30 + 3 = 33, "4xx"; 404 is listed and keeps its own cell,
  // 11.
  if (status >= 100 && status < 600) return STATUSES.size() + static_cast<std::size_t>(status / 100 - 1);
  return STATUSES.size() + 5;
}

void DaemonMetrics::on_exchange(const web::Exchange& exchange) noexcept {
  // count_routes fills durations_ last, so an entry here means the request counters are there too.
  if (durations_.empty()) return;
  const std::size_t r = route_index(exchange.route);
  // Route 1, GET (0) and 404 (11) give (1 * 8 + 0) * 36 + 11 = 299.
  requests_[(r * N_METHODS + method_index(exchange.method)) * N_STATUS + status_index(exchange.status)]
      ->inc();
  durations_[r]->observe(std::chrono::duration<double>(exchange.duration).count());
}

void DaemonMetrics::on_handshake(const web::Handshake& handshake) noexcept {
  const auto i = static_cast<std::size_t>(handshake.result);
  if (i < handshakes_.size()) handshakes_[i]->inc();
}

MetricsListener::MetricsListener(const std::string& host, std::uint16_t port, const DaemonMetrics& metrics,
                                 Probe ready)
    : probe_(std::move(ready)) {
  ready_ = !probe_;
  auto router = std::make_shared<web::Router>();
  router->add_route("GET", "/metrics", [&metrics](web::Request&, web::Response& resp) {
    resp.status = 200;
    resp.content_type = web::METRICS_CONTENT_TYPE;
    resp.body = metrics.text();
  });
  router->add_route("GET", "/healthz", [&metrics](web::Request&, web::Response& resp) {
    const web::HttpServer* s = metrics.watched();
    const bool serving = s && !s->stopping();
    resp.status = serving ? 200 : 503;
    resp.content_type = "text/plain; charset=utf-8";
    resp.body = serving ? "serving\n" : "stopping\n";
  });
  router->add_route("GET", "/readyz", [&metrics, this](web::Request&, web::Response& resp) {
    const web::HttpServer* s = metrics.watched();
    const bool serving = s && !s->stopping();
    const bool ready = serving && ready_.load();
    resp.status = ready ? 200 : 503;
    resp.content_type = "text/plain; charset=utf-8";
    resp.body = ready ? "ready\n" : serving ? "backend unreachable\n" : "stopping\n";
  });
  web::ServerOptions o;
  o.host = host;
  o.port = port;
  o.threads = 1;
  o.handler_threads = 1;
  // A scrape reads atomics and a few /proc files: no reason to hand it to
  // another thread and back.
  o.handlers_on_loop = true;
  o.tls = nullptr;
  // At the limit the connection that has waited longest for a request
  // makes room, so idle or dribbling scrapers never lock out a health check.
  // Every scraper comes from loopback: no share per address.
  o.max_connections = 16;
  o.max_connections_per_client = web::NO_CLIENT_LIMIT;
  o.handshake_timeout = std::chrono::seconds(5);
  // A scrape's request is one short header.
  o.request_timeout = std::chrono::seconds(2);
  o.idle_timeout = std::chrono::seconds(15);
  o.drain_timeout = std::chrono::seconds(2);
  o.handle_signals = false;
  server_ = std::make_unique<web::HttpServer>(std::move(o), std::move(router));
  server_->listen();
  if (!on_loopback(server_->address()))
    logger().warning(
        "The metrics listener on {} ({}) is not on loopback: it has no TLS and no authentication, so "
        "whoever reaches that address reads the metrics",
        host, server_->address());
}

MetricsListener::~MetricsListener() { stop(); }

void MetricsListener::start() {
  if (probe_)
    probe_thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(probe_mutex_);
      while (!probe_stop_) {
        lock.unlock();
        bool ok = false;
        try {
          ok = probe_();
        } catch (const std::exception& e) {
          logger().warning("Readiness probe failed: {}", e.what());
        }
        if (ok != ready_.exchange(ok)) {
          if (ok)
            logger().info("Ready: the backends answer");
          else
            logger().warning("Not ready: a backend cannot be reached");
        }
        lock.lock();
        probe_wake_.wait_for(lock, std::chrono::seconds(1), [this] { return probe_stop_; });
      }
    });
  thread_ = std::thread([this] {
    try {
      server_->run();
    } catch (const std::exception& e) {
      logger().error("Metrics listener stopped: {}", e.what());
    }
  });
}

void MetricsListener::stop() {
  if (probe_thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(probe_mutex_);
      probe_stop_ = true;
    }
    probe_wake_.notify_all();
    probe_thread_.join();
  }
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::optional<MetricsAddress> metrics_address(const omblen::Config& config) {
  const std::string host = read_text(config, "server.metrics_host").value_or("");
  // A zero in the file asks for a port the system picks; elsewhere a zero
  // counts as unset, which means no listener.
  if (const std::optional<std::int64_t> file = port_setting(config, "server.metrics_port");
      file && *file == 0)
    return MetricsAddress{host, 0};
  const std::int64_t port = read_int(config, "server.metrics_port");
  if (port == 0) return std::nullopt;
  return MetricsAddress{host, static_cast<std::uint16_t>(port)};
}

}  // namespace tarvo::executor::server
