#include "tarvo/executor/config.hpp"

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "omblen/dotenv.hpp"
#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "tarvo/executor/single_file.hpp"

namespace tarvo::executor {

using omblen::ConfigTable;
using omblen::ConfigValue;
using omblen::Platform;

namespace {

struct PlatformDefault {
  const char* key;
  const char* posix;
  const char* posix_env;  // nullptr: not read from the environment
  const char* windows;
  const char* windows_env;
};

constexpr PlatformDefault PLATFORM_DEFAULTS[] = {
    {"tarvo_dir", "/opt/tarvo", "TARVO_DIR", "C:\\tarvo", "TARVO_INSTALL_DIR"},
    {"ops_install_path", "/var/opt/tarvo/ops", "OPS_INSTALL_PATH", "C:\\tarvo\\var\\ops", "OPS_INSTALL_PATH"},
    {"ops_environment", "/var/opt/tarvo/ops/env", "OPS_ENVIRONMENT", "C:\\tarvo\\var\\ops\\env",
     "TARVO_OPS_ENVIRONMENT"},
    {"installer_config_file", "/etc/tarvo/installer.conf", "INSTALLER_CONFIG_FILE",
     "C:\\tarvo\\installer\\installer.conf", "INSTALLER_CONFIG_FILE"},
    {"installer_exe", "/opt/tarvo/bin/package-installer", "INSTALLER_EXE", "C:\\tarvo\\bin\\package-installer",
     "INSTALLER_EXE"},
    {"ops_runner_exe", "/opt/tarvo/bin/tarvo-ops-runner", "OPS_RUNNER_EXE", "C:\\tarvo\\bin\\tarvo-ops-runner",
     "OPS_RUNNER_EXE"},
    {"versions_file_name", "pkgs.VERSION", "VERSIONS_FILE_NAME", "pkgs.VERSION", "VERSIONS_FILE_NAME"},
    {"installer_tmp_dir", "/opt/tarvo/tmp", "INSTALLER_TMP_DIR", "C:\\tarvo\\tmp", "INSTALLER_TMP_DIR"},
    {"queue.type", "LinuxExt4Queue", nullptr, "WindowsQueue", nullptr},
    {"runop_dir", "bin", nullptr, "Scripts", nullptr},
    {"server.log.config", "logging/agent-server.yaml", nullptr, "logging\\agent-server-win.yaml", nullptr},
    {"server.log.file", "/var/log/tarvo/server.log", nullptr, "C:\\tarvo\\log\\server.log", nullptr},
    {"server.ssl_certificate", "/opt/tarvo/ssl/executor.crt", nullptr, "C:\\tarvo\\ssl\\executor.crt", nullptr},
    {"server.ssl_private_key", "/opt/tarvo/ssl/executor.key", nullptr, "C:\\tarvo\\ssl\\executor.key", nullptr},
    {"server.ssl_ca_certs", "/opt/tarvo/ssl/client_ca.crt", nullptr, "C:\\tarvo\\ssl\\client_ca.crt", nullptr},
    {"service_group", "tarvo", nullptr, "Administrators", nullptr},
    {"store.type", "LinuxExt4Store", nullptr, "WindowsStore", nullptr},
    {"agent_environment", "/opt/tarvo/env", nullptr, "C:\\tarvo\\env", nullptr},
    {"worker.log.config", "logging/agent-worker.yaml", nullptr, "logging\\agent-worker-win.yaml", nullptr},
    {"worker.log.file", "/var/log/tarvo/worker.log", nullptr, "C:\\tarvo\\log\\worker.log", nullptr},
};

// The configuration once built; published through `ready` so that CONFIG()
// needs no lock after the first call.
struct State {
  std::mutex mutex;
  std::unique_ptr<omblen::FileConfig> config;
  ConfigTable defaults;
  std::atomic<const omblen::FileConfig*> ready{nullptr};
};

State& state() {
  static State s;
  return s;
}

void load_second_dotenv() {
  try {
    if (is_single_file())
      omblen::load_dotenv(std::filesystem::current_path().string());
    else
      omblen::load_dotenv(settings::executable_dir());
  } catch (const std::exception&) {
    omblen::log::get_logger("tarvo.executor").info("Error while searching for a .env file");
  }
}

}  // namespace

ConfigTable config_defaults(Platform platform, const settings::EnvLookup& env, const std::string& work_path) {
  const auto i = [](std::int64_t v) { return ConfigValue(v); };
  const auto s = [](std::string v) { return ConfigValue(std::move(v)); };
  unsigned threads = std::thread::hardware_concurrency();
  ConfigTable t{
      {"kyx_datacenter", s("local")},
      {"kyx_environment", s("local")},
      {"job_requeue_delay", i(5)},
      {"no_job_sleep_seconds", i(1)},
      {"queue.name", s("executor")},
      {"queue.path", s(omblen::path_join(platform, work_path, "executor"))},
      {"queue.visibility_timeout", i(2)},
      {"restart_trigger", s(omblen::path_join(platform, work_path, "restart"))},
      {"server.host", s("0.0.0.0")},
      {"server.port", i(2224)},
      {"service_user", s("tarvo")},
      {"store.path", s(omblen::path_join(platform, work_path, "executor"))},
      {"type", s("customer")},
      {"agent.log.default_num_lines", i(1000)},
      {"server.threads", i(threads > 0 ? threads : 1)},
      {"durable_writes", ConfigValue(true)},
  };
  const bool windows = platform == Platform::Windows;
  for (const auto& d : PLATFORM_DEFAULTS) {
    const char* var = windows ? d.windows_env : d.posix_env;
    std::optional<std::string> from_env = var ? env(var) : std::nullopt;
    // A variable that is set wins even when empty, as an explicit override.
    t[d.key] = from_env ? std::move(*from_env) : std::string(windows ? d.windows : d.posix);
  }
  return t;
}

void init_config(std::optional<std::string> filename) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mutex);
  if (st.config) return;
  // The work path is fixed by the first ".env" alone: what only the second
  // one gives must not move the queue, the store or the service script.
  const std::string& work_path = settings::get_work_path();
  load_second_dotenv();
  ConfigTable table = config_defaults(omblen::HOST_PLATFORM, settings::process_env, work_path);
  // A file that does not parse throws here and leaves CONFIG unset for a retry.
  auto config = std::make_unique<omblen::FileConfig>(std::string(CONFIG_PREFIX), std::move(filename), table);
  st.defaults = std::move(table);
  st.config = std::move(config);
  st.ready.store(st.config.get(), std::memory_order_release);
}

const omblen::Config& CONFIG() {
  State& st = state();
  if (const auto* c = st.ready.load(std::memory_order_acquire)) return *c;
  init_config();
  return *st.ready.load(std::memory_order_acquire);
}

const ConfigTable& CONFIG_DEFAULTS() {
  CONFIG();
  return state().defaults;
}

namespace {

[[noreturn]] void not_set(const std::string& key) {
  throw omblen::ValueError(fmt::format("Configuration key {} is not set", key));
}

}  // namespace

std::string required(const omblen::Config& config, const std::string& key) {
  auto v = config.get(key);
  if (!v) not_set(key);
  return *v;
}

std::int64_t required_int(const omblen::Config& config, const std::string& key) {
  auto v = config.get_int(key);
  if (!v) not_set(key);
  return *v;
}

bool is_customer(const omblen::Config& config) { return config.get("type") == std::string("customer"); }

bool is_single_file() { return frozen_runtime().single_file(); }

}  // namespace tarvo::executor
