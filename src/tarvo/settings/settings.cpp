#include "tarvo/settings/settings.hpp"

#include <cstdlib>
#include <exception>
#include <filesystem>

#include "omblen/dotenv.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/platform.hpp"
#include "tarvo/settings/executable.hpp"

namespace tarvo::settings {

std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// An empty WORK_PATH counts as unset: an empty work path would put the queue
// and store under the current directory.
std::string work_path_for(omblen::Platform platform, const EnvLookup& env) {
  if (auto v = env("WORK_PATH"); v && !v->empty()) return *v;
  return platform == omblen::Platform::Windows ? "C:\\tarvo" : "/opt/tarvo/";
}

const std::string& executable_dir() {
  static const std::string dir = [] {
    const std::string exe = executable_path();
    if (exe.empty()) {
      // Without it the search starts where the process runs.
      std::error_code ec;
      std::filesystem::path cwd = std::filesystem::current_path(ec);
      return ec ? std::string(".") : cwd.string();
    }
    const std::size_t end = exe.find_last_of(omblen::IS_WINDOWS ? "/\\" : "/");
    return end == std::string::npos ? std::string(".") : exe.substr(0, end);
  }();
  return dir;
}

const std::string& get_work_path() {
  static const std::string path = [] {
    try {
      omblen::load_dotenv(executable_dir());
    } catch (const std::exception&) {
      omblen::log::get_logger("tarvo.settings").info("Error while searching for a .env file");
    }
    return work_path_for(omblen::HOST_PLATFORM, process_env);
  }();
  return path;
}

}  // namespace tarvo::settings
