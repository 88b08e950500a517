#include "tarvo/util/backend/linux_ext4_queue.hpp"

#include "tarvo/executor/config.hpp"
#include "tarvo/util/dqueue/file_delay_queue.hpp"
#include "velder/datasource/aqueue/filesystem_queue.hpp"

namespace tarvo::util::backend {

namespace {

constexpr const char* KEYS[] = {"queue.name", "queue.visibility_timeout", "queue.path", "service_user",
                                "service_group"};

class Entry final : public QueueBackend {
 public:
  Entry() : QueueBackend(LINUX_EXT4_QUEUE, KEYS) {}

  std::unique_ptr<velder::datasource::aqueue::Queue> make(const omblen::Config& config) const override {
    return std::make_unique<velder::datasource::aqueue::LinuxExt4Queue>(
        executor::required(config, "queue.name"), visibility_timeout(config),
        executor::required(config, "queue.path"), true, config.get("service_user"),
        config.get("service_group"));
  }

  std::unique_ptr<dqueue::DelayQueue> make_delay_queue(const omblen::Config& /*config*/,
                                                       const std::string& worker_id) const override {
    return std::make_unique<dqueue::FileDelayQueue>(worker_id);
  }

  void check(const omblen::Config& config, ConfigCheck& check) const override {
    check_file_queue(config, check);
  }
};

}  // namespace

const QueueBackend& linux_ext4_queue() {
  static const Entry entry;
  return entry;
}

}  // namespace tarvo::util::backend
