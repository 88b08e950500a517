#include "tarvo/util/backend/postgres_queue.hpp"

#include "tarvo/executor/config.hpp"
#include "tarvo/util/dqueue/database_delay_queue.hpp"
#include "tarvo/util/factories.hpp"
#include "velder/datasource/aqueue/database_queue.hpp"

namespace tarvo::util::backend {

namespace {

constexpr const char* KEYS[] = {"queue.name",
                                "queue.visibility_timeout",
                                "queue.server",
                                "queue.port",
                                "queue.database",
                                "queue.schema",
                                "queue.username",
                                "queue.password",
                                "queue.lock_timeout",
                                "queue.connect_timeout",
                                "queue.statement_timeout",
                                "queue.pool_size"};

class Entry final : public QueueBackend {
 public:
  Entry() : QueueBackend(POSTGRES_QUEUE, KEYS) {}

  std::unique_ptr<velder::datasource::aqueue::Queue> make(const omblen::Config& config) const override {
    std::string url = configured_db_url(config, "queue");
    return std::make_unique<velder::datasource::aqueue::PostgresQueue>(
        executor::required(config, "queue.name"), visibility_timeout(config), std::move(url));
  }

  std::unique_ptr<dqueue::DelayQueue> make_delay_queue(const omblen::Config& config,
                                                       const std::string& /*worker_id*/) const override {
    const std::string name = executor::required(config, "queue.name");
    return std::make_unique<dqueue::PostgresDelayQueue>(name, configured_db_url(config, "queue"));
  }

  // Its construction checks the name and the URL and connects to nothing.
  void check(const omblen::Config& config, ConfigCheck& check) const override {
    check.attempt([&] { make(config); });
  }

  bool keeps_tables() const noexcept override { return true; }

  // The queue's table and its delay queue's, named as the daemon and the
  // worker name them.
  DatabaseSetup database_setup(const omblen::Config& config) const override {
    const auto queue = make(config);
    const auto delay = make_delay_queue(config, "tarvo-admin");
    const auto& pq = dynamic_cast<const velder::datasource::aqueue::DatabaseQueue&>(*queue);
    const auto& dq = dynamic_cast<const dqueue::DatabaseDelayQueue&>(*delay);
    return {.url = db_url(config, "queue"),
            .tables = {velder::datasource::queue_class(pq.table_name()),
                       dqueue::delay_queue_table(dq.table_name())}};
  }
};

}  // namespace

const QueueBackend& postgres_queue() {
  static const Entry entry;
  return entry;
}

}  // namespace tarvo::util::backend
