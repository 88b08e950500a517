// Startup of the executor API: TLS, backends, routes, the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "omblen/config.hpp"
#include "omblen/web/server.hpp"
#include "tarvo/executor/idempotency.hpp"
#include "tarvo/executor/job_store.hpp"
#include "velder/datasource/aqueue/queue.hpp"

namespace tarvo::executor::server {

inline constexpr const char* BASE_PATH = "/api/v1/tarvo/executor";

// The most request threads server.threads may ask for.
inline constexpr std::int64_t MAX_THREADS = 1024;

// The application: the one queue and JobStore, and the router over them.
struct Application {
  std::string restart_trigger;
  std::unique_ptr<velder::datasource::aqueue::Queue> queue;
  std::shared_ptr<velder::datasource::store::Store> store;
  std::unique_ptr<JobStore> job_store;
  std::shared_ptr<omblen::web::Router> router;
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

// Builds the queue and store from the configuration and registers the routes
// in their order under BASE_PATH. In internal mode the platform library's
// middlewares come first.
std::unique_ptr<Application> build_application(const omblen::Config& config, bool customer);

// Server options from the configuration: listen address, threads, TLS, the
// restart trigger. `tls` is the customer context (null in internal mode).
// Throws omblen::ValueError for a server.threads below 0 or above MAX_THREADS.
omblen::web::ServerOptions server_options(const omblen::Config& config, const std::string& restart_trigger,
                                          std::shared_ptr<omblen::web::TlsContext> tls, bool customer);

// The whole startup; blocks while the server runs. Returns 0 after a stop by
// signal; re-executes the program when the restart trigger changed. Startup
// errors propagate (the caller reports them and exits non-zero).
int start_server();

}  // namespace tarvo::executor::server
