// The service's logging hook and the logging files it ships.
#include "tarvo/log/init_logging.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "support/test_support.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/executor/server/startup.hpp"
#include "tarvo/log/log_context.hpp"

namespace {

using omblen::Json;

// The names are looked up below logging/. A logging file added to the service is covered by the
// load test once it is listed here.
const std::vector<std::string> kShipped{
    "agent-server.yaml", "agent-server-win.yaml", "agent-worker.yaml",       "agent-worker-win.yaml",
    "executor.yaml",     "localdev.yaml",         "workflow-processor.yaml", "workflow.yaml"};

// Splits a log file into its records. Each line starts with the five characters @cee:, which
// substr(5) drops to leave plain JSON. Every line, the last one included, has to end in a newline,
// because the scan continues at end + 1.
std::vector<Json> envelopes(const std::string& path) {
  std::vector<Json> out;
  std::string text = tarvo_test::read_file(path);
  for (std::size_t p = 0; p < text.size();) {
    std::size_t end = text.find('\n', p);
    std::string line = text.substr(p, end - p);
    EXPECT_EQ(line.rfind("@cee:", 0), 0u) << line;
    out.push_back(omblen::loads(line.substr(5)));
    p = end + 1;
  }
  return out;
}

// The options are pasted below the section header, so each must be a full line with its own
// newline. The lookup passed to config_defaults finds nothing for any name, which keeps the
// defaults the same on every machine.
omblen::FileConfig config_from(const tarvo_test::TempDir& dir, const std::string& options) {
  tarvo_test::write_file(dir / "config.ini", "[config-default]\n" + options);
  return omblen::FileConfig(
      tarvo::executor::CONFIG_PREFIX, dir / "config.ini",
      tarvo::executor::config_defaults(
          omblen::Platform::Posix, [](const std::string&) { return std::nullopt; }, "/opt/tarvo/"));
}

TEST(InitLogging, EveryShippedFileIsFoundAndLoads) {
  for (const auto& name : kShipped) {
    const std::string relative = "logging/" + name;
    std::string dir = tarvo::log::settings_data_directory(relative);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / relative)) << dir << " " << relative;
    tarvo_test::TempDir tmp;
    auto config = config_from(tmp, "");
    // init_logging gets the relative name and not the directory found above, so it has to locate
    // the file by itself.
    EXPECT_NO_THROW(tarvo::log::init_logging(relative, config, "check", tmp / "out.log")) << name;
  }
}

TEST(InitLogging, ServerFileWritesEnvelopesWithTheDeploymentAndTheContext) {
  tarvo_test::TempDir dir;
  // The environment is set under the executor's prefix and the datacenter directly under morva, so
  // this also checks that a key outside the executor's own prefix reaches the envelope.
  auto config = config_from(dir, "morva.tarvo.executor.kyx_environment = dev\nmorva.kyx_datacenter = eu1\n");
  const std::string log_file = dir / "server.log";
  tarvo::log::init_logging("logging/agent-server.yaml", config, "tarvo-ex-api", log_file);
  auto& logger = omblen::log::get_logger("tarvo.executor.server.api");
  {
    // The context's fields are added to records logged while ctx is alive. The inner block ends it
    // before the second record, which is why that one must have no workflow_id.
    tarvo::log::log_context ctx(Json{{"workflow_id", "w1"}, {"jobspec_id", "j1"}});
    logger.info("New job: {} {}:{}", "id1", "ops", "run");
  }
  logger.debug("below the level");
  logger.warning("outside");
  // The file is read while logging is still set up, so each record has to reach it without a
  // shutdown or an explicit flush.
  auto lines = envelopes(log_file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["type"], "kyx");
  EXPECT_EQ(lines[0]["sub_type"], "tarvo-ex-api");
  // The environment is put into upper case, dev becoming DEV, while the datacenter is passed on as
  // written.
  EXPECT_EQ(lines[0]["environment"], "DEV");
  EXPECT_EQ(lines[0]["datacenter"], "eu1");
  EXPECT_EQ(lines[0]["severity"], "INFO");
  EXPECT_EQ(lines[0]["data"]["msg"], "New job: id1 ops:run");
  EXPECT_EQ(lines[0]["data"]["workflow_id"], "w1");
  EXPECT_EQ(lines[0]["data"]["jobspec_id"], "j1");
  EXPECT_EQ(lines[0]["data"]["filename"], "init_logging_test.cpp");
  EXPECT_EQ(lines[1]["data"]["msg"], "outside");
  EXPECT_FALSE(lines[1]["data"].contains("workflow_id"));
}

TEST(InitLogging, DefaultsGiveLocalDeployment) {
  tarvo_test::TempDir dir;
  auto config = config_from(dir, "");
  tarvo::log::init_logging("logging/agent-server.yaml", config, "tarvo-ex-api", dir / "server.log");
  omblen::log::get_logger("tarvo.x").error("e");
  auto lines = envelopes(dir / "server.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["environment"], "LOCAL");
  EXPECT_EQ(lines[0]["datacenter"], "local");
  EXPECT_EQ(lines[0]["sub_type"], "tarvo-ex-api");
}

TEST(StartServer, MissingOrInvalidLoggingFileStopsTheStartNamingIt) {
  tarvo_test::TempDir dir;
  const std::string yaml = dir / "logging.yaml";
  // The certificate names a file that does not exist, so a start that gets past logging stops
  // there with an error the test can recognise, and no server is left running.
  tarvo_test::write_file(dir / "config.ini", "[config-default]\nserver.log.config = " + yaml +
                                                 "\nserver.log.file = " + dir / "server.log" +
                                                 "\nserver.ssl_certificate = " + dir / "no.crt" + "\n");
  tarvo::executor::init_config(dir / "config.ini");
  // Turns the outcome of a start into text: the exception's message, or "started" if none was
  // thrown. Each call reads the logging file again, so rewriting it is enough to set up the next
  // case.
  auto start_error = [] {
    try {
      tarvo::executor::server::start_server();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("started");
  };
  EXPECT_EQ(start_error(), "[Errno 2] No such file or directory: '" + yaml + "'");
  tarvo_test::write_file(yaml, "version: 1\nformatters: {a: [\n");
  EXPECT_EQ(start_error().rfind(yaml + " is not valid YAML", 0), 0u);
  tarvo_test::write_file(yaml, "version: 1\nhandlers: {}\n");
  // Valid YAML alone is not enough: this file has no formatters and is refused, while the next
  // one, with formatters and no handlers, is accepted.
  EXPECT_NE(start_error().find(yaml), std::string::npos);
  // A good file: logging comes up, and the start goes on to the next step.
  tarvo_test::write_file(yaml, "version: 1\nformatters: {}\n");
  EXPECT_NE(start_error().find("no.crt"), std::string::npos);
  // Logging stays configured even though the start failed at the certificate, which confirms that
  // it is set up before that step.
  EXPECT_FALSE(omblen::log::unconfigured());
}

}  // namespace
