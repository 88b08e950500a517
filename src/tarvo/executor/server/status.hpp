// GET "/status": versions, the worker service, the work queue, the platform.
#pragma once

#include <functional>
#include <future>
#include <memory>

#include "omblen/json.hpp"
#include "omblen/mutex.hpp"
#include "omblen/web/http.hpp"
#include "omblen/web/metrics.hpp"
#include "tarvo/executor/daemon.hpp"
#include "tarvo/executor/installer/package_manager.hpp"
#include "velder/datasource/aqueue/queue.hpp"

namespace tarvo::executor::server {

using DaemonFactory = std::function<Daemon()>;
using PackageManagerFactory = std::function<std::unique_ptr<installer::AbstractPackageManager>()>;

// A version-only manager from get_package_manager().
std::unique_ptr<installer::AbstractPackageManager> version_manager();

// The "system" member: the C++ runtime's version and implementation, then
// "os_type" (the kernel's name, such as "Linux").
omblen::Json system_facts();

// Holds no state between requests: each request makes a new package manager
// and a new Daemon. The one exception is the service script's status run:
// requests that arrive while one is in progress wait for its result instead
// of starting another, so that callers piling up on a script that hangs
// start one child, not one each. The queue lives as long as the process; it
// may be null when the configuration names no backend (requests then fail
// with 500). Thread-safe.
class Status {
 public:
  explicit Status(velder::datasource::aqueue::Queue* queue, DaemonFactory worker = worker_daemon,
                  PackageManagerFactory packages = version_manager)
      : queue_(queue), worker_(std::move(worker)), packages_(std::move(packages)) {}

  // The status document. Throws what its parts throw (a missing or hung
  // service script, velder::QueueFailure, a failed version lookup).
  omblen::Json document() const;

  // 200 with the document in its spaced JSON form.
  void on_get(omblen::web::Request& req, omblen::web::Response& resp) const;

  // Each document's queue length is also set here (the metrics' queue depth,
  // which lives as long as the process). Before the first request only.
  void count_into(omblen::web::Gauge* depth) { depth_ = depth; }

 private:
  // The worker's status run, or that of the run in progress. Throws what the
  // run throws.
  ProcessResult worker_status() const;

  velder::datasource::aqueue::Queue* queue_;
  omblen::web::Gauge* depth_ = nullptr;
  DaemonFactory worker_;
  PackageManagerFactory packages_;
  mutable omblen::Mutex running_mutex_;
  // Valid while a run is in progress.
  mutable std::shared_future<ProcessResult> running_ GUARDED_BY(running_mutex_);
};

}  // namespace tarvo::executor::server
