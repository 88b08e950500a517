#include "tarvo/util/backend/windows_store.hpp"

#include "tarvo/executor/config.hpp"
#include "velder/datasource/store/filesystem_store.hpp"

namespace tarvo::util::backend {

namespace {

constexpr const char* KEYS[] = {"store.name", "store.path", "service_user"};

class Entry final : public StoreBackend {
 public:
  Entry() : StoreBackend(WINDOWS_STORE, KEYS) {}

  std::unique_ptr<velder::datasource::store::Store> make(const omblen::Config& config) const override {
    return std::make_unique<velder::datasource::store::WindowsStore>(
        config.get("store.name"), executor::required(config, "store.path"), true, config.get("service_user"));
  }

  void check(const omblen::Config& config, ConfigCheck& check) const override {
    check_file_store(config, check);
  }

  bool reads_on_loop() const noexcept override { return true; }
};

}  // namespace

const StoreBackend& windows_store() {
  static const Entry entry;
  return entry;
}

}  // namespace tarvo::util::backend
