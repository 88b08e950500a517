#include "tarvo/util/backend/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "omblen/errors.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/util/backend/linux_ext4_queue.hpp"
#include "tarvo/util/backend/linux_ext4_store.hpp"
#include "tarvo/util/backend/postgres_queue.hpp"
#include "tarvo/util/backend/postgres_store.hpp"
#include "tarvo/util/backend/windows_queue.hpp"
#include "tarvo/util/backend/windows_store.hpp"

namespace tarvo::util::backend {

DatabaseSetup Backend::database_setup(const omblen::Config& /*config*/) const {
  throw omblen::RuntimeError(fmt::format("The {} backend keeps no database tables", name()));
}

std::span<const QueueBackend* const> QUEUE_BACKENDS() {
  static const QueueBackend* const entries[] = {
      &linux_ext4_queue(),
      &windows_queue(),
      &postgres_queue(),
  };
  return entries;
}

std::span<const StoreBackend* const> STORE_BACKENDS() {
  static const StoreBackend* const entries[] = {
      &linux_ext4_store(),
      &windows_store(),
      &postgres_store(),
  };
  return entries;
}

namespace {

template <class Entry>
const Entry* find(std::span<const Entry* const> entries, std::string_view name) {
  const auto it =
      std::find_if(entries.begin(), entries.end(), [&](const Entry* e) { return e->name() == name; });
  return it == entries.end() ? nullptr : *it;
}

}  // namespace

const QueueBackend* find_queue(std::string_view name) { return find(QUEUE_BACKENDS(), name); }
const StoreBackend* find_store(std::string_view name) { return find(STORE_BACKENDS(), name); }

omblen::Duration visibility_timeout(const omblen::Config& config) {
  return std::chrono::seconds(executor::required_int(config, "queue.visibility_timeout"));
}

void check_file_queue(const omblen::Config& config, ConfigCheck& check) {
  check.attempt([&] { executor::required(config, "queue.name"); });
  check.attempt([&] { executor::required_int(config, "queue.visibility_timeout"); });
  check.attempt([&] {
    check.folder("queue", "No permissions to create", executor::required(config, "queue.path"), "queue");
  });
  check.files_owned_by_service();
}

void check_file_store(const omblen::Config& config, ConfigCheck& check) {
  check.attempt(
      [&] { check.folder("store", "Can't create", executor::required(config, "store.path"), "store"); });
  check.files_owned_by_service();
}

}  // namespace tarvo::util::backend
