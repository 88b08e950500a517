/*
 * Builds the work queue and the job store from one configuration and turns a null result from
 * either factory into an exception.
 */
#include "tarvo/util/backends.hpp"

#include <fmt/format.h>

#include "omblen/errors.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/util/factories.hpp"

namespace tarvo::util {

Backends backends(const omblen::Config& config) {
  Backends b;
  b.queue = queue(config);
  if (!b.queue)
    throw omblen::RuntimeError(fmt::format("No work queue: queue.type \"{}\" names no backend",
                                           config.get("queue.type").value_or("")));
  // If no store comes back or its construction throws, the queue already built is destroyed with
  // b.
  b.store = store(config);
  if (!b.store)
    throw omblen::RuntimeError(fmt::format("No job store: store.type \"{}\" names no backend",
                                           config.get("store.type").value_or("")));
  return b;
}

Backends backends_from_ini(const std::optional<std::string>& ini_file) {
  executor::init_config(ini_file);
  return backends(executor::CONFIG());
}

}  // namespace tarvo::util
