// The package version managers: the contract, the installer command line
// that both managers run, and the factory.
//
// Managers are not shared between threads: each caller creates its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "omblen/config.hpp"
#include "omblen/log/logger.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/executor/installer/requirement.hpp"
#include "tarvo/executor/single_file.hpp"

namespace tarvo::executor::installer {

class AbstractPackageManager {
 public:
  virtual ~AbstractPackageManager() = default;

  // The installed version of a package, absent when it is not found. Other
  // lookup failures are logged and passed on.
  virtual std::optional<std::string> get_package_version(const std::string& package_name) = 0;
  // Empties the installation location and starts it afresh.
  virtual void reset() = 0;
  // Installs a requirement ("name[extras]constraints") and returns the
  // version then found for the requirement text, or absent.
  virtual std::optional<std::string> install(const std::string& requirement) = 0;
};

// The installer's upgrade strategy words.
enum class UpgradeStrategy { ONLY_IF_NEEDED, EAGER };
std::string_view upgrade_strategy_word(UpgradeStrategy strategy);  // "only-if-needed", "eager"

// The variable through which the installer executable takes its
// configuration file, and its option that turns off its check for a newer
// version of itself.
inline constexpr const char* INSTALLER_CONFIG_VARIABLE = "PACKAGE_INSTALLER_CONFIG_FILE";
inline constexpr const char* NO_VERSION_CHECK_OPTION = "--no-version-check";

struct InstallerSettings {
  bool upgrade = true;
  UpgradeStrategy strategy = UpgradeStrategy::ONLY_IF_NEEDED;
  bool version_check = false;
};

// The installer command line: the executable, "install", ["--upgrade",
// "--upgrade-strategy={word}"], ["--target", target], [NO_VERSION_CHECK_OPTION],
// ["-i", index_url], the requirement's normalised text.
std::vector<std::string> installer_command(const std::string& installer_exe,
                                           const std::optional<std::string>& target,
                                           const std::optional<std::string>& index_url,
                                           const Requirement& requirement,
                                           const InstallerSettings& settings = {});

// Runs an installer command with `env`, standard error merged into the
// captured output, no time limit. Exit code 0: the output is logged at debug
// level. Otherwise the output is logged at error level with the trace and
// InstallationError naming the requirement is thrown with the failed run
// nested. A program that cannot be started throws
// its omblen::IOError unchanged.
void run_installer(const std::vector<std::string>& command, const std::map<std::string, std::string>& env,
                   const std::string& requirement);

// The environment the installer runs with: a copy of the process
// environment, INSTALLER_CONFIG_VARIABLE set to a given, non-empty
// configuration file, and on Linux "TMP" set to `installer_tmp_dir`.
std::map<std::string, std::string> installer_environment(
    const std::optional<std::string>& installer_config_file, const omblen::Config& config);

// Removes `folder` with everything in it when it exists, then creates it with
// its missing parents. omblen::IOError when either fails.
void recreate_folder(const std::string& folder);

// Looks the cleaned name up in the installed package metadata on `path`:
// "Package not found: %s" at debug level and absent when it is not there;
// any other failure logged at error level with its trace and passed on.
std::optional<std::string> metadata_version(const std::string& package_name,
                                            const std::vector<std::string>& path);

// The logger of the installer module.
omblen::log::Logger& installer_logger();

struct InstallOptions {
  std::optional<std::string> install_to;
  std::optional<std::string> index_url;
  std::optional<std::string> installer_config_file;
};

struct PackageManagerOptions {
  bool support_installs = false;
  std::optional<std::string> install_to;
  std::optional<std::string> index_url;
  std::optional<std::string> installer_config_file;
};

// In the single-file executable a FrozenPackageManager (with installations:
// in `install_to`, else `ops_install_path`; without them no folder is passed
// even when `install_to` is given); otherwise an Installer (with
// installations: in `install_to`, else `ops_environment`). `config` and
// `runtime` must outlive the call only.
std::unique_ptr<AbstractPackageManager> get_package_manager(const PackageManagerOptions& options = {},
                                                            const omblen::Config& config = CONFIG(),
                                                            const FrozenRuntime& runtime = frozen_runtime());

}  // namespace tarvo::executor::installer
