// Startup of the executor API: TLS, backends, routes, the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "omblen/config.hpp"
#include "omblen/web/server.hpp"
#include "tarvo/executor/idempotency.hpp"
#include "tarvo/executor/job_store.hpp"
#include "tarvo/executor/server/client_rules.hpp"
#include "tarvo/executor/server/metrics.hpp"
#include "velder/datasource/aqueue/queue.hpp"

namespace tarvo::executor::server {

inline constexpr const char* BASE_PATH = "/api/v1/tarvo/executor";

// The application: the one queue and JobStore, and the router over them.
struct Application {
  std::string restart_trigger;
  std::unique_ptr<velder::datasource::aqueue::Queue> queue;
  std::shared_ptr<velder::datasource::store::Store> store;
  std::unique_ptr<JobStore> job_store;
  std::shared_ptr<omblen::web::Router> router;
  // The intake counts always; before Jobs and metrics, which refer to it.
  IntakeCounters counters;
  // Only with server.metrics_port: null when no listener would serve them.
  std::unique_ptr<DaemonMetrics> metrics;
  // The client rules in force, checked before every routed handler.
  std::shared_ptr<ClientGate> clients;
  // The ini file the configuration was read from; absent for another source.
  std::optional<std::string> config_file;
  // Last, so that it stops before the store goes.
  std::unique_ptr<KeySweeper> key_sweeper;
};

// server.idempotency_ttl: whole seconds, 1 to 315360000; unset (or zero): a day.
// omblen::ValueError for another value.
std::chrono::seconds idempotency_ttl(const omblen::Config& config);

// The files of customer mode (server.ssl_certificate, server.ssl_private_key,
// server.ssl_ca_certs and, when set, server.ssl_crl) and the context built
// from them.
omblen::web::TlsSettings customer_tls_settings(const omblen::Config& config);
std::shared_ptr<omblen::web::TlsContext> setup_customer_ssl(const omblen::Config& config);

// Internal mode's TLS files (server_cert, server_key, server_ca, with no
// protocol floor of our own), when server.https.port and server_cert are set.
std::optional<omblen::web::TlsSettings> internal_tls_settings(const omblen::Config& config);

// One thing that SIGHUP reloads: `what` names it in the log lines, `run`
// reloads it and throws when it cannot, leaving what is in use as it was.
struct ReloadStep {
  std::string what;
  std::function<void()> run;
};

// The steps of a reload, in order: the log files opened anew, then, with
// `tls`, the TLS files loaded from those paths into a context for the
// server's new connections.
std::vector<ReloadStep> reload_steps(omblen::web::HttpServer& server,
                                     std::optional<omblen::web::TlsSettings> tls);

// Runs every step: logs "Reloaded {what}", or one error line "Cannot reload
// {what}; keeping what is in use: {reason}" and goes on with the next step.
// Never throws.
void reload(const std::vector<ReloadStep>& steps) noexcept;

// Builds the queue and store from the configuration and registers the routes
// in their order under BASE_PATH. In internal mode the platform library's
// middlewares come first, then the client check. Throws omblen::ValueError
// naming the key when a server.allowed_clients list does not parse.
std::unique_ptr<Application> build_application(const omblen::Config& config, bool customer);

// The reload step for the client rules: reads the ini file the application
// was built from once more (with the same key prefixes) and puts the
// server.allowed_clients settings of that one copy in force for the requests
// that arrive from now on, on open connections too. Throws, keeping the rules
// in force, omblen::IOError when the file cannot be read, omblen::ValueError
// when its config-default section holds nothing (an empty file) or it no
// longer gives a key whose list is in force (a file cut off), naming the key
// of a list (or the ini parser's error for a file) that does not parse: read
// as rules lifted, any of these would open resources to every client.
// Thread-safe.
void reread_client_rules(Application& app);

// reread_client_rules that logs "Reloaded the client rules", or instead one
// error line "Cannot reload the client rules; keeping what is in use: {why}",
// as the daemon's reload step does. Returns whether new rules are in force.
// Never throws.
bool reload_client_rules(Application& app);

// Server options from the configuration: listen address, threads, TLS, the
// restart trigger. `tls` is the customer context (null in internal mode).
// Throws omblen::ValueError for a value outside its settings row's range.
omblen::web::ServerOptions server_options(const omblen::Config& config, const std::string& restart_trigger,
                                          std::shared_ptr<omblen::web::TlsContext> tls, bool customer);

// The whole startup; blocks while the server runs. Returns 0 after a stop by
// signal; re-executes the program when the restart trigger changed; reloads
// on SIGHUP. Tells the service manager (NOTIFY_SOCKET) READY=1 once it
// listens, RELOADING=1 and READY=1 around a reload (the restarted program
// sends that READY=1), and STOPPING=1 when it drains to exit. Startup errors
// propagate (the caller reports them and exits non-zero). `serving`, when
// given, is told of the server once it serves and with null once it has
// stopped serving, so that a service manager's stop and reload reach it
// (HttpServer::stop and reload are thread-safe).
int start_server(const std::function<void(omblen::web::HttpServer*)>& serving = {});

}  // namespace tarvo::executor::server
