#include "tarvo/executor/installer/package_manager.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>

#include "omblen/errors.hpp"
#include "omblen/files.hpp"
#include "tarvo/executor/host.hpp"
#include "tarvo/executor/installer/errors.hpp"
#include "tarvo/executor/installer/frozen_package_manager.hpp"
#include "tarvo/executor/installer/installer.hpp"
#include "tarvo/executor/installer/package_metadata.hpp"
#include "tarvo/executor/process.hpp"

// POSIX leaves it to the program to declare environ.
extern char** environ;

namespace tarvo::executor::installer {

omblen::log::Logger& installer_logger() { return omblen::log::get_logger("tarvo.executor.installer"); }

std::string_view upgrade_strategy_word(UpgradeStrategy strategy) {
  return strategy == UpgradeStrategy::EAGER ? "eager" : "only-if-needed";
}

// With default settings, target "/opt/x", no index and the requirement "a>=1", the result is: the
// executable, install, --upgrade, --upgrade-strategy=only-if-needed, --target, /opt/x,
// --no-version-check, a>=1.
std::vector<std::string> installer_command(const std::string& installer_exe,
                                           const std::optional<std::string>& target,
                                           const std::optional<std::string>& index_url,
                                           const Requirement& requirement,
                                           const InstallerSettings& settings) {
  std::vector<std::string> cmd{installer_exe, "install"};
  if (settings.upgrade) {
    cmd.emplace_back("--upgrade");
    cmd.push_back(fmt::format("--upgrade-strategy={}", upgrade_strategy_word(settings.strategy)));
  }
  if (target) {
    cmd.emplace_back("--target");
    cmd.push_back(*target);
  }
  if (!settings.version_check) cmd.emplace_back(NO_VERSION_CHECK_OPTION);
  if (index_url) {
    cmd.emplace_back("-i");
    cmd.push_back(*index_url);
  }
  cmd.push_back(requirement.str());
  return cmd;
}

void run_installer(const std::vector<std::string>& command, const std::map<std::string, std::string>& env,
                   const std::string& requirement) {
  RunOptions options;
  options.output = Output::Merge;
  options.env = env;
  // Without check, a run with a failing exit code would reach the debug line below and count as a
  // success.
  options.check = true;
  try {
    ProcessResult r = run_process(command, options);
    installer_logger().debug("Output:\n{}", r.out.value_or(""));
  } catch (const ProcessError& e) {
    installer_logger().exception("Installation of requirement {} failed.\nOutput:\n{}", requirement,
                                 e.result().out.value_or(""));
    // throw_with_nested captures the exception being handled, so it has to stay inside this catch
    // block; callers can then unwrap the ProcessError and its result.
    std::throw_with_nested(
        InstallationError(fmt::format("Installation of requirement {} failed.", requirement)));
  }
}

std::map<std::string, std::string> installer_environment(
    const std::optional<std::string>& installer_config_file, const omblen::Config& config) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::size_t eq = kv.find('=');
    // The first "=" splits, so "A=b=c" gives A the value "b=c"; entries with no "=" or an empty
    // name are skipped. emplace keeps the first of duplicate names, while the assignments below
    // overwrite inherited values.
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  if (installer_config_file && !installer_config_file->empty())
    env[INSTALLER_CONFIG_VARIABLE] = *installer_config_file;
#ifdef __linux__
  if (auto tmp = config.get("installer_tmp_dir")) env["TMP"] = *tmp;
#else
  (void)config;
#endif
  return env;
}

void recreate_folder(const std::string& folder) {
  if (host::entry_present(folder)) omblen::rm_path(folder);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw omblen::os_error(ec.value(), folder);
}

// The lookup uses the cleaned name, while both log messages show the text as the caller gave it.
std::optional<std::string> metadata_version(const std::string& package_name,
                                            const std::vector<std::string>& path) {
  std::optional<std::string> version;
  try {
    version = installed_version(clean_package_name(package_name), path);
  } catch (const std::exception& e) {
    installer_logger().exception("Retrieving package version for {} failed.\nOutput:\n{}", package_name,
                                 e.what());
    throw;
  }
  if (!version) installer_logger().debug("Package not found: {}", package_name);
  return version;
}

std::unique_ptr<AbstractPackageManager> get_package_manager(const PackageManagerOptions& options,
                                                            const omblen::Config& config,
                                                            const FrozenRuntime& runtime) {
  InstallOptions o;
  // Only options that are present are passed on.
  if (options.index_url) o.index_url = options.index_url;
  if (options.installer_config_file) o.installer_config_file = options.installer_config_file;
  if (runtime.single_file()) {
    if (options.support_installs)
      o.install_to = options.install_to ? options.install_to : config.get("ops_install_path");
    return std::make_unique<FrozenPackageManager>(std::move(o), config, runtime);
  }
  // Without support_installs the location stays unset, and the Installer then refuses reset() and
  // passes no --target.
  if (options.support_installs)
    o.install_to = options.install_to ? options.install_to : config.get("ops_environment");
  return std::make_unique<Installer>(std::move(o), config);
}

}  // namespace tarvo::executor::installer
