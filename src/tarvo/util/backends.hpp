// The work queue and the job store of the executor configuration, in one call:
// what a worker service needs to take the jobs that tarvo-ex-api accepted.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "omblen/config.hpp"
#include "velder/datasource/aqueue/queue.hpp"
#include "velder/datasource/store/store.hpp"

namespace tarvo::util {

struct Backends {
  std::unique_ptr<velder::datasource::aqueue::Queue> queue;
  std::unique_ptr<velder::datasource::store::Store> store;
};

// queue(config) and store(config), each required: a queue.type or store.type
// that names no backend throws omblen::RuntimeError naming the type, after the
// factory's error line. Construction errors pass through.
Backends backends(const omblen::Config& config);

// Builds the process's executor configuration from `ini_file` (absent: the
// daemon's default, /var/cache/kyx/config.ini), as tarvo::executor::init_config
// does (the first call wins), and the two backends from it: the same keys,
// prefixes, environment variables and defaults as the daemon.
Backends backends_from_ini(const std::optional<std::string>& ini_file = std::nullopt);

}  // namespace tarvo::util
