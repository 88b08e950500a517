#include "tarvo/executor/config.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>

#include "omblen/dotenv.hpp"
#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/mutex.hpp"
#include "tarvo/executor/settings_table.hpp"
#include "tarvo/executor/single_file.hpp"

namespace tarvo::executor {

using omblen::ConfigTable;
using omblen::ConfigValue;
using omblen::Platform;

namespace {

// The configuration once built; published through `ready` so that CONFIG()
// needs no lock after the first call.
struct State {
  omblen::Mutex mutex;
  std::unique_ptr<omblen::FileConfig> config GUARDED_BY(mutex);
  // Written once under the lock before `ready` is published, read after.
  ConfigTable defaults;
  std::atomic<const omblen::FileConfig*> ready{nullptr};
};

State& state() {
  static State s;
  return s;
}

void load_second_dotenv() {
  // A failure is logged and swallowed here, so a bad .env file does not stop the configuration
  // from being built.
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
  const bool windows = platform == Platform::Windows;
  ConfigTable t;
  for (const Setting& row : SETTINGS()) {
    if (!row.posix) continue;
    const std::string text = windows && row.windows ? row.windows : row.posix;
    const char* var = windows && row.windows_env ? row.windows_env : row.posix_env;
    // A variable that is set wins even when empty, as an explicit override.
    if (std::optional<std::string> from_env = var ? env(var) : std::nullopt) {
      t[row.key] = std::move(*from_env);
      continue;
    }
    if (row.form == DefaultForm::UnderWorkPath) {
      t[row.key] = omblen::path_join(platform, work_path, text);
    } else if (row.form == DefaultForm::Cores) {
      const unsigned threads = std::thread::hardware_concurrency();
      t[row.key] = ConfigValue(static_cast<std::int64_t>(threads > 0 ? threads : 1));
    } else if (row.kind == Kind::Integer || row.kind == Kind::Port) {
      t[row.key] = ConfigValue(static_cast<std::int64_t>(std::stoll(text)));
    } else if (row.kind == Kind::Boolean) {
      t[row.key] = ConfigValue(text == "true");
    } else {
      t[row.key] = text;
    }
  }
  return t;
}

void init_config(std::optional<std::string> filename, bool must_exist) {
  State& st = state();
  omblen::MutexLock lock(st.mutex);
  if (st.config) return;
  // The work path is fixed by the first ".env" alone: what only the second
  // one gives must not move the queue, the store or the service script.
  const std::string& work_path = settings::get_work_path();
  load_second_dotenv();
  ConfigTable table = config_defaults(omblen::HOST_PLATFORM, settings::process_env, work_path);
  // A file that does not parse throws here and leaves CONFIG unset for a retry.
  auto config = std::make_unique<omblen::FileConfig>(std::string(CONFIG_PREFIX), std::move(filename), table,
                                                     must_exist);
  st.defaults = std::move(table);
  st.config = std::move(config);
  st.ready.store(st.config.get(), std::memory_order_release);
}

bool config_must_exist(const std::optional<std::string>& named) {
  return named && *named != omblen::DEFAULT_FILENAME;
}

const omblen::Config& CONFIG() {
  State& st = state();
  if (const auto* c = st.ready.load(std::memory_order_acquire)) return *c;
  init_config();
  return *st.ready.load(std::memory_order_acquire);
}

const ConfigTable& CONFIG_DEFAULTS() {
  // Forces the build first; after that the defaults no longer change, so the reference can be read
  // without the mutex.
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
  // Tests for presence, not for the value, so a configured 0 is returned like any other number.
  if (!v) not_set(key);
  return *v;
}

std::optional<std::int64_t> port_setting(const omblen::Config& config, const std::string& key) {
  std::optional<std::int64_t> port = config.get_int(key);
  // A default of the caller's own keeps the defaults table out: what is left
  // is what the file says.
  if (config.get_int(key, omblen::ConfigValue(std::string("0"))) != 0) return port;
  const std::optional<std::string> text = config.get(key, omblen::ConfigValue(std::string()));
  if (text && !text->empty() && omblen::to_int(omblen::ConfigValue(*text)) == 0) return 0;
  return port;
}

// An unset key compares unequal to the text, so it counts as not a customer.
bool is_customer(const omblen::Config& config) { return config.get("type") == std::string("customer"); }

bool is_single_file() { return frozen_runtime().single_file(); }

}  // namespace tarvo::executor
