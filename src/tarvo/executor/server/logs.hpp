// GET "/logs": the last lines of the worker's or the service's own log file.
#pragma once

#include "omblen/config.hpp"
#include "omblen/web/http.hpp"
#include "tarvo/executor/config.hpp"

namespace tarvo::executor::server {

// Reads only files that the configuration names ("{service_type}.log.file").
// `config` must outlive the resource. Thread-safe.
class Logs {
 public:
  explicit Logs(const omblen::Config& config = CONFIG()) : config_(config) {}

  // Query parameters "num_lines" (an integer; missing or empty: the integer
  // lookup of agent.log.default_num_lines) and "service_type" (missing or
  // empty: "worker"). 200 with a JSON array of the last lines, at most those
  // within the file's last MAX_TAIL_BYTES bytes (log_tail.hpp); 422
  // "INVALID_EXECUTOR_TYPE" outside customer mode; 500 for a service type
  // that names no log file, a "num_lines" that is not a whole number or is
  // negative, a file that is missing, unreadable or not UTF-8.
  void on_get(omblen::web::Request& req, omblen::web::Response& resp) const;

 private:
  const omblen::Config& config_;
};

}  // namespace tarvo::executor::server
