// The package manager of an agent that does not run as the single-file
// executable: versions from installed package metadata, installs through the
// installer executable (into the installation location when one is given,
// else where the installer puts the agent's packages).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "omblen/config.hpp"
#include "tarvo/executor/installer/package_manager.hpp"

namespace tarvo::executor::installer {

class Installer : public AbstractPackageManager {
 public:
  // `config` is read during construction only (installer_exe,
  // installer_tmp_dir).
  explicit Installer(InstallOptions options = {}, const omblen::Config& config = CONFIG());

  const std::optional<std::string>& location() const { return location_; }
  const std::map<std::string, std::string>& environment() const { return env_; }

  // The cleaned name on the process's package search path, then in the
  // installation location.
  std::optional<std::string> get_package_version(const std::string& package_name) override;
  // Recreates the installation location; NotAllowed "reset not allowed"
  // without one.
  void reset() override;
  // InvalidRequirement, InstallationError, or the start failure of the
  // installer executable.
  std::optional<std::string> install(const std::string& requirement) override;

 private:
  std::map<std::string, std::string> env_;
  std::optional<std::string> index_url_;
  std::optional<std::string> location_;
  std::string installer_exe_;
};

}  // namespace tarvo::executor::installer
