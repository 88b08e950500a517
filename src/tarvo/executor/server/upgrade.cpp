#include "tarvo/executor/server/upgrade.hpp"

#include <cerrno>

#include "omblen/errors.hpp"
#include "omblen/file_system.hpp"
#include "omblen/json.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/platform.hpp"
#include "tarvo/executor/installer/installer.hpp"
#include "tarvo/executor/process.hpp"
#include "tarvo/executor/semver.hpp"

namespace tarvo::executor::server {

namespace {

omblen::log::Logger& logger() { return omblen::log::get_logger("tarvo.executor.server.api"); }

omblen::Json text_or_null(const std::optional<std::string>& v) {
  return v ? omblen::Json(*v) : omblen::Json();
}

// No body counts as an empty object, and a missing or null "version" gives nullopt. Other types
// are refused, not converted, so {"version": 2} throws.
std::optional<std::string> requested_version(const std::optional<omblen::Json>& media) {
  const omblen::Json body = media.value_or(omblen::Json::object());
  if (!body.is_object()) throw omblen::ValueError("The upgrade request must be a JSON object");
  auto it = body.find("version");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw omblen::ValueError("The requested version must be a text");
  return it->get<std::string>();
}

}  // namespace

std::string Upgrade::post_install_script() const {
  const std::string dir = config_.get("tarvo_dir").value_or("");
  return omblen::path_join(omblen::path_join(dir, "scripts"), "post-install");
}

void Upgrade::run_post_install() const {
  const std::string script = post_install_script();
  omblen::FileStatus st;
  const int err = omblen::FileSystem::posix().stat(omblen::FileSystem::CWD, script, st);
  if (err == ENOENT || err == ENOTDIR) {
    logger().warning("No post-install script {}", script);
    return;
  }
  RunOptions options;
  options.output = Output::Capture;
  options.time_limit = options_.script_time_limit;
  ProcessResult result = run_process({script}, options);
  logger().info("{}", result.str());
  if (result.return_code != 0) throw ProcessError(std::move(result));
}

void Upgrade::on_post(omblen::web::Request& req, omblen::web::Response& resp) const {
  if (options_.single_file) throw omblen::web::HttpError(405);

  const std::optional<std::string> version = requested_version(req.media);
  // An empty text counts as no version, so {"version": ""} asks for the latest.
  const bool requested = version && !version->empty();
  logger().info("upgrade requested to {}", requested ? *version : std::string("latest"));

  installer::InstallOptions install_options;
  install_options.installer_config_file = config_.get("installer_config_file");
  installer::Installer packages(std::move(install_options), config_);
  const std::optional<std::string> current = packages.get_package_version(TARVO_PACKAGE_NAME);

  std::optional<std::string> new_version = current;
  bool differs = !requested;
  if (requested) {
    SemVer wanted = parse_semver(*version);
    if (!current)
      throw omblen::ValueError("The installed version of tarvo is unknown, so it cannot be compared");
    // Any difference counts, so a lower version is installed too: 1.4.0 replaces 1.5.0.
    differs = semver_compare(wanted, parse_semver(*current)) != 0;
  }
  if (differs) {
    std::string requirement = TARVO_PACKAGE_NAME;
    // Pins the version, as in "tarvo==1.4.0"; the bare name leaves the choice to the installer.
    if (requested) requirement += "==" + *version;
    new_version = packages.install(requirement);
    const Daemon worker = options_.worker();
    // The worker is down while the script runs. If the script fails, neither the start nor the
    // server restart below is reached.
    worker.stop();
    run_post_install();
    worker.start();
    restart_server(restart_trigger_);
  }

  omblen::Json result = omblen::Json::object();
  result["old_version"] = text_or_null(current);
  result["new_version"] = text_or_null(new_version);
  // Compares the version texts, so an install that ends at the same version reports false.
  result["upgraded"] = new_version != current;
  resp.status = 200;
  resp.body = omblen::spaced_json_str(result);
}

}  // namespace tarvo::executor::server
