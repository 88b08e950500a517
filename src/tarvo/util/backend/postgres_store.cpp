#include "tarvo/util/backend/postgres_store.hpp"

#include "tarvo/util/factories.hpp"
#include "velder/datasource/store/database_store.hpp"

namespace tarvo::util::backend {

namespace {

constexpr const char* KEYS[] = {"store.name",
                                "store.server",
                                "store.port",
                                "store.database",
                                "store.schema",
                                "store.username",
                                "store.password",
                                "store.lock_timeout",
                                "store.connect_timeout",
                                "store.statement_timeout",
                                "store.pool_size"};

class Entry final : public StoreBackend {
 public:
  Entry() : StoreBackend(POSTGRES_STORE, KEYS) {}

  std::unique_ptr<velder::datasource::store::Store> make(const omblen::Config& config) const override {
    return std::make_unique<velder::datasource::store::PostgresStore>(config.get("store.name"),
                                                                      configured_db_url(config, "store"));
  }

  // Its construction checks the URL and connects to nothing.
  void check(const omblen::Config& config, ConfigCheck& check) const override {
    check.attempt([&] { make(config); });
  }

  bool keeps_tables() const noexcept override { return true; }

  // Workflow before jobspec, then raw, then the idempotency keys; on the URL
  // the store is built with, as the daemon uses it.
  DatabaseSetup database_setup(const omblen::Config& config) const override {
    namespace st = velder::datasource::store;
    const auto store = make(config);
    DatabaseSetup setup{.url = dynamic_cast<const st::DatabaseStore&>(*store).db_url(), .tables = {}};
    for (const velder::datasource::Table* t : st::store_tables()) setup.tables.push_back(*t);
    setup.tables.push_back(st::idempotency_key_table());
    return setup;
  }
};

}  // namespace

const StoreBackend& postgres_store() {
  static const Entry entry;
  return entry;
}

}  // namespace tarvo::util::backend
