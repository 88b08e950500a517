// The service's logging hook: logging configured from a YAML file of the
// settings package (its "logging/" folder).
#pragma once

#include <optional>
#include <string>

#include "omblen/config.hpp"

namespace tarvo::log {

inline constexpr const char* ACCESS_HANDLER = "access_file";
inline constexpr const char* ACCESS_LOG_FILE = "access.log";

// The data directory of the settings package for `filename` (relative to
// it): the installed share directory when the file exists there, else the
// settings folder of the source tree (a build run from its build tree).
std::string settings_data_directory(const std::string& filename);

// Configures logging from `filename` in the settings package with log type
// "kyx", the sub-type `subtype`, the datacenter `kyx_datacenter` and the
// environment `kyx_environment` of `config`, and the filters of this module
// available to the file. `log_file`, when given, becomes the file of every
// "omblen.log.WatchedFileHandler" of the file; the handler named
// ACCESS_HANDLER then writes `access.log.file` of `config`, by default
// ACCESS_LOG_FILE in the directory of `log_file`; `access_file`, when given,
// instead (a check that writes nowhere points both at /dev/null). Throws what
// omblen::log::init_logging throws (a missing or invalid file names it).
void init_logging(const std::string& filename, const omblen::Config& config, const std::string& subtype,
                  std::optional<std::string> log_file = std::nullopt,
                  std::optional<std::string> access_file = std::nullopt);

}  // namespace tarvo::log
