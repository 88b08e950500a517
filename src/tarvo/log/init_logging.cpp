#include "tarvo/log/init_logging.hpp"

#include <filesystem>

#include "omblen/file_system.hpp"
#include "omblen/log/setup.hpp"
#include "omblen/platform.hpp"
#include "tarvo/executor/single_file.hpp"
#include "tarvo/log/log_context.hpp"

namespace tarvo::log {

std::string settings_data_directory(const std::string& filename) {
  omblen::FileStatus st;
  omblen::FileSystem& fs = omblen::FileSystem::posix();
  // The single-file executable carries its own copies in its unpack directory.
  if (const executor::FrozenRuntime rt = executor::frozen_runtime(); rt.single_file())
    if (fs.stat(omblen::FileSystem::CWD, omblen::path_join(*rt.unpack_dir, filename), st) == 0)
      return *rt.unpack_dir;
  const std::string installed = TARVO_INSTALL_DATADIR;
  if (fs.stat(omblen::FileSystem::CWD, omblen::path_join(installed, filename), st) == 0) return installed;
  return omblen::path_join(TARVO_SOURCE_DIR, "src/tarvo/settings");
}

void init_logging(const std::string& filename, const omblen::Config& config, const std::string& subtype,
                  std::optional<std::string> log_file, std::optional<std::string> access_file) {
  register_log_factories();
  omblen::log::set_package_data_directory("tarvo.settings", settings_data_directory(filename));
  omblen::log::InitLoggingArgs args;
  args.name = "tarvo.settings";
  args.filename = filename;
  args.log_type = "kyx";
  args.log_sub_type = subtype;
  args.datacenter = config.get("kyx_datacenter");
  args.environment = config.get("kyx_environment");
  args.handler_settings = omblen::Json::object();
  if (log_file)
    args.handler_settings->emplace("omblen.log.WatchedFileHandler", omblen::Json{{"filename", *log_file}});
  if (!access_file) access_file = config.get("access.log.file");
  if (!access_file && log_file) {
    const std::string dir = std::filesystem::path(*log_file).parent_path().string();
    access_file = dir.empty() ? std::string(ACCESS_LOG_FILE) : omblen::path_join(dir, ACCESS_LOG_FILE);
  }
  if (access_file) args.handler_settings->emplace(ACCESS_HANDLER, omblen::Json{{"filename", *access_file}});
  omblen::log::init_logging(args);
}

}  // namespace tarvo::log
