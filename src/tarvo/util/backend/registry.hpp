// The backend registry: one entry per work queue and store type that a
// configuration may name in queue.type or store.type. The factories, the
// delay queue factory, --check-config, `tarvo-admin db init` and the daemon's
// start find a backend here by its name and ask the entry, so a new backend
// is its entry (a pair of files in this folder) and one line in the lists of
// registry.cpp.
//
// Entries are immutable singletons made on first use; every function here is
// thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "omblen/config.hpp"
#include "omblen/time.hpp"
#include "tarvo/util/dqueue/delay_queue.hpp"
#include "velder/datasource/aqueue/queue.hpp"
#include "velder/datasource/store/store.hpp"
#include "velder/datasource/tables.hpp"

namespace tarvo::util::backend {

// Where a backend's configuration check reports (--check-config). Problems
// are lines of their own, each once.
class ConfigCheck {
 public:
  virtual ~ConfigCheck() = default;
  // Runs `check`; what it throws is a problem.
  virtual void attempt(const std::function<void()>& check) = 0;
  // The folder `inner` that a filesystem backend sets up in `prefix` (the
  // value of its path key), checked as its construction would find it but
  // without making it; `kind` ("queue", "store") and `create_error` word the
  // problems.
  virtual void folder(std::string_view kind, std::string_view create_error, const std::string& prefix,
                      std::string_view inner) = 0;
  // The backend gives its files to the service account, so service_user and
  // service_group must name one.
  virtual void files_owned_by_service() = 0;
};

// What `tarvo-admin db init` creates for a backend: `tables`, in order, on
// the database of `url`.
struct DatabaseSetup {
  std::string url;
  std::vector<velder::datasource::Table> tables;
};

class Backend {
 public:
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  virtual ~Backend() = default;

  // As a configuration spells it, exactly (case counts).
  std::string_view name() const noexcept { return name_; }
  // The configuration keys the backend reads besides its type; each has its
  // row in the settings table.
  std::span<const char* const> keys() const noexcept { return keys_; }

  // Reports to `check` what would keep the backend from being built at start.
  // Makes nothing on disk and connects to nothing.
  virtual void check(const omblen::Config& config, ConfigCheck& check) const = 0;
  // Whether the backend keeps its data in database tables that `tarvo-admin
  // db init` makes.
  virtual bool keeps_tables() const noexcept { return false; }
  // Those tables, for a backend that keeps_tables(). Builds the backend as
  // the daemon does (connecting to nothing), so its construction errors pass
  // through; omblen::RuntimeError for a backend that keeps none.
  virtual DatabaseSetup database_setup(const omblen::Config& config) const;

 protected:
  Backend(std::string_view name, std::span<const char* const> keys) : name_(name), keys_(keys) {}

 private:
  std::string_view name_;
  std::span<const char* const> keys_;
};

class QueueBackend : public Backend {
 public:
  // The work queue; construction errors pass through.
  virtual std::unique_ptr<velder::datasource::aqueue::Queue> make(const omblen::Config& config) const = 0;
  // The delay queue that goes with this work queue, for `worker_id`.
  virtual std::unique_ptr<dqueue::DelayQueue> make_delay_queue(const omblen::Config& config,
                                                               const std::string& worker_id) const = 0;

 protected:
  using Backend::Backend;
};

class StoreBackend : public Backend {
 public:
  // The store; construction errors pass through.
  virtual std::unique_ptr<velder::datasource::store::Store> make(const omblen::Config& config) const = 0;
  // Whether one record is read quickly enough to answer on the event loop (a
  // local directory), rather than waiting on the network.
  virtual bool reads_on_loop() const noexcept { return false; }

 protected:
  using Backend::Backend;
};

// Every registered backend of a kind, in the order of registry.cpp.
std::span<const QueueBackend* const> QUEUE_BACKENDS();
std::span<const StoreBackend* const> STORE_BACKENDS();

// The entry named `name` exactly; nullptr when none is.
const QueueBackend* find_queue(std::string_view name);
const StoreBackend* find_store(std::string_view name);

// For the entries: what the backends of one form share.

// queue.visibility_timeout, required, in seconds.
omblen::Duration visibility_timeout(const omblen::Config& config);
// A work queue in files under queue.path: the keys its construction
// requires, its folder, the owner of its files.
void check_file_queue(const omblen::Config& config, ConfigCheck& check);
// A store in files under store.path: its folder, the owner of its files.
void check_file_store(const omblen::Config& config, ConfigCheck& check);

}  // namespace tarvo::util::backend
