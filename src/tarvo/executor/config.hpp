// The executor configuration: built-in defaults, environment overrides and the
// locally cached ini file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "omblen/config.hpp"
#include "omblen/platform.hpp"
#include "tarvo/settings/settings.hpp"

namespace tarvo::executor {

inline constexpr const char* CONFIG_PREFIX = "morva.tarvo.executor";
inline const std::vector<std::string> SERVICE_CONFIG_PATHS{"morva/tarvo"};

// The defaults table for a platform; environment variables named by the table
// are read now through `env`, and paths are joined onto `work_path`.
omblen::ConfigTable config_defaults(omblen::Platform platform, const settings::EnvLookup& env,
                                    const std::string& work_path);

// Builds the process's CONFIG from `filename` (absent: the default ini path).
// The first call wins; it fixes the work path (first ".env"), then loads the
// second ".env" file. Throws the ini parser's error when the file does not
// parse, and with `must_exist` (a file the operator named) omblen::IOError
// naming a file that cannot be read.
void init_config(std::optional<std::string> filename = std::nullopt, bool must_exist = false);

// Whether a configuration file given on a command line must be readable:
// every one but the built-in path, which keeps its meaning (missing: empty)
// even when named, as the packaged defaults file names it.
bool config_must_exist(const std::optional<std::string>& named);

// The process's configuration (built by init_config, or on first use with the
// default file). Read-only and shared by all threads.
const omblen::Config& CONFIG();

// The defaults table CONFIG was built with.
const omblen::ConfigTable& CONFIG_DEFAULTS();

// The value of a key that the caller cannot do without; omblen::ValueError
// naming the key when it is not set.
std::string required(const omblen::Config& config, const std::string& key);
std::int64_t required_int(const omblen::Config& config, const std::string& key);

// The integer lookup of a listening port (server.port, server.metrics_port),
// except that a zero the file gives, where no prefix sets another port, asks
// the system for a free port (0) instead of falling back to the default: the
// daemon logs the port it was given. Throws what the integer lookup throws.
std::optional<std::int64_t> port_setting(const omblen::Config& config, const std::string& key);

// True when `type` equals "customer" exactly; read anew on every call.
bool is_customer(const omblen::Config& config = CONFIG());

// True when the process runs as the single-file executable.
bool is_single_file();

}  // namespace tarvo::executor
