#include "tarvo/executor/settings_table.hpp"

#include <algorithm>

#include "tarvo/executor/config.hpp"

namespace tarvo::executor {

namespace {

using L = Lookup;
using F = DefaultForm;

// Grouped as an operator reads them; the listing of --check-config keeps this order.
constexpr Setting ROWS[] = {
    {.key = "type", .posix = "customer"},
    {.key = "server.host", .posix = "0.0.0.0"},
    {.key = "server.port", .lookup = L::Integer, .posix = "2224", .form = F::Integer},
    {.key = "server.threads", .lookup = L::Integer, .posix = "", .form = F::Cores},
    {.key = "server.handler_threads", .lookup = L::Integer, .otherwise = "twice server.threads, from 4 to 8"},
    {.key = "server.slow_threads", .lookup = L::Integer, .otherwise = "2"},
    {.key = "server.ssl_certificate",
     .posix = "/opt/tarvo/ssl/executor.crt",
     .windows = "C:\\tarvo\\ssl\\executor.crt"},
    {.key = "server.ssl_private_key",
     .posix = "/opt/tarvo/ssl/executor.key",
     .windows = "C:\\tarvo\\ssl\\executor.key"},
    {.key = "server.ssl_ca_certs",
     .posix = "/opt/tarvo/ssl/client_ca.crt",
     .windows = "C:\\tarvo\\ssl\\client_ca.crt"},
    {.key = "server.ssl_crl"},
    {.key = "server.handshake_timeout", .lookup = L::Number, .otherwise = "10"},
    {.key = "server.request_timeout", .lookup = L::Number, .otherwise = "30"},
    {.key = "server.idle_timeout", .lookup = L::Number, .otherwise = "60"},
    {.key = "server.max_connections",
     .lookup = L::Integer,
     .otherwise = "the soft limit on open descriptors less 128"},
    {.key = "server.max_connections_per_client",
     .lookup = L::Integer,
     .otherwise = "a quarter of server.max_connections, at most 64"},
    {.key = "server.allowed_clients*"},
    {.key = "server.metrics_host", .otherwise = "127.0.0.1"},
    {.key = "server.metrics_port", .lookup = L::Integer, .otherwise = "off"},
    {.key = "service_user", .posix = "tarvo"},
    {.key = "service_group", .posix = "tarvo", .windows = "Administrators"},
    {.key = "queue.type", .posix = "LinuxExt4Queue", .windows = "WindowsQueue"},
    {.key = "queue.name", .posix = "executor"},
    {.key = "queue.path", .posix = "executor", .form = F::UnderWorkPath},
    {.key = "queue.visibility_timeout", .lookup = L::Integer, .posix = "2", .form = F::Integer},
    {.key = "queue.server"},
    {.key = "queue.port"},
    {.key = "queue.database"},
    {.key = "queue.schema"},
    {.key = "queue.username"},
    {.key = "queue.password", .secret = true},
    {.key = "queue.lock_timeout"},
    {.key = "queue.connect_timeout", .lookup = L::Number, .otherwise = "10"},
    {.key = "queue.statement_timeout", .lookup = L::Number, .otherwise = "10"},
    {.key = "queue.pool_size", .lookup = L::Integer, .otherwise = "4"},
    {.key = "store.type", .posix = "LinuxExt4Store", .windows = "WindowsStore"},
    {.key = "store.name"},
    {.key = "store.path", .posix = "executor", .form = F::UnderWorkPath},
    {.key = "store.server"},
    {.key = "store.port"},
    {.key = "store.database"},
    {.key = "store.schema"},
    {.key = "store.username"},
    {.key = "store.password", .secret = true},
    {.key = "store.lock_timeout"},
    {.key = "store.connect_timeout", .lookup = L::Number, .otherwise = "10"},
    {.key = "store.statement_timeout", .lookup = L::Number, .otherwise = "10"},
    {.key = "store.pool_size", .lookup = L::Integer, .otherwise = "4"},
    // Read as text so that "false" counts (a boolean lookup skips it as unset).
    {.key = "durable_writes", .posix = "true", .form = F::Boolean},
    {.key = "restart_trigger", .posix = "restart", .form = F::UnderWorkPath},
    {.key = "server.log.config",
     .posix = "logging/agent-server.yaml",
     .windows = "logging\\agent-server-win.yaml"},
    {.key = "server.log.file", .posix = "/var/log/tarvo/server.log", .windows = "C:\\tarvo\\log\\server.log"},
    // Unset: access.log beside server.log.file.
    {.key = "access.log.file"},
    {.key = "worker.log.file", .posix = "/var/log/tarvo/worker.log", .windows = "C:\\tarvo\\log\\worker.log"},
    {.key = "{service_type}.log.file"},
    {.key = "agent.log.default_num_lines", .lookup = L::Integer, .posix = "1000", .form = F::Integer},
    {.key = "kyx_datacenter", .posix = "local"},
    {.key = "kyx_environment", .posix = "local"},
    {.key = "tarvo_dir",
     .posix = "/opt/tarvo",
     .windows = "C:\\tarvo",
     .posix_env = "TARVO_DIR",
     .windows_env = "TARVO_INSTALL_DIR"},
    {.key = "installer_exe",
     .posix = "/opt/tarvo/bin/package-installer",
     .windows = "C:\\tarvo\\bin\\package-installer",
     .posix_env = "INSTALLER_EXE"},
    {.key = "installer_config_file",
     .posix = "/etc/tarvo/installer.conf",
     .windows = "C:\\tarvo\\installer\\installer.conf",
     .posix_env = "INSTALLER_CONFIG_FILE"},
    {.key = "installer_tmp_dir",
     .posix = "/opt/tarvo/tmp",
     .windows = "C:\\tarvo\\tmp",
     .posix_env = "INSTALLER_TMP_DIR"},
    {.key = "ops_install_path",
     .posix = "/var/opt/tarvo/ops",
     .windows = "C:\\tarvo\\var\\ops",
     .posix_env = "OPS_INSTALL_PATH"},
    {.key = "ops_environment",
     .posix = "/var/opt/tarvo/ops/env",
     .windows = "C:\\tarvo\\var\\ops\\env",
     .posix_env = "OPS_ENVIRONMENT",
     .windows_env = "TARVO_OPS_ENVIRONMENT"},
    {.key = "versions_file_name", .posix = "pkgs.VERSION", .posix_env = "VERSIONS_FILE_NAME"},
    // Internal mode only.
    {.key = "server.https.port", .lookup = L::Integer},
    {.key = "server_cert"},
    {.key = "server_key"},
    {.key = "server_ca"},
    // The worker's: read from the same file, not by this daemon.
    {.key = "ops_runner_exe",
     .posix = "/opt/tarvo/bin/tarvo-ops-runner",
     .windows = "C:\\tarvo\\bin\\tarvo-ops-runner",
     .posix_env = "OPS_RUNNER_EXE"},
    {.key = "agent_environment", .posix = "/opt/tarvo/env", .windows = "C:\\tarvo\\env"},
    {.key = "runop_dir", .posix = "bin", .windows = "Scripts"},
    {.key = "worker.log.config",
     .posix = "logging/agent-worker.yaml",
     .windows = "logging\\agent-worker-win.yaml"},
    {.key = "job_requeue_delay", .posix = "5", .form = F::Integer},
    {.key = "no_job_sleep_seconds", .posix = "1", .form = F::Integer},
};

bool is_pattern(std::string_view key) {
  return key.find('{') != std::string_view::npos || (!key.empty() && key.back() == '*');
}

}  // namespace

std::span<const Setting> SETTINGS() { return ROWS; }

bool is_family(const Setting& row) { return is_pattern(row.key); }

bool key_matches(std::string_view pattern, std::string_view key) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return key.substr(0, pattern.size()) == pattern;
  }
  const auto open = pattern.find('{');
  if (open == std::string_view::npos) return pattern == key;
  const auto close = pattern.find('}', open);
  if (close == std::string_view::npos) return pattern == key;
  const std::string_view head = pattern.substr(0, open), tail = pattern.substr(close + 1);
  return key.size() > head.size() + tail.size() && key.substr(0, head.size()) == head &&
         key.substr(key.size() - tail.size()) == tail;
}

const Setting* find_setting(std::string_view key) {
  for (const Setting& s : ROWS)
    if (!is_pattern(s.key) && key == s.key) return &s;
  for (const Setting& s : ROWS)
    if (is_pattern(s.key) && key_matches(s.key, key)) return &s;
  return nullptr;
}

std::vector<std::string> unknown_keys(const omblen::FileConfig& config) {
  // The shorter prefixes are shared with other services: only our own is ours to judge.
  const std::string own = std::string(CONFIG_PREFIX) + ".";
  std::vector<std::string> out;
  for (const std::string& option : config.ini().options(omblen::DEFAULT_SECTION))
    if (option.size() > own.size() && option.compare(0, own.size(), own) == 0 &&
        !find_setting(std::string_view(option).substr(own.size())))
      out.push_back(option);
  return out;
}

}  // namespace tarvo::executor
