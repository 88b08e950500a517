#include "tarvo/executor/installer/frozen_package_manager.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "omblen/errors.hpp"
#include "omblen/file_system.hpp"
#include "omblen/files.hpp"
#include "omblen/json.hpp"
#include "omblen/platform.hpp"
#include "tarvo/executor/installer/errors.hpp"
#include "tarvo/executor/installer/package_metadata.hpp"
#include "tarvo/executor/settings_table.hpp"

namespace tarvo::executor::installer {

namespace {

// The version file's mapping; empty when the file does not exist.
std::map<std::string, std::string> load_packaged_versions(const std::string& file) {
  omblen::FileStatus st;
  if (const int err = omblen::FileSystem::posix().stat(omblen::FileSystem::CWD, file, st); err != 0) {
    if (err == ENOENT || err == ENOTDIR) return {};
    throw omblen::os_error(err, file);
  }
  omblen::Json j = omblen::loads(omblen::read_file(file));
  if (!j.is_object()) throw omblen::ValueError(fmt::format("{} does not hold a JSON object", file));
  std::map<std::string, std::string> versions;
  for (const auto& [name, version] : j.items()) {
    if (!version.is_string())
      throw omblen::ValueError(fmt::format("{}: the version of {} is not a text", file, name));
    versions[name] = version.get<std::string>();
  }
  return versions;
}

}  // namespace

FrozenPackageManager::FrozenPackageManager(InstallOptions options, const omblen::Config& config,
                                           const FrozenRuntime& runtime) {
  if (!runtime.single_file()) throw NotSingleFileExecutable();
  env_ = installer_environment(options.installer_config_file, config);
  index_url_ = std::move(options.index_url);
  if (options.install_to) {
    supports_installations_ = true;
    install_to_ = *options.install_to;
    installer_exe_ = config.get("installer_exe").value_or("");
    // Packages installed there must be found by their names from now on.
    append_package_search_path(install_to_);
    env_["OPS_INSTALL_PATH"] = install_to_;
  }
  const std::string name = read_text(config, "versions_file_name").value_or("");
  packaged_versions_ = load_packaged_versions(omblen::path_join(*runtime.unpack_dir, name));
}

const std::string& FrozenPackageManager::install_to() const {
  if (!supports_installations_) throw NotAllowed("NO INSTALLATIONS_ALLOWED");
  return install_to_;
}

std::optional<std::string> FrozenPackageManager::get_package_version(const std::string& package_name) {
  // The packaged version wins: a copy of the same package in the extension folder does not change
  // the answer.
  if (auto it = packaged_versions_.find(package_name); it != packaged_versions_.end()) return it->second;
  return metadata_version(package_name, package_search_path());
}

void FrozenPackageManager::reset() {
  if (!supports_installations_) throw NotAllowed("reset not allowed");
  recreate_folder(install_to_);
}

std::optional<std::string> FrozenPackageManager::install(const std::string& requirement) {
  if (!supports_installations_) throw NotAllowed("package installation not allowed");
  omblen::FileStatus st;
  if (omblen::FileSystem::posix().stat(omblen::FileSystem::CWD, install_to_, st) != 0)
    recreate_folder(install_to_);
  Requirement req = parse_requirement(requirement);
  run_installer(installer_command(installer_exe_, install_to_, index_url_, req), env_, requirement);
  return get_package_version(requirement);
}

std::string FrozenPackageManager::str() const {
  // The variable may be absent from the environment, so it is looked up with find and shown as
  // "NOT SET" in that case.
  auto it = env_.find(INSTALLER_CONFIG_VARIABLE);
  return fmt::format("FrozenPackageManager(install_to={}, index_url={}, installer_config_file={})",
                     supports_installations_ ? install_to_ : std::string("[NO INSTALLATIONS ALLOWED]"),
                     index_url_.value_or("None"), it != env_.end() ? it->second : std::string("NOT SET"));
}

}  // namespace tarvo::executor::installer
