#include "tarvo/util/factories.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <regex>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "tarvo/executor/settings_table.hpp"
#include "tarvo/util/backend/registry.hpp"
#include "tarvo/util/postgres_url.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/store/database_store.hpp"

namespace tarvo::util {

namespace aq = velder::datasource::aqueue;
namespace st = velder::datasource::store;

namespace {

omblen::log::Logger& logger() { return omblen::log::get_logger("tarvo.util"); }

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port as a number, so that no URL part can ride in behind it.
std::optional<std::string> checked_port(const std::string& key, std::optional<std::string> v) {
  if (!v) return v;
  if (!digits(*v) || v->size() > 5 || std::stoi(*v) < 1 || std::stoi(*v) > 65535)
    throw omblen::ValueError(fmt::format("{} must be a port number from 1 to 65535, not \"{}\"", key, *v));
  return v;
}

// A duration as PostgreSQL reads one (a number, a unit behind it), so that it
// stays one setting on the server's command line.
std::optional<std::string> checked_duration(const std::string& key, std::optional<std::string> v) {
  if (!v) return v;
  static const std::regex duration("[0-9]+(\\.[0-9]+)?(us|ms|s|min|h|d)?");
  if (!std::regex_match(*v, duration))
    throw omblen::ValueError(
        fmt::format("{} must be a duration such as 5s, 500ms or 2min, not \"{}\"", key, *v));
  return v;
}

// A host name or address; an IPv6 address gets the brackets of the URL form.
std::string checked_host(const std::string& key, const std::string& v) {
  const auto in = [&](std::string_view allowed) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [&](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             allowed.find(c) != std::string_view::npos;
    });
  };
  if (in(".-_")) return v;
  const bool bracketed = v.size() > 2 && v.front() == '[' && v.back() == ']';
  const std::string inner = bracketed ? v.substr(1, v.size() - 2) : v;
  if (std::count(inner.begin(), inner.end(), ':') >= 2 && std::all_of(inner.begin(), inner.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
      }))
    return "[" + inner + "]";
  throw omblen::ValueError(fmt::format("{} must be a host name or address, not \"{}\"", key, v));
}

// One host, or a comma-separated list of host[:port] for libpq to try in turn
// (a failover pair); the hosts of a list without a port of their own get
// {backend}.port. Returns the URL's host part and the port to put behind it.
std::pair<std::optional<std::string>, std::optional<std::string>> checked_hosts(
    const std::string& key, const std::optional<std::string>& v, const std::optional<std::string>& port) {
  if (!v || v->find(',') == std::string::npos) return {v ? std::optional(checked_host(key, *v)) : v, port};
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const auto comma = v->find(',', from);
    std::string item = v->substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    std::optional<std::string> item_port = port;
    // host:port, [v6]:port; a bare IPv6 address has several colons.
    const auto colon = item.rfind(':');
    const auto close = item.rfind(']');
    if (colon != std::string::npos &&
        (close == std::string::npos ? item.find(':') == colon : colon > close)) {
      item_port = checked_port(key, item.substr(colon + 1));
      item.erase(colon);
    }
    if (!out.empty()) out += ',';
    out += checked_host(key, item);
    if (item_port) out += ":" + *item_port;
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return {out, std::nullopt};
}

}  // namespace

std::string db_url(const omblen::Config& config, std::string_view backend) {
  const auto name = [&](const char* part) { return fmt::format("{}.{}", backend, part); };
  const auto key = [&](const char* part) { return config.get(name(part)); };
  const auto [hosts, port] =
      checked_hosts(name("server"), key("server"), checked_port(name("port"), key("port")));
  return postgres_url(
      {.hostname = hosts,
       .port = port,
       .database = key("database"),
       .schema = key("schema"),
       .username = key("username"),
       .password = key("password"),
       .options = {{"lock_timeout", checked_duration(name("lock_timeout"), key("lock_timeout"))}}});
}

velder::datasource::Engine::Options engine_options(const omblen::Config& config, std::string_view backend) {
  const auto name = [&](const char* part) { return fmt::format("{}.{}", backend, part); };
  velder::datasource::Engine::Options o;
  o.connect_timeout = executor::read_seconds(config, name("connect_timeout").c_str());
  o.statement_timeout = executor::read_seconds(config, name("statement_timeout").c_str());
  o.pool_size = static_cast<std::size_t>(executor::read_int(config, name("pool_size").c_str()));
  return o;
}

namespace {

// The URL of a database backend with its engine set up from the keys.
std::string configured_url(const omblen::Config& config, std::string_view backend, std::string url) {
  velder::datasource::configure_engine(url, engine_options(config, backend));
  return url;
}

}  // namespace

std::string configured_db_url(const omblen::Config& config, std::string_view backend) {
  return configured_url(config, backend, db_url(config, backend));
}

std::unique_ptr<aq::Queue> queue(const omblen::Config& config) {
  const std::string type = config.get("queue.type").value_or("");
  if (const backend::QueueBackend* entry = backend::find_queue(type)) return entry->make(config);
  logger().error("Unknown queue type \"{}\"", type);
  return nullptr;
}

std::unique_ptr<st::Store> store(const omblen::Config& config, const std::optional<std::string>& store_url) {
  if (store_url && !store_url->empty()) {
    const std::string scheme = store_url->substr(0, store_url->find(':'));
    if (scheme != "postgres")
      throw omblen::NotImplementedError("Only postgres URLs are currently supported.");
    return std::make_unique<st::PostgresStore>(config.get("store.name"),
                                               configured_url(config, "store", *store_url));
  }
  const std::string type = config.get("store.type").value_or("");
  if (const backend::StoreBackend* entry = backend::find_store(type)) return entry->make(config);
  logger().error("Unknown store type \"{}\"", type);
  return nullptr;
}

}  // namespace tarvo::util
