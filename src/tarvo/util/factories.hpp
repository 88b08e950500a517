// Backend factories: the work queue and the store that a configuration names.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "omblen/config.hpp"
#include "velder/datasource/aqueue/queue.hpp"
#include "velder/datasource/store/store.hpp"

namespace tarvo::util {

// By the exact text of queue.type: "LinuxExt4Queue", "WindowsQueue",
// "PostgresQueue" (a PostgresQueue named queue.name at queue_db_url(config)).
// Anything else logs "Unknown queue type "%s"" at error level and yields
// nullptr. Construction errors pass through.
std::unique_ptr<velder::datasource::aqueue::Queue> queue(const omblen::Config& config);

// The URL of the PostgreSQL queue and delay queue: postgres_url with host
// queue.server and queue.port, queue.database, queue.schema, queue.username,
// queue.password and the option lock_timeout from queue.lock_timeout (each
// absent when not configured).
std::string queue_db_url(const omblen::Config& config);

// Without a URL by store.type ("LinuxExt4Store", "WindowsStore",
// "PostgresStore"; anything else logs "Unknown store type "%s"" and yields
// nullptr). With a URL: the PostgreSQL store for scheme "postgres", else
// omblen::NotImplementedError "Only postgres URLs are currently supported.".
std::unique_ptr<velder::datasource::store::Store> store(const omblen::Config& config,
                                                        const std::optional<std::string>& store_url = std::nullopt);

}  // namespace tarvo::util
