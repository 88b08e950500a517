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
// absent when not configured). Values that would change the URL's or the
// server command line's shape are refused: omblen::ValueError naming the key
// when {backend}.server is not a host name or address, {backend}.port not a
// number from 1 to 65535, or {backend}.lock_timeout not a duration (a number
// with an optional unit us, ms, s, min, h or d). queue() and store() throw it
// too, before they build anything.
std::string db_url(const omblen::Config& config, std::string_view backend);

// Without a URL by store.type ("LinuxExt4Store", "WindowsStore",
// "PostgresStore"; anything else logs an error naming the type and yields
// nullptr). With a URL: the PostgreSQL store for scheme "postgres", else
// omblen::NotImplementedError.
std::unique_ptr<velder::datasource::store::Store> store(
    const omblen::Config& config, const std::optional<std::string>& store_url = std::nullopt);

}  // namespace tarvo::util
