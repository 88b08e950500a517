/*
 * Chooses and constructs the work queue or the store from configuration text. Each factory
 * compares the type with the known names in turn and returns from the first match; falling through
 * them all logs an error and yields nullptr, so callers must test the result. Settings read with
 * `required` must be present, while those read with config.get are handed on as optionals. Both
 * PostgreSQL branches that work from configuration keys share db_url.
 */
#include "tarvo/util/factories.hpp"

#include <chrono>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/util/postgres_url.hpp"
#include "velder/datasource/aqueue/database_queue.hpp"
#include "velder/datasource/aqueue/filesystem_queue.hpp"
#include "velder/datasource/store/database_store.hpp"
#include "velder/datasource/store/filesystem_store.hpp"

namespace tarvo::util {

namespace aq = velder::datasource::aqueue;
namespace st = velder::datasource::store;

namespace {

omblen::log::Logger& logger() { return omblen::log::get_logger("tarvo.util"); }

using executor::required;

omblen::Duration visibility_timeout(const omblen::Config& config) {
  // The setting is a whole number of seconds; the return converts it to omblen::Duration.
  return std::chrono::seconds(executor::required_int(config, "queue.visibility_timeout"));
}

}  // namespace

std::string db_url(const omblen::Config& config, std::string_view backend) {
  // Prefixes each name with the backend, so "queue" and "server" read queue.server. An unset key
  // stays an absent optional, and postgres_url receives it as such.
  auto key = [&](const char* name) { return config.get(fmt::format("{}.{}", backend, name)); };
  return postgres_url({.hostname = key("server"),
                       .port = key("port"),
                       .database = key("database"),
                       .schema = key("schema"),
                       .username = key("username"),
                       .password = key("password"),
                       .options = {{"lock_timeout", key("lock_timeout")}}});
}

std::unique_ptr<aq::Queue> queue(const omblen::Config& config) {
  const std::string type = config.get("queue.type").value_or("");
  if (type == "LinuxExt4Queue") {
    // Name, timeout and path are all required here, while the service user and group may be
    // absent. The Windows queue below takes the user but no group.
    return std::make_unique<aq::LinuxExt4Queue>(required(config, "queue.name"), visibility_timeout(config),
                                                required(config, "queue.path"), true,
                                                config.get("service_user"), config.get("service_group"));
  }
  if (type == "WindowsQueue") {
    return std::make_unique<aq::WindowsQueue>(required(config, "queue.name"), visibility_timeout(config),
                                              required(config, "queue.path"), true,
                                              config.get("service_user"));
  }
  if (type == "PostgresQueue") {
    // Needs no queue.path: the location comes from the queue.* connection keys instead.
    return std::make_unique<aq::PostgresQueue>(required(config, "queue.name"), visibility_timeout(config),
                                               db_url(config, "queue"));
  }
  logger().error("Unknown queue type \"{}\"", type);
  return nullptr;
}

std::unique_ptr<st::Store> store(const omblen::Config& config, const std::optional<std::string>& store_url) {
  // A non-empty URL wins over store.type, which is then not read at all. An empty URL counts as
  // none.
  if (store_url && !store_url->empty()) {
    // The scheme is the text before the first colon, compared exactly, so "postgresql:" is refused
    // although "postgres:" is accepted. Without a colon, find gives npos and the whole text is
    // taken as the scheme.
    const std::string scheme = store_url->substr(0, store_url->find(':'));
    if (scheme != "postgres")
      throw omblen::NotImplementedError("Only postgres URLs are currently supported.");
    // The URL is passed on unchanged, and the store.* connection keys are not consulted. Unlike
    // queue.name, store.name may be absent, here and in the branches below.
    return std::make_unique<st::PostgresStore>(config.get("store.name"), *store_url);
  }
  const std::string type = config.get("store.type").value_or("");
  if (type == "LinuxExt4Store") {
    return std::make_unique<st::LinuxExt4Store>(config.get("store.name"), required(config, "store.path"),
                                                true, config.get("service_user"),
                                                config.get("service_group"));
  }
  if (type == "WindowsStore") {
    return std::make_unique<st::WindowsStore>(config.get("store.name"), required(config, "store.path"), true,
                                              config.get("service_user"));
  }
  if (type == "PostgresStore") {
    // Same store class as for a URL, with the URL assembled from the store.* keys.
    return std::make_unique<st::PostgresStore>(config.get("store.name"), db_url(config, "store"));
  }
  logger().error("Unknown store type \"{}\"", type);
  return nullptr;
}

}  // namespace tarvo::util
