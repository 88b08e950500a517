// tarvo-ex-api: the executor API daemon.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/web/server.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/executor/server/check_config.hpp"
#include "tarvo/executor/server/startup.hpp"
#include "tarvo/executor/service.hpp"
#include "tarvo/settings/executable.hpp"

namespace {

// The running server as the service manager's thread reaches it: a stop that
// comes before the server serves is kept until it does.
class ServedServer {
 public:
  void set(omblen::web::HttpServer* server) {
    std::lock_guard lock(mutex_);
    server_ = server;
    if (server_ && stop_asked_) server_->stop(omblen::web::StopReason::Signal);
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stop_asked_ = true;
    if (server_) server_->stop(omblen::web::StopReason::Signal);
  }
  void reload() {
    std::lock_guard lock(mutex_);
    if (server_) server_->reload();
  }

 private:
  std::mutex mutex_;
  omblen::web::HttpServer* server_ = nullptr;
  bool stop_asked_ = false;
};

// One line, like every other start-up error.
int report(const std::exception& e) {
  std::string text = e.what();
  for (char& c : text)
    if (c == '\n') c = ' ';
  std::fprintf(stderr, "tarvo-ex-api: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  omblen::web::remember_command_line(argc, argv);

  CLI::App cli{"tarvo-ex-api: the executor API of the job-execution agent"};
  std::string config_file = omblen::DEFAULT_FILENAME;
  auto* config_option = cli.add_option("--config", config_file,
                                       "ini configuration file; one other than the default must be readable")
                            ->capture_default_str();
  bool install = false, remove = false;
  cli.add_flag("--install-service", install,
               "register tarvo-ex-api with the Windows service manager (automatic start, this program with "
               "this --config), then exit");
  cli.add_flag("--remove-service", remove, "stop and remove the Windows service tarvo-ex-api, then exit");
  bool check = false;
  cli.add_flag("--check-config", check,
               "check the configuration as a start would read it, list every setting with its source, "
               "exit 1 on a problem; starts nothing");
  cli.set_version_flag("--version", std::string("tarvo-ex-api ") + TARVO_VERSION);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return cli.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    // One line, like every other start-up error, and the usual status of a
    // command line that does not parse.
    std::string text = e.what();
    for (char& c : text)
      if (c == '\n') c = ' ';
    std::fprintf(stderr, "tarvo-ex-api: %s (see --help)\n", text.c_str());
    return 2;
  }

  // The built-in path may be missing (an empty configuration); another path
  // the operator gave is one they meant.
  const std::optional<std::string> named =
      config_option->count() > 0 ? std::optional(config_file) : std::nullopt;
  namespace executor = tarvo::executor;
  try {
    if (check) return executor::server::check_config(named, std::cout, std::cerr);
    if (install) {
      const std::string program = tarvo::settings::executable_path();
      if (program.empty())
        throw omblen::RuntimeError("Cannot install the service: this program's path is unknown");
      std::vector<std::string> args{program};
      if (named) args.insert(args.end(), {"--config", std::filesystem::absolute(*named).string()});
      executor::install_service(executor::SERVICE_NAME, args);
      std::printf("Installed the service %s\n", executor::SERVICE_NAME);
      return 0;
    }
    if (remove) {
      executor::remove_service(executor::SERVICE_NAME);
      std::printf("Removed the service %s\n", executor::SERVICE_NAME);
      return 0;
    }
  } catch (const std::exception& e) {
    return report(e);
  }

  // Under the Windows service manager its stop drains and its "paramchange"
  // reloads; started from a console (and always on Linux) it runs in the
  // foreground, where the signals do.
  ServedServer served;
  executor::ServiceHooks hooks;
  hooks.run = [&](const std::function<void()>& ready) {
    try {
      omblen::web::restart_by_exiting(executor::SERVICE_RESTART_EXIT_CODE);
      executor::init_config(config_file, executor::config_must_exist(named));
      return executor::server::start_server([&](omblen::web::HttpServer* server) {
        served.set(server);
        if (server) ready();
      });
    } catch (const std::exception& e) {
      return report(e);
    }
  };
  hooks.stop = [&] { served.stop(); };
  hooks.reload = [&] { served.reload(); };
  try {
    if (executor::run_as_service(executor::SERVICE_NAME, hooks)) return 0;
    executor::init_config(config_file, executor::config_must_exist(named));
    return executor::server::start_server();
  } catch (const std::exception& e) {
    return report(e);
  }
}
