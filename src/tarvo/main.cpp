// tarvo-ex-api: the executor API daemon.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "omblen/errors.hpp"
#include "omblen/web/server.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/executor/server/startup.hpp"

int main(int argc, char** argv) {
  omblen::web::remember_command_line(argc, argv);

  CLI::App cli{"tarvo-ex-api: the executor API of the job-execution agent"};
  std::string config_file = omblen::DEFAULT_FILENAME;
  cli.add_option("--config", config_file, "ini configuration file")->capture_default_str();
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

  try {
    tarvo::executor::init_config(config_file);
    return tarvo::executor::server::start_server();
  } catch (const std::exception& e) {
    std::string text = e.what();
    for (char& c : text)
      if (c == '\n') c = ' ';
    std::fprintf(stderr, "tarvo-ex-api: %s\n", text.c_str());
    return 1;
  }
}
