#include "tarvo/executor/installer/installer.hpp"

#include "omblen/file_system.hpp"
#include "tarvo/executor/installer/errors.hpp"
#include "tarvo/executor/installer/package_metadata.hpp"

namespace tarvo::executor::installer {

Installer::Installer(InstallOptions options, const omblen::Config& config)
    : env_(installer_environment(options.installer_config_file, config)),
      index_url_(std::move(options.index_url)),
      location_(std::move(options.install_to)),
      installer_exe_(config.get("installer_exe").value_or("")) {}

std::optional<std::string> Installer::get_package_version(const std::string& package_name) {
  std::vector<std::string> path = package_search_path();
  if (location_) path.push_back(*location_);
  return metadata_version(package_name, path);
}

void Installer::reset() {
  if (!location_) throw NotAllowed("reset not allowed");
  recreate_folder(*location_);
}

std::optional<std::string> Installer::install(const std::string& requirement) {
  if (location_) {
    omblen::FileStatus st;
    if (omblen::FileSystem::posix().stat(omblen::FileSystem::CWD, *location_, st) != 0)
      recreate_folder(*location_);
  }
  Requirement req = parse_requirement(requirement);
  run_installer(installer_command(installer_exe_, location_, index_url_, req), env_, requirement);
  return get_package_version(requirement);
}

}  // namespace tarvo::executor::installer
