// The package manager of the single-file executable: the agent's own packages
// are answered from the version file in the unpack directory, everything else
// from installed package metadata; installs go through the installer
// executable into the extension folder.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "omblen/config.hpp"
#include "tarvo/executor/installer/package_manager.hpp"
#include "tarvo/executor/single_file.hpp"

namespace tarvo::executor::installer {

class FrozenPackageManager : public AbstractPackageManager {
 public:
  // Throws NotSingleFileExecutable outside the single-file executable, and
  // omblen::ValueError (the parser's) or omblen::IOError for a version file
  // that is not valid JSON text or cannot be read. With an extension folder
  // (`install_to`) installations are supported and the folder is appended to
  // the process's package search path. `config` is read during construction
  // only.
  explicit FrozenPackageManager(InstallOptions options = {}, const omblen::Config& config = CONFIG(),
                                const FrozenRuntime& runtime = frozen_runtime());

  // The extension folder; NotAllowed "NO INSTALLATIONS_ALLOWED" without one.
  const std::string& install_to() const;
  const std::optional<std::string>& index_url() const { return index_url_; }
  bool supports_installations() const { return supports_installations_; }
  // The environment the installer runs with.
  const std::map<std::string, std::string>& environment() const { return env_; }
  const std::map<std::string, std::string>& packaged_versions() const { return packaged_versions_; }

  std::optional<std::string> get_package_version(const std::string& package_name) override;
  // NotAllowed "reset not allowed" without installations.
  void reset() override;
  // NotAllowed "package installation not allowed" without installations;
  // InvalidRequirement, InstallationError, or the start failure of the
  // installer executable.
  std::optional<std::string> install(const std::string& requirement) override;

  // "FrozenPackageManager(install_to=..., index_url=..., installer_config_file=...)".
  std::string str() const;

 private:
  std::map<std::string, std::string> env_;
  std::optional<std::string> index_url_;
  bool supports_installations_ = false;
  std::string install_to_;
  std::string installer_exe_;
  std::map<std::string, std::string> packaged_versions_;
};

}  // namespace tarvo::executor::installer
