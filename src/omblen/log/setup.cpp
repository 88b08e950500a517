/*
 * Turns a package's YAML file into the active logging configuration. init_logging finds the
 * directory registered for the package, reads and parses the file, passes the result through
 * prepare_logging_config and hands it to dict_config. The directory must therefore be registered
 * with set_package_data_directory beforehand, in a process-wide map guarded by a mutex. Failures
 * from parsing onwards are rethrown as ValueError with the file's path, while lookup and read
 * errors pass through unchanged.
 */
#include "omblen/log/setup.hpp"

#include <fmt/format.h>

#include <map>

#include "omblen/errors.hpp"
#include "omblen/files.hpp"
#include "omblen/log/config.hpp"
#include "omblen/log/envelope.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/mutex.hpp"
#include "omblen/platform.hpp"
#include "omblen/unicode.hpp"

namespace omblen::log {

namespace {

constexpr const char* STRUCTURED_FORMATTER = "omblen.log.TesselServiceStructuredFormatter";

// The transparent comparator std::less<> lets package_data_directory search by string_view without
// building a string.
struct DataDirectories {
  omblen::Mutex mutex;
  std::map<std::string, std::string, std::less<>> dirs GUARDED_BY(mutex);
};

DataDirectories& data_directories() {
  static auto* d = new DataDirectories;
  return *d;
}

}  // namespace

void set_package_data_directory(std::string package, std::string directory) {
  DataDirectories& d = data_directories();
  omblen::MutexLock g(d.mutex);
  d.dirs[std::move(package)] = std::move(directory);
}

// Returns a copy made under the lock, so a later registration for the same package can't change it
// under the caller.
std::string package_data_directory(std::string_view package) {
  DataDirectories& d = data_directories();
  omblen::MutexLock g(d.mutex);
  auto it = d.dirs.find(package);
  if (it == d.dirs.end())
    throw LookupError(fmt::format("No data directory is known for package '{}'", package));
  return it->second;
}

Json prepare_logging_config(Json config, const InitLoggingArgs& args) {
  const std::string datacenter = args.datacenter.value_or(std::string(ConfigLogData::DEFAULT_DATACENTER));
  const std::string environment =
      to_upper(args.environment.value_or(std::string(ConfigLogData::DEFAULT_ENVIRONMENT)));

  // The tests run left to right, so "formatters" is only accessed in a mapping known to contain
  // it. An empty mapping passes.
  if (!config.is_object() || !config.contains("formatters") || !config["formatters"].is_object())
    throw ValueError("The logging configuration has no 'formatters' mapping");
  for (auto& [name, formatter] : config["formatters"].items()) {
    if (!formatter.is_object()) continue;
    auto factory = formatter.find("()");
    if (factory == formatter.end() || *factory != STRUCTURED_FORMATTER) continue;
    formatter["log_type"] = args.log_type;
    formatter["log_sub_type"] = args.log_sub_type;
    formatter["environment"] = environment;
    formatter["datacenter"] = datacenter;
  }
  if (args.override_loggers) {
    if (!args.override_loggers->is_object()) throw ValueError("override_loggers must be a mapping");
    if (!config.contains("loggers") || !config["loggers"].is_object()) config["loggers"] = Json::object();
    // Replaces the whole entry: overriding "app" with {"level": "DEBUG"} also drops the handlers
    // the file gave "app".
    for (const auto& [name, settings] : args.override_loggers->items()) config["loggers"][name] = settings;
  }
  if (args.handler_settings && config.contains("handlers") && config["handlers"].is_object()) {
    if (!args.handler_settings->is_object()) throw ValueError("handler_settings must be a mapping");
    for (auto& [name, handler] : config["handlers"].items()) {
      if (!handler.is_object()) continue;
      // "()" takes precedence over "class". The first of them that holds a string decides, and the
      // loop ends there even when no settings exist for that factory.
      for (const char* key : {"()", "class"}) {
        auto factory = handler.find(key);
        if (factory == handler.end() || !factory->is_string()) continue;
        auto settings = args.handler_settings->find(factory->get<std::string>());
        if (settings != args.handler_settings->end() && settings->is_object())
          for (const auto& [k, v] : settings->items()) handler[k] = v;
        break;
      }
      // Runs after the factory's settings so that the handler's own win: if the factory sets
      // "level" to "INFO" and the name sets "ERROR", the handler gets "ERROR".
      auto own = args.handler_settings->find(name);
      if (own != args.handler_settings->end() && own->is_object())
        for (const auto& [k, v] : own->items()) handler[k] = v;
    }
  }
  return config;
}

void init_logging(const InitLoggingArgs& args) {
  std::string path = path_join(package_data_directory(args.name), args.filename);
  std::string text = read_file(path);
  if (!is_valid_utf8(text)) throw ValueError(fmt::format("{} is not valid UTF-8", path));
  Json config;
  try {
    config = load_yaml(text);
  } catch (const std::exception& e) {
    throw ValueError(fmt::format("{} is not valid YAML: {}", path, e.what()));
  }
  try {
    config = prepare_logging_config(std::move(config), args);
  } catch (const std::exception& e) {
    throw ValueError(fmt::format("{}: {}", path, e.what()));
  }
  IP();
  try {
    dict_config(config);
  } catch (const std::exception& e) {
    // Nesting keeps the original exception as the cause, so exception_info can list it below this
    // one in a trace.
    std::throw_with_nested(
        ValueError(fmt::format("Unable to configure logging from {}: {}", path, e.what())));
  }
  // Reached only once dict_config has succeeded; a failed configuration leaves warning capture as
  // it was.
  capture_warnings(true);
}

}  // namespace omblen::log
