#include "tarvo/executor/server/startup.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <thread>
#include <type_traits>

#include "omblen/errors.hpp"
#include "omblen/files.hpp"
#include "omblen/log/config.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/notify.hpp"
#include "omblen/web/json_body.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/executor/server/access_log.hpp"
#include "tarvo/executor/server/jobs.hpp"
#include "tarvo/executor/server/logs.hpp"
#include "tarvo/executor/server/platform_library.hpp"
#include "tarvo/executor/server/route.hpp"
#include "tarvo/executor/server/status.hpp"
#include "tarvo/executor/server/upgrade.hpp"
#include "tarvo/executor/settings_table.hpp"
#include "tarvo/log/init_logging.hpp"
#include "tarvo/log/log_context.hpp"
#include "tarvo/util/backend/registry.hpp"
#include "tarvo/util/factories.hpp"
#include "velder/datasource/engine.hpp"

namespace tarvo::executor::server {

namespace {

omblen::log::Logger& logger() { return omblen::log::get_logger("tarvo.executor.server"); }

// Both observers, `first` (when set) before `then`.
template <class Event>
std::function<void(const Event&)> chain(std::function<void(const Event&)> first,
                                        std::type_identity_t<std::function<void(const Event&)>> then) {
  if (!first) return then;
  return [first = std::move(first), then = std::move(then)](const Event& e) {
    first(e);
    then(e);
  };
}

}  // namespace

std::chrono::seconds idempotency_ttl(const omblen::Config& config) {
  // Ten years at most (the row's bound), so that now minus the ttl stays a time.
  return std::chrono::seconds(read_int(config, "server.idempotency_ttl"));
}

omblen::web::TlsSettings customer_tls_settings(const omblen::Config& config) {
  omblen::web::TlsSettings s;
  s.certificate = required(config, "server.ssl_certificate");
  s.private_key = required(config, "server.ssl_private_key");
  s.ca_certs = required(config, "server.ssl_ca_certs");
  s.crl = read_text(config, "server.ssl_crl").value_or("");
  s.tls12_floor = true;
  return s;
}

std::shared_ptr<omblen::web::TlsContext> setup_customer_ssl(const omblen::Config& config) {
  return omblen::web::ssl_context(customer_tls_settings(config));
}

std::optional<omblen::web::TlsSettings> internal_tls_settings(const omblen::Config& config) {
  std::optional<std::string> cert = config.get("server_cert");
  if (read_int(config, "server.https.port") == 0 || !cert) return std::nullopt;
  omblen::web::TlsSettings s;
  s.certificate = *cert;
  s.private_key = required(config, "server_key");
  s.ca_certs = required(config, "server_ca");
  s.tls12_floor = false;
  return s;
}

std::vector<ReloadStep> reload_steps(omblen::web::HttpServer& server,
                                     std::optional<omblen::web::TlsSettings> tls) {
  // The log files first, so that what the other steps log lands in the new files.
  std::vector<ReloadStep> steps{{"the log files", [] { omblen::log::reopen_log_files(); }}};
  if (tls)
    steps.push_back({"the TLS files",
                     [&server, tls = std::move(*tls)] { server.set_tls(omblen::web::ssl_context(tls)); }});
  return steps;
}

void reload(const std::vector<ReloadStep>& steps) noexcept {
  for (const ReloadStep& step : steps) {
    try {
      step.run();
      logger().info("Reloaded {}", step.what);
    } catch (const std::exception& e) {
      logger().error("Cannot reload {}; keeping what is in use: {}", step.what, e.what());
    } catch (...) {
      logger().error("Cannot reload {}; keeping what is in use", step.what);
    }
  }
}

namespace {

// The daemon's routes, their handlers over `app`'s backends (made first);
// also starts `app`'s key sweeper. Adding a route is one entry here.
std::vector<Route> daemon_routes(Application& app, const omblen::Config& config, bool customer) {
  const std::chrono::seconds ttl = idempotency_ttl(config);
  // A key left pending for twice the time a request may take to arrive
  // belongs to a request that died with its daemon, not to a slow one.
  const std::chrono::milliseconds abandon_after = 2 * read_seconds(config, "server.request_timeout");
  auto jobs = std::make_shared<Jobs>(app.queue.get(), app.job_store.get(), app.counters,
                                     IdempotencyOptions{.ttl = ttl, .abandon_after = abandon_after});
  if (app.store)
    app.key_sweeper =
        std::make_unique<KeySweeper>(*app.store, *jobs->key_locks(), ttl, KeySweeper::period_for(ttl));
  auto job = std::make_shared<Job>(app.job_store.get());
  auto upgrade = std::make_shared<Upgrade>(app.restart_trigger, config);
  auto status = std::make_shared<Status>(app.queue.get());
  status->count_into(&app.counters.queue_depth);
  auto logs = std::make_shared<Logs>(config);

  // Reading one record from a local directory is quick enough for the event
  // loop (the store's registry entry says whether it reads so); from a
  // database it waits on the network, and the platform library's middlewares
  // may too.
  const util::backend::StoreBackend* store_backend =
      util::backend::find_store(config.get("store.type").value_or(""));
  const bool local_store = store_backend && store_backend->reads_on_loop();
  omblen::web::Router::StaysOnLoop quick_read;
  if (customer && local_store)
    quick_read = [job](const omblen::web::Request&, const std::map<std::string, std::string>& params) {
      return job->reads_on_loop(params.at("job_id"));
    };
  // The service script, the installer and a long log file may each take
  // seconds: on shares of their own, however many callers wait on them, they
  // leave the intake and the record reads their threads.
  using Runs = omblen::web::Router::Runs;
  using omblen::web::Request;
  using omblen::web::Response;
  return {
      {.method = "POST",
       .path = "/jobs",
       .handler = [jobs](Request& rq, Response& rs) { jobs->on_post(rq, rs); },
       .resource = Resource::Jobs,
       .hooks = {omblen::web::json_body},
       .wrappers = {tarvo::log::log_tarvo_headers}},
      {.method = "GET",
       .path = "/jobs/{job_id}",
       .handler = [job](Request& rq, Response& rs) { job->on_get(rq, rs); },
       .stays_on_loop = std::move(quick_read),
       .resource = Resource::Jobs},
      {.method = "POST",
       .path = "/upgrade",
       .handler = [upgrade](Request& rq, Response& rs) { upgrade->on_post(rq, rs); },
       .runs = Runs::slow,
       .resource = Resource::Upgrade,
       .hooks = {omblen::web::json_body}},
      {.method = "GET",
       .path = "/status",
       .handler = [status](Request& rq, Response& rs) { status->on_get(rq, rs); },
       .runs = Runs::slow,
       .resource = Resource::Status},
      {.method = "GET",
       .path = "/logs",
       .handler = [logs](Request& rq, Response& rs) { logs->on_get(rq, rs); },
       .runs = Runs::slow,
       .resource = Resource::Logs},
  };
}

}  // namespace

std::unique_ptr<Application> build_application(const omblen::Config& config, bool customer) {
  auto app = std::make_unique<Application>();
  app->restart_trigger = read_text(config, "restart_trigger").value_or("");
  app->router = std::make_shared<omblen::web::Router>(BASE_PATH);
  if (const auto* file = dynamic_cast<const omblen::FileConfig*>(&config))
    app->config_file = file->filename();
  app->clients = std::make_shared<ClientGate>(ClientRules::load(config));
  if (!customer) {
    PlatformLibrary* lib = platform_library();
    if (!lib)
      throw omblen::RuntimeError(
          "Internal mode needs the in-house platform library, but that dependency is missing");
    lib->install(*app->router, config);
  }
  app->queue = util::queue(config);
  app->store = util::store(config);
  app->job_store = std::make_unique<JobStore>(app->store);
  // Nothing can read the series without a metrics listener, so none are
  // made: the request series alone are hundreds of counters and histograms.
  if (metrics_address(config)) app->metrics = std::make_unique<DaemonMetrics>(app->counters);
  const std::vector<Route> routes = daemon_routes(*app, config, customer);

  // Before any handler work: a refused client stores, queues and runs nothing.
  app->router->add_middleware(client_check(app->clients, route_resources(routes, BASE_PATH)));
  add_routes(*app->router, routes);
  if (app->metrics) app->metrics->count_routes(app->router->route_templates());
  return app;
}

namespace {

// Whether the file gives `key` under one of the prefixes, an empty value too.
bool gives(const omblen::FileConfig& config, const std::string& key) {
  for (const std::string& prefix : config.prefixes())
    if (config.ini().get(omblen::DEFAULT_SECTION, prefix + key)) return true;
  return false;
}

}  // namespace

void reread_client_rules(Application& app) {
  if (!app.clients) throw omblen::RuntimeError("The application has no client rules");
  if (!app.config_file) throw omblen::IOError("the configuration was not read from a file");
  // The file is read once, and that copy is both judged and put in force. A
  // file that has gone, is empty, or was cut off while an operator wrote it
  // anew would read as rules lifted and open resources to every client.
  const omblen::FileConfig fresh(std::string(CONFIG_PREFIX), *app.config_file, std::nullopt, true);
  if (fresh.ini().options(omblen::DEFAULT_SECTION).empty())
    throw omblen::ValueError(
        fmt::format("{} holds no settings in its [{}] section", *app.config_file, omblen::DEFAULT_SECTION));
  for (const char* key : app.clients->rules()->keys())
    if (!gives(fresh, key))
      throw omblen::ValueError(
          fmt::format("{} no longer gives {}, a list in force (to lift the list, give it an empty value)",
                      *app.config_file, key));
  app.clients->replace(ClientRules::load(fresh));
}

bool reload_client_rules(Application& app) {
  try {
    reread_client_rules(app);
  } catch (const std::exception& e) {
    logger().error("Cannot reload the client rules; keeping what is in use: {}", e.what());
    return false;
  }
  logger().info("Reloaded the client rules");
  return true;
}

omblen::web::ServerOptions server_options(const omblen::Config& config, const std::string& restart_trigger,
                                          std::shared_ptr<omblen::web::TlsContext> tls, bool customer) {
  omblen::web::ServerOptions o;
  // Every value the daemon serves with comes from its settings table, none
  // from the library's own defaults.
  o.host = read_text(config, "server.host").value_or("");
  // Zero counts as unset and means the number of cores; every thread holds an
  // event loop and a stack, and one that cannot be made cannot be undone.
  std::int64_t threads = read_int(config, "server.threads");
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  o.threads = static_cast<unsigned>(threads);
  if (!restart_trigger.empty()) o.restart_trigger = restart_trigger;
  o.handshake_timeout = read_seconds(config, "server.handshake_timeout");
  o.request_timeout = read_seconds(config, "server.request_timeout");
  o.idle_timeout = read_seconds(config, "server.idle_timeout");
  // Zero: the server works these out.
  o.max_connections = static_cast<std::size_t>(read_int(config, "server.max_connections"));
  o.max_connections_per_client =
      static_cast<std::size_t>(read_int(config, "server.max_connections_per_client"));
  o.handler_threads = static_cast<unsigned>(read_int(config, "server.handler_threads"));
  o.slow_threads = static_cast<unsigned>(read_int(config, "server.slow_threads"));

  // Internal mode: TLS on the HTTPS port with the platform's files.
  if (std::optional<omblen::web::TlsSettings> s = customer ? std::nullopt : internal_tls_settings(config)) {
    o.tls = omblen::web::ssl_context(*s);
    o.port = static_cast<std::uint16_t>(read_int(config, "server.https.port"));
    return o;
  }
  const std::optional<std::int64_t> file_port = port_setting(config, "server.port");
  o.port = file_port && *file_port == 0 ? 0 : static_cast<std::uint16_t>(read_int(config, "server.port"));
  o.tls = customer ? std::move(tls) : nullptr;
  return o;
}

int start_server(const std::function<void(omblen::web::HttpServer*)>& serving) {
  const omblen::Config& config = CONFIG();
  // Logging comes first: every later step logs through its configuration.
  tarvo::log::init_logging(read_text(config, "server.log.config").value_or(""), config, "tarvo-ex-api",
                           read_text(config, "server.log.file"));
  // A mistyped key would otherwise go unnoticed, its setting left at the default.
  if (const auto* file = dynamic_cast<const omblen::FileConfig*>(&config))
    for (const std::string& key : unknown_keys(*file))
      logger().warning("Unknown configuration key {} in {}: no setting reads it", key, file->filename());
  const bool customer = is_customer(config);
  if (!customer && !platform_library())
    throw omblen::RuntimeError(
        "Internal mode needs the in-house platform library, but that dependency is missing");

  // An operator may trade durability for speed.
  omblen::set_durable_writes(read_bool(config, "durable_writes"));

  std::shared_ptr<omblen::web::TlsContext> tls;
  if (customer) tls = setup_customer_ssl(config);
  std::unique_ptr<Application> app = build_application(config, customer);
  omblen::web::ServerOptions options = server_options(config, app->restart_trigger, tls, customer);
  const bool secure = options.tls != nullptr;
  auto access_log = std::make_unique<AccessLog>();
  access_log->install(options);
  DaemonMetrics* metrics = app->metrics.get();
  const std::optional<MetricsAddress> metrics_at = metrics_address(config);
  if (metrics) {
    options.on_exchange = chain(std::move(options.on_exchange),
                                [metrics](const omblen::web::Exchange& e) { metrics->on_exchange(e); });
    options.on_handshake = chain(std::move(options.on_handshake),
                                 [metrics](const omblen::web::Handshake& h) { metrics->on_handshake(h); });
  }
  std::vector<ReloadStep> steps;  // set before run(), which alone reloads
  options.on_reload = [&steps] {
    omblen::notify_reloading();
    reload(steps);
    omblen::notify_service_manager("READY=1");
  };
  options.on_drain = [](omblen::web::StopReason why) {
    // A restart re-executes in place (same pid): to the service manager it
    // is a reload, which the new program ends with its READY=1.
    if (why == omblen::web::StopReason::Restart)
      omblen::notify_reloading();
    else
      omblen::notify_service_manager("STOPPING=1");
  };
  omblen::web::StopReason reason;
  {
    omblen::web::HttpServer server(options, app->router);
    std::optional<omblen::web::TlsSettings> tls_files;
    if (secure) tls_files = customer ? customer_tls_settings(config) : internal_tls_settings(config);
    steps = reload_steps(server, std::move(tls_files));
    steps.push_back({"the client rules", [&app] { reread_client_rules(*app); }});
    server.listen();
    // The listener goes before the server does, so it can tell that one drains.
    std::unique_ptr<MetricsListener> listener;
    if (const std::optional<MetricsAddress>& where = metrics_at; where && metrics) {
      metrics->watch(&server);
      // Known once here; the intake and GET /status keep it current after.
      try {
        if (app->queue) app->counters.queue_depth.set(app->queue->get_count());
      } catch (const std::exception& e) {
        logger().warning("Cannot count the work queue for its metrics: {}", e.what());
      }
      listener = std::make_unique<MetricsListener>(where->host, where->port, *metrics, [] {
        // Every database the backends were configured with, each within a
        // short bound.
        for (velder::datasource::Engine* e : velder::datasource::engines())
          if (!e->reachable(std::chrono::seconds(2))) return false;
        return true;
      });
      listener->start();
      logger().info("Metrics on http://{}:{}/metrics", where->host, listener->port());
    }
    logger().info("Serving on {}://{}:{}{}", secure ? "https" : "http", options.host, server.port(),
                  BASE_PATH);
    omblen::notify_service_manager("READY=1");
    // Null again before the server goes, also when run() throws.
    struct Unannounce {
      const std::function<void(omblen::web::HttpServer*)>& serving;
      ~Unannounce() {
        if (serving) serving(nullptr);
      }
    } unannounce{serving};
    if (serving) serving(&server);
    reason = server.run();
    listener.reset();
    if (metrics) metrics->watch(nullptr);
  }
  // Written out before a restart replaces the process.
  access_log.reset();
  if (reason == omblen::web::StopReason::Restart) {
    app.reset();
    omblen::web::reexec();
    return 1;  // reexec returns only when it failed
  }
  logger().info("Server stopped");
  return 0;
}

}  // namespace tarvo::executor::server
