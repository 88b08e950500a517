// tarvo-ex-api: the executor API daemon.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "omblen/errors.hpp"
#include "omblen/web/server.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/executor/server/check_config.hpp"
#include "tarvo/executor/server/startup.hpp"

int main(int argc, char** argv) {
  omblen::web::remember_command_line(argc, argv);

  CLI::App cli{"tarvo-ex-api: the executor API of the job-execution agent"};
  std::string config_file = omblen::DEFAULT_FILENAME;
  auto* config_option = cli.add_option("--config", config_file,
                                       "ini configuration file; one other than the default must be readable")
                            ->capture_default_str();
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
  try {
    if (check) return tarvo::executor::server::check_config(named, std::cout, std::cerr);
    tarvo::executor::init_config(config_file, tarvo::executor::config_must_exist(named));
    return tarvo::executor::server::start_server();
  } catch (const std::exception& e) {
    std::string text = e.what();
    for (char& c : text)
      if (c == '\n') c = ' ';
    std::fprintf(stderr, "tarvo-ex-api: %s\n", text.c_str());
    return 1;
  }
}
