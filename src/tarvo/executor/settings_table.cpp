#include "tarvo/executor/settings_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "omblen/errors.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/util/backend/linux_ext4_queue.hpp"
#include "tarvo/util/backend/linux_ext4_store.hpp"
#include "tarvo/util/backend/windows_queue.hpp"
#include "tarvo/util/backend/windows_store.hpp"
#include "tarvo/util/factories.hpp"
#include "velder/datasource/engine.hpp"

namespace tarvo::executor {

namespace {

using K = Kind;
using F = DefaultForm;

constexpr double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

// The engine keys of a database backend, as its factory has always read them.
constexpr double CONNECT_TIMEOUT = seconds(velder::datasource::DEFAULT_CONNECT_TIMEOUT);
constexpr double STATEMENT_TIMEOUT = seconds(velder::datasource::DEFAULT_STATEMENT_TIMEOUT);
constexpr const char* ABOVE_0 = "a number of seconds above 0";
constexpr const char* CONNECTIONS = "a number of connections from 1 to {}";

// Grouped as an operator reads them; the listing of --check-config keeps this order.
constexpr Setting ROWS[] = {
    {.key = "type", .posix = "customer"},
    {.key = "server.host", .posix = "0.0.0.0"},
    {.key = "server.port", .kind = K::Port, .posix = "2224"},
    {.key = "server.threads",
     .kind = K::Integer,
     .posix = "",
     .form = F::Cores,
     .max = 1024,
     .must = "a number from 1 to {}"},
    {.key = "server.handler_threads",
     .kind = K::Integer,
     .otherwise = "twice server.threads, from 4 to 8",
     .max = 1024},
    {.key = "server.slow_threads", .kind = K::Integer, .fallback = 2, .max = 64},
    {.key = "server.ssl_certificate",
     .kind = K::Path,
     .posix = "/opt/tarvo/ssl/executor.crt",
     .windows = "C:\\tarvo\\ssl\\executor.crt"},
    {.key = "server.ssl_private_key",
     .kind = K::Path,
     .posix = "/opt/tarvo/ssl/executor.key",
     .windows = "C:\\tarvo\\ssl\\executor.key"},
    {.key = "server.ssl_ca_certs",
     .kind = K::Path,
     .posix = "/opt/tarvo/ssl/client_ca.crt",
     .windows = "C:\\tarvo\\ssl\\client_ca.crt"},
    {.key = "server.ssl_crl", .kind = K::Path},
    {.key = "server.handshake_timeout", .kind = K::Seconds, .fallback = 10, .max = 86400},
    {.key = "server.request_timeout", .kind = K::Seconds, .fallback = 30, .max = 86400},
    {.key = "server.idle_timeout", .kind = K::Seconds, .fallback = 60, .max = 86400},
    {.key = "server.idempotency_ttl",
     .kind = K::Integer,
     .fallback = DEFAULT_IDEMPOTENCY_TTL.count(),
     .max = 315'360'000,
     .must = "a whole number of seconds from 1 to {}"},
    {.key = "server.max_connections",
     .kind = K::Integer,
     .otherwise = "the soft limit on open descriptors less 128",
     .max = 10'000'000},
    {.key = "server.max_connections_per_client",
     .kind = K::Integer,
     .otherwise = "a quarter of server.max_connections, at most 64",
     .max = 10'000'000},
    {.key = "server.allowed_clients*"},
    {.key = "server.metrics_host", .otherwise = "127.0.0.1"},
    {.key = "server.metrics_port", .kind = K::Port, .otherwise = "off"},
    {.key = "service_user", .posix = "tarvo"},
    {.key = "service_group", .posix = "tarvo", .windows = "Administrators"},
    {.key = "queue.type", .posix = util::backend::LINUX_EXT4_QUEUE, .windows = util::backend::WINDOWS_QUEUE},
    {.key = "queue.name", .posix = "executor"},
    {.key = "queue.path", .kind = K::Path, .posix = "executor", .form = F::UnderWorkPath},
    {.key = "queue.visibility_timeout", .kind = K::Integer, .posix = "2"},
    {.key = "queue.server"},
    {.key = "queue.port"},
    {.key = "queue.database"},
    {.key = "queue.schema"},
    {.key = "queue.username"},
    {.key = "queue.password", .secret = true},
    {.key = "queue.lock_timeout"},
    {.key = "queue.connect_timeout",
     .kind = K::Seconds,
     .fallback = CONNECT_TIMEOUT,
     .max = 86400,
     .must = ABOVE_0,
     .as_written = true},
    {.key = "queue.statement_timeout",
     .kind = K::Seconds,
     .fallback = STATEMENT_TIMEOUT,
     .max = 86400,
     .must = ABOVE_0,
     .as_written = true},
    {.key = "queue.pool_size",
     .kind = K::Integer,
     .fallback = util::DEFAULT_POOL_SIZE,
     .max = 9999,
     .must = CONNECTIONS,
     .as_written = true},
    {.key = "store.type", .posix = util::backend::LINUX_EXT4_STORE, .windows = util::backend::WINDOWS_STORE},
    {.key = "store.name"},
    {.key = "store.path", .kind = K::Path, .posix = "executor", .form = F::UnderWorkPath},
    {.key = "store.server"},
    {.key = "store.port"},
    {.key = "store.database"},
    {.key = "store.schema"},
    {.key = "store.username"},
    {.key = "store.password", .secret = true},
    {.key = "store.lock_timeout"},
    {.key = "store.connect_timeout",
     .kind = K::Seconds,
     .fallback = CONNECT_TIMEOUT,
     .max = 86400,
     .must = ABOVE_0,
     .as_written = true},
    {.key = "store.statement_timeout",
     .kind = K::Seconds,
     .fallback = STATEMENT_TIMEOUT,
     .max = 86400,
     .must = ABOVE_0,
     .as_written = true},
    {.key = "store.pool_size",
     .kind = K::Integer,
     .fallback = util::DEFAULT_POOL_SIZE,
     .max = 9999,
     .must = CONNECTIONS,
     .as_written = true},
    {.key = "durable_writes", .kind = K::Boolean, .posix = "true"},
    {.key = "restart_trigger", .kind = K::Path, .posix = "restart", .form = F::UnderWorkPath},
    {.key = "server.log.config",
     .kind = K::Path,
     .posix = "logging/agent-server.yaml",
     .windows = "logging\\agent-server-win.yaml"},
    {.key = "server.log.file",
     .kind = K::Path,
     .posix = "/var/log/tarvo/server.log",
     .windows = "C:\\tarvo\\log\\server.log"},
    // Unset: access.log beside server.log.file.
    {.key = "access.log.file", .kind = K::Path},
    {.key = "worker.log.file",
     .kind = K::Path,
     .posix = "/var/log/tarvo/worker.log",
     .windows = "C:\\tarvo\\log\\worker.log"},
    {.key = "{service_type}.log.file", .kind = K::Path},
    {.key = "agent.log.default_num_lines", .kind = K::Integer, .posix = "1000"},
    {.key = "kyx_datacenter", .posix = "local"},
    {.key = "kyx_environment", .posix = "local"},
    {.key = "tarvo_dir",
     .kind = K::Path,
     .posix = "/opt/tarvo",
     .windows = "C:\\tarvo",
     .posix_env = "TARVO_DIR",
     .windows_env = "TARVO_INSTALL_DIR"},
    {.key = "installer_exe",
     .kind = K::Path,
     .posix = "/opt/tarvo/bin/package-installer",
     .windows = "C:\\tarvo\\bin\\package-installer",
     .posix_env = "INSTALLER_EXE"},
    {.key = "installer_config_file",
     .kind = K::Path,
     .posix = "/etc/tarvo/installer.conf",
     .windows = "C:\\tarvo\\installer\\installer.conf",
     .posix_env = "INSTALLER_CONFIG_FILE"},
    {.key = "installer_tmp_dir",
     .kind = K::Path,
     .posix = "/opt/tarvo/tmp",
     .windows = "C:\\tarvo\\tmp",
     .posix_env = "INSTALLER_TMP_DIR"},
    {.key = "ops_install_path",
     .kind = K::Path,
     .posix = "/var/opt/tarvo/ops",
     .windows = "C:\\tarvo\\var\\ops",
     .posix_env = "OPS_INSTALL_PATH"},
    {.key = "ops_environment",
     .kind = K::Path,
     .posix = "/var/opt/tarvo/ops/env",
     .windows = "C:\\tarvo\\var\\ops\\env",
     .posix_env = "OPS_ENVIRONMENT",
     .windows_env = "TARVO_OPS_ENVIRONMENT"},
    {.key = "versions_file_name", .posix = "pkgs.VERSION", .posix_env = "VERSIONS_FILE_NAME"},
    // Internal mode only.
    {.key = "server.https.port", .kind = K::Port},
    {.key = "server_cert", .kind = K::Path},
    {.key = "server_key", .kind = K::Path},
    {.key = "server_ca", .kind = K::Path},
    // The worker's: read from the same file, not by this daemon.
    {.key = "ops_runner_exe",
     .kind = K::Path,
     .posix = "/opt/tarvo/bin/tarvo-ops-runner",
     .windows = "C:\\tarvo\\bin\\tarvo-ops-runner",
     .posix_env = "OPS_RUNNER_EXE"},
    {.key = "agent_environment", .kind = K::Path, .posix = "/opt/tarvo/env", .windows = "C:\\tarvo\\env"},
    {.key = "runop_dir", .posix = "bin", .windows = "Scripts"},
    {.key = "worker.log.config",
     .kind = K::Path,
     .posix = "logging/agent-worker.yaml",
     .windows = "logging\\agent-worker-win.yaml"},
    {.key = "job_requeue_delay", .kind = K::Integer, .posix = "5"},
    {.key = "no_job_sleep_seconds", .kind = K::Integer, .posix = "1"},
};

// A "{" anywhere or a "*" at the end makes a pattern; "{service_type}.log.file" and
// "server.allowed_clients*" are such rows. The empty test comes first because back() on an empty
// view is undefined.
bool is_pattern(std::string_view key) {
  return key.find('{') != std::string_view::npos || (!key.empty() && key.back() == '*');
}

const Setting& row_of(const char* key, std::initializer_list<Kind> kinds) {
  const Setting* row = find_setting(key);
  if (!row || is_pattern(row->key) || std::find(kinds.begin(), kinds.end(), row->kind) == kinds.end())
    throw std::out_of_range(fmt::format("No setting of this kind reads {}", key));
  return *row;
}

[[noreturn]] void out_of_range(const Setting& row, const std::string& shown) {
  const char* must = row.must;
  if (!must)
    must = row.kind == Kind::Port      ? "a port number"
           : row.kind == Kind::Seconds ? "a number of seconds"
                                       : "a whole number from 1 to {}";
  throw omblen::ValueError(
      fmt::format("{} must be {}, not {}", row.key, fmt::format(fmt::runtime(must), row.max), shown));
}

// The value of an as_written row converted by `convert`, and the text the
// file gives for the error; absent when unset. A text that does not convert
// is out of the row's range.
template <class T, class Convert>
std::optional<std::pair<T, std::string>> written(const omblen::Config& config, const Setting& row,
                                                 Convert convert) {
  const std::optional<std::string> text = config.get(row.key);
  if (!text) return std::nullopt;
  const std::string shown = fmt::format("\"{}\"", *text);
  try {
    return std::pair<T, std::string>(convert(omblen::ConfigValue(*text)), shown);
  } catch (const omblen::ValueError&) {
    out_of_range(row, shown);
  }
}

}  // namespace

// The span keeps the order of the rows, so moving a row also moves it in whatever walks this span.
std::span<const Setting> SETTINGS() { return ROWS; }

Lookup lookup_of(const Setting& row) {
  switch (row.kind) {
    case Kind::Integer:
    case Kind::Port:
      return Lookup::Integer;
    case Kind::Seconds:
      return Lookup::Number;
    case Kind::Text:
    case Kind::Path:
    case Kind::Boolean:
      break;
  }
  return Lookup::Text;
}

std::optional<std::string> default_text(const Setting& row) {
  if (row.posix) {
    if (row.form == DefaultForm::Cores) return "number of cores";
    if (row.form == DefaultForm::UnderWorkPath) return fmt::format("{{WORK_PATH}}/{}", row.posix);
    return row.posix;
  }
  if (row.fallback != 0) return fmt::format("{}", row.fallback);
  if (row.otherwise) return row.otherwise;
  return std::nullopt;
}

std::int64_t read_int(const omblen::Config& config, const char* key) {
  const Setting& row = row_of(key, {Kind::Integer, Kind::Port});
  std::optional<std::int64_t> v;
  std::string shown;
  if (row.as_written) {
    if (auto w = written<std::int64_t>(config, row, [](const auto& text) { return omblen::to_int(text); }))
      std::tie(v, shown) = *w;
  } else if ((v = config.get_int(key))) {
    shown = std::to_string(*v);
  }
  if (!v) {
    // A source without the defaults table still gets the row's default.
    if (row.posix && row.form == DefaultForm::AsKind) return std::stoll(row.posix);
    return static_cast<std::int64_t>(row.fallback);
  }
  const bool fits = row.kind == Kind::Port ? *v >= 0 && *v <= std::numeric_limits<std::uint16_t>::max()
                                           : row.max == 0 || (*v >= 1 && *v <= row.max);
  if (!fits) out_of_range(row, shown);
  return *v;
}

std::chrono::milliseconds read_seconds(const omblen::Config& config, const char* key) {
  const Setting& row = row_of(key, {Kind::Seconds});
  const auto in_ms = [](double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0 + 0.5));
  };
  std::optional<double> v;
  std::string shown;
  if (row.as_written) {
    if (auto w = written<double>(config, row, [](const auto& text) { return omblen::to_float(text); }))
      std::tie(v, shown) = *w;
  } else if ((v = config.get_float(key))) {
    shown = fmt::format("{}", *v);
  }
  if (!v) return in_ms(row.fallback);
  if (!(*v > 0) || (row.max != 0 && *v > static_cast<double>(row.max))) out_of_range(row, shown);
  return in_ms(*v);
}

bool read_bool(const omblen::Config& config, const char* key) {
  const Setting& row = row_of(key, {Kind::Boolean});
  return omblen::to_bool(config.get(key).value_or(row.posix ? row.posix : "false"));
}

std::optional<std::string> read_text(const omblen::Config& config, const char* key) {
  const Setting& row = row_of(key, {Kind::Text, Kind::Path});
  if (std::optional<std::string> v = config.get(key)) return v;
  if (row.posix && row.form == DefaultForm::AsKind) return std::string(row.posix);
  if (row.otherwise) return std::string(row.otherwise);
  return std::nullopt;
}

// Uses the same test as find_setting, so both agree on which rows are families.
bool is_family(const Setting& row) { return is_pattern(row.key); }

// The trailing "*" is tried first, then the braces, then plain equality. A pattern with both would
// therefore have its braces compared as literal text.
bool key_matches(std::string_view pattern, std::string_view key) {
  if (!pattern.empty() && pattern.back() == '*') {
    // What is left is a required beginning, and the ending may be empty: "server.allowed_clients*"
    // matches "server.allowed_clients" itself as well as "server.allowed_clients.jobs".
    pattern.remove_suffix(1);
    // substr shortens its count for a key that is too short, so such a key compares unequal and
    // does not throw.
    return key.substr(0, pattern.size()) == pattern;
  }
  const auto open = pattern.find('{');
  if (open == std::string_view::npos) return pattern == key;
  const auto close = pattern.find('}', open);
  // A "{" that is never closed is no placeholder; the whole pattern is then compared as it stands.
  if (close == std::string_view::npos) return pattern == key;
  // For "{service_type}.log.file" the head is empty and the tail is ".log.file". Only the first
  // placeholder is expanded; a second one would stay in the tail as literal text.
  const std::string_view head = pattern.substr(0, open), tail = pattern.substr(close + 1);
  // Strictly longer, so the placeholder takes at least one character: ".log.file" has 9 characters
  // against 0 + 9 and fails, while "api.log.file" has 12 and passes. The length test must stay
  // first, since it also keeps the head and tail from overlapping and the subtraction from
  // wrapping below zero.
  return key.size() > head.size() + tail.size() && key.substr(0, head.size()) == head &&
         key.substr(key.size() - tail.size()) == tail;
}

const Setting* find_setting(std::string_view key) {
  // Exact rows get a full pass of their own, so "worker.log.file" finds its own row with its
  // default path and not the family row, which has none, wherever the two stand in the table.
  for (const Setting& s : ROWS)
    if (!is_pattern(s.key) && key == s.key) return &s;
  // Among families the first match in table order wins: "server.allowed_clients.log.file" fits
  // both patterns and gets the "server.allowed_clients*" row, which stands earlier.
  for (const Setting& s : ROWS)
    if (is_pattern(s.key) && key_matches(s.key, key)) return &s;
  return nullptr;
}

std::vector<std::string> unknown_keys(const omblen::FileConfig& config) {
  // The shorter prefixes are shared with other services: only our own is ours to judge.
  const std::string own = std::string(CONFIG_PREFIX) + ".";
  std::vector<std::string> out;
  // The prefix is compared with its dot, so a longer word that merely begins the same way is
  // passed over, and so is an option that is the prefix with nothing after it. The lookup is
  // case-sensitive and the options arrive in lower case, so a new row's key must be written in
  // lower case or its option is reported as unknown.
  for (const std::string& option : config.ini().options(omblen::DEFAULT_SECTION))
    if (option.size() > own.size() && option.compare(0, own.size(), own) == 0 &&
        !find_setting(std::string_view(option).substr(own.size())))
      out.push_back(option);
  return out;
}

}  // namespace tarvo::executor
