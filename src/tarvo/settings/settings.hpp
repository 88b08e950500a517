// Work path and platform flag of the agent, fixed once when first read.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "omblen/platform.hpp"

namespace tarvo::settings {

using omblen::IS_WINDOWS;

// Looks a variable up in the environment (replaceable in tests).
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> process_env(const std::string& name);

// The work path for a platform: "WORK_PATH" when set and not empty, else
// "C:\tarvo" on Windows and "/opt/tarvo/" elsewhere.
std::string work_path_for(omblen::Platform platform, const EnvLookup& env);

// The process's work path. The first call loads ".env" (searched from the
// executable's directory upwards; a failed search is logged at info level)
// and then fixes the value.
const std::string& get_work_path();

// Directory of the running executable (resolved once).
const std::string& executable_dir();

}  // namespace tarvo::settings
