// Backend factories: the work queue and the store that a configuration names.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "omblen/config.hpp"
#include "velder/datasource/aqueue/queue.hpp"
#include "velder/datasource/store/store.hpp"

namespace tarvo::util {

// By the exact text of queue.type: "LinuxExt4Queue", "WindowsQueue",
// "PostgresQueue" (a PostgresQueue named queue.name at db_url(config, "queue")).
// Anything else logs an error naming the type and yields nullptr.
// Construction errors pass through.
std::unique_ptr<velder::datasource::aqueue::Queue> queue(const omblen::Config& config);

// The URL of a PostgreSQL backend from the keys under `backend` ("queue" for
// the queue and the delay queue, "store" for the store): postgres_url with
// host {backend}.server and {backend}.port, .database, .schema, .username,
// .password and the option lock_timeout from {backend}.lock_timeout (each
// absent when not configured).
std::string db_url(const omblen::Config& config, std::string_view backend);

// Without a URL by store.type ("LinuxExt4Store", "WindowsStore",
// "PostgresStore"; anything else logs an error naming the type and yields
// nullptr). With a URL: the PostgreSQL store for scheme "postgres", else
// omblen::NotImplementedError.
std::unique_ptr<velder::datasource::store::Store> store(
    const omblen::Config& config, const std::optional<std::string>& store_url = std::nullopt);

}  // namespace tarvo::util
