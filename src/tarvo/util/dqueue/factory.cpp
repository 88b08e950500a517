#include "tarvo/util/dqueue/factory.hpp"

#include "omblen/log/logger.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/util/dqueue/database_delay_queue.hpp"
#include "tarvo/util/dqueue/file_delay_queue.hpp"
#include "tarvo/util/factories.hpp"

namespace tarvo::util::dqueue {

namespace {

std::unique_ptr<DelayQueue> postgres(const omblen::Config& config, const std::string& /*worker_id*/) {
  const std::string name = executor::required(config, "queue.name");
  return std::make_unique<PostgresDelayQueue>(name, configured_db_url(config, "queue"));
}

std::unique_ptr<DelayQueue> file(const omblen::Config& /*config*/, const std::string& worker_id) {
  return std::make_unique<FileDelayQueue>(worker_id);
}

}  // namespace

const std::map<std::string, DelayQueueBuilder, std::less<>>& DELAYQUEUE_TYPES() {
  static const std::map<std::string, DelayQueueBuilder, std::less<>> types{
      {"PostgresQueue", postgres},
      {"LinuxExt4Queue", file},
      {"WindowsQueue", file},
  };
  return types;
}

std::unique_ptr<DelayQueue> delayqueue(const omblen::Config& config, const std::string& worker_id) {
  const std::string type = config.get("queue.type").value_or("");
  const auto& types = DELAYQUEUE_TYPES();
  if (auto it = types.find(type); it != types.end()) return it->second(config, worker_id);
  omblen::log::get_logger("tarvo.util.dqueue").error("Unknown delayqueue type \"{}\"", type);
  return nullptr;
}

}  // namespace tarvo::util::dqueue
