// Logging set-up from a YAML file shipped in a package's data directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "omblen/json.hpp"
#include "omblen/log/envelope.hpp"

namespace omblen::log {

// Arguments of init_logging; every one is optional.
struct InitLoggingArgs {
  // The package whose data directory holds the file (see
  // set_package_data_directory).
  std::string name = "omblen.log";
  // The file's path relative to that directory; an absolute path is used as
  // it is.
  std::string filename = "logging.yaml";
  // Logger settings merged into "loggers"; an entry replaces the file's
  // logger of the same name.
  std::optional<Json> override_loggers;
  std::string log_type{ConfigLogData::DEFAULT_TYPE};
  std::string log_sub_type{ConfigLogData::DEFAULT_SUB_TYPE};
  std::optional<std::string> datacenter;   // absent: ConfigLogData::DEFAULT_DATACENTER
  std::optional<std::string> environment;  // absent: ConfigLogData::DEFAULT_ENVIRONMENT; upper-cased
  // Settings for handlers by factory or by name: {factory or handler name:
  // {setting: value}}; every handler whose "()" or "class" names the factory
  // exactly gets them, replacing what the file says (the daemon's log file
  // name, for example), and then a handler gets those given under its own
  // name.
  std::optional<Json> handler_settings;
};

// The data directory of a package, for init_logging. Thread-safe.
void set_package_data_directory(std::string package, std::string directory);
// Throws LookupError naming a package whose data directory is unknown.
std::string package_data_directory(std::string_view package);

// What init_logging does to a parsed configuration before applying it: the
// deployment values written into every formatter whose "()" is exactly
// "omblen.log.TesselServiceStructuredFormatter" (others are left alone),
// logger overrides merged, handler settings applied. Throws ValueError when
// the mapping has no "formatters" mapping.
Json prepare_logging_config(Json config, const InitLoggingArgs& args);

// Configures logging from the file: reads it (UTF-8 YAML of plain mappings,
// lists and scalars), prepares it (above), hands it to dict_config, routes
// runtime warnings (warn()) into logging, and finds the host address of the
// envelopes. A second call configures logging again
// from the file. Throws IOError naming a file that cannot be read, and
// ValueError naming the file when it is not valid YAML, has no formatters
// mapping or its configuration fails (the cause nested). Call it from one
// thread at a time.
void init_logging(const InitLoggingArgs& args = {});

}  // namespace omblen::log
