// POST "/upgrade": installs a new version of the agent's package, restarts
// the worker service around the post-install script and restarts the server.
#pragma once

#include <chrono>
#include <string>

#include "omblen/config.hpp"
#include "omblen/web/http.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/executor/daemon.hpp"
#include "tarvo/executor/server/status.hpp"

namespace tarvo::executor::server {

struct UpgradeOptions {
  bool single_file = is_single_file();  // refuse every upgrade with 405
  DaemonFactory worker = worker_daemon;
  std::chrono::milliseconds script_time_limit = SCRIPT_TIME_LIMIT;  // of the post-install script
};

// Holds no state between requests; two upgrades at once are not serialised.
// `config` must outlive the resource.
class Upgrade {
 public:
  static constexpr const char* TARVO_PACKAGE_NAME = "tarvo";

  explicit Upgrade(std::string restart_trigger, const omblen::Config& config = CONFIG(),
                   UpgradeOptions options = {})
      : restart_trigger_(std::move(restart_trigger)), config_(config), options_(std::move(options)) {}

  const std::string& restart_trigger() const { return restart_trigger_; }

  // {tarvo_dir}/scripts/post-install: the script the agent's package ships.
  std::string post_install_script() const;

  // Expects request.media (the JSON body hook): an object with an optional
  // text member "version". 405 in the single-file executable. Otherwise 200
  // with {"old_version", "new_version", "upgraded"}; when no version or
  // another one (by Semantic Versioning precedence) than the installed one is
  // asked for: install, stop the worker, post-install script, start the
  // worker, touch the restart trigger. Any failure ends the request with 500
  // and leaves what was done so far in place.
  void on_post(omblen::web::Request& req, omblen::web::Response& resp) const;

 private:
  void run_post_install() const;

  std::string restart_trigger_;
  const omblen::Config& config_;
  UpgradeOptions options_;
};

}  // namespace tarvo::executor::server
