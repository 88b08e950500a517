#include "tarvo/util/dqueue/factory.hpp"

#include "omblen/log/logger.hpp"
#include "tarvo/util/backend/registry.hpp"

namespace tarvo::util::dqueue {

const std::map<std::string, DelayQueueBuilder, std::less<>>& DELAYQUEUE_TYPES() {
  static const auto types = [] {
    std::map<std::string, DelayQueueBuilder, std::less<>> by_name;
    for (const backend::QueueBackend* entry : backend::QUEUE_BACKENDS())
      by_name.emplace(entry->name(), [entry](const omblen::Config& config, const std::string& worker_id) {
        return entry->make_delay_queue(config, worker_id);
      });
    return by_name;
  }();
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
