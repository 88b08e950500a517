// Backend factories: the work queue and the store that a configuration names.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "omblen/config.hpp"
#include "velder/datasource/aqueue/queue.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/store/store.hpp"

namespace tarvo::util {

// Built by the entry of the backend registry (tarvo/util/backend/) that the
// exact text of queue.type names; a PostgresQueue, for one, is named
// queue.name, at db_url(config, "queue"), its engine given
// engine_options(config, "queue").
// A type that names no entry logs an error naming it and yields nullptr.
// Construction errors pass through.
std::unique_ptr<velder::datasource::aqueue::Queue> queue(const omblen::Config& config);

// The URL of a PostgreSQL backend from the keys under `backend` ("queue" for
// the queue and the delay queue, "store" for the store): postgres_url with
// host {backend}.server and {backend}.port, .database, .schema, .username,
// .password and the option lock_timeout from {backend}.lock_timeout (each
// absent when not configured). {backend}.server may also be a comma-separated
// list of host[:port] (a primary and its standbys; the engine then connects
// to the one that takes writes), each host without a port getting
// {backend}.port. Values that would change the URL's or the server command
// line's shape are refused: omblen::ValueError naming the key when an entry of
// {backend}.server is not a host name or address, a port not a number from 1
// to 65535, or {backend}.lock_timeout not a duration (a number with an
// optional unit us, ms, s, min, h or d). queue() and store() throw it too,
// before they build anything.
std::string db_url(const omblen::Config& config, std::string_view backend);

inline constexpr std::size_t DEFAULT_POOL_SIZE = 4;

// The engine options of a PostgreSQL backend: {backend}.connect_timeout and
// {backend}.statement_timeout (seconds, default 10 each) and
// {backend}.pool_size (connections per process, default DEFAULT_POOL_SIZE).
// omblen::ValueError naming the key for a value that is not a positive
// number of seconds (at most a day) or a count from 1 to 9999.
velder::datasource::Engine::Options engine_options(const omblen::Config& config, std::string_view backend);

// db_url(config, backend), its engine given engine_options(config, backend)
// (velder::datasource::configure_engine): the URL every backend of the
// factories uses, the delay queue's too.
std::string configured_db_url(const omblen::Config& config, std::string_view backend);

// Without a URL by the registry's entry that store.type names, as queue()
// does (a type that names none logs an error naming it and yields nullptr); a
// PostgreSQL store's engine gets engine_options(config, "store"). With a URL:
// the PostgreSQL store for scheme "postgres", else omblen::NotImplementedError.
std::unique_ptr<velder::datasource::store::Store> store(
    const omblen::Config& config, const std::optional<std::string>& store_url = std::nullopt);

}  // namespace tarvo::util
