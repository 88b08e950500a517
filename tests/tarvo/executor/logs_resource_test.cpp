#include <gtest/gtest.h>

#include "omblen/json.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/web/router.hpp"
#include "support/test_support.hpp"
#include "tarvo/executor/server/logs.hpp"

namespace tarvo::executor::server {
namespace {

using omblen::log::Level;
using omblen::log::LogCapture;
using tarvo_test::TempDir;
using tarvo_test::write_file;

// The resource over the real defaults table and an ini file written by the
// test.
class LogsResourceTest : public ::testing::Test {
 protected:
  LogsResourceTest() {
    write_file(worker_log, "w1\nw2\nw3\n");
    write_file(server_log, "s1\r\ns2\r\n");
    write_file(audit_log, "a1\na2");
  }

  omblen::web::Response get(const std::string& query, std::map<std::string, std::string> options = {}) {
    std::map<std::string, std::string> all{{"worker.log.file", worker_log},
                                           {"server.log.file", server_log},
                                           {"audit.log.file", audit_log},
                                           {"agent.log.default_num_lines", "2"}};
    for (auto& [k, v] : options) all[k] = v;
    std::string ini = "[config-default]\n";
    for (const auto& [k, v] : all) ini += "morva.tarvo.executor." + k + " = " + v + "\n";
    write_file(dir / "config.ini", ini);
    omblen::FileConfig config(
        std::string(CONFIG_PREFIX), dir / "config.ini",
        config_defaults(
            omblen::Platform::Posix, [](const std::string&) { return std::optional<std::string>(); },
            dir.path()));
    Logs logs(config);
    omblen::web::Router router("/api");
    router.add_route("GET", "/logs", [&logs](auto& rq, auto& rs) { logs.on_get(rq, rs); });
    omblen::web::Request rq;
    rq.method = "GET";
    rq.target = "/api/logs" + (query.empty() ? "" : "?" + query);
    return router.handle(rq);
  }

  TempDir dir;
  std::string worker_log = dir / "worker.log";
  std::string server_log = dir / "server.log";
  std::string audit_log = dir / "audit.log";
};

TEST_F(LogsResourceTest, AnswersTheLastLinesOfTheChosenServicesFile) {
  struct Case {
    const char* query;
    const char* body;
  } cases[] = {
      {"", R"(["w2\n", "w3\n"])"},
      {"num_lines=1", R"(["w3\n"])"},
      {"num_lines=10", R"(["w1\n", "w2\n", "w3\n"])"},
      {"num_lines=0", "[]"},
      {"num_lines=", R"(["w2\n", "w3\n"])"},
      {"num_lines=%202%20", R"(["w2\n", "w3\n"])"},
      {"num_lines=+1", R"(["w3\n"])"},
      {"num_lines=1&num_lines=3", R"(["w3\n"])"},
      {"service_type=worker&num_lines=3", R"(["w1\n", "w2\n", "w3\n"])"},
      {"service_type=", R"(["w2\n", "w3\n"])"},
      {"service_type=server", R"(["s1\n", "s2\n"])"},
      {"service_type=audit&num_lines=1", R"(["a2"])"},
  };
  for (const auto& c : cases) {
    auto r = get(c.query);
    EXPECT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

TEST_F(LogsResourceTest, ANumLinesThatIsNotAWholeNonNegativeNumberIs500) {
  for (const char* q :
       {"num_lines=abc", "num_lines=-1", "num_lines=1.5", "num_lines=2x", "num_lines=99999999999999999999"})
    EXPECT_EQ(get(q).status, 500) << q;
  EXPECT_EQ(get("", {{"agent.log.default_num_lines", "many"}}).status, 500);
}

TEST_F(LogsResourceTest, AServiceTypeWithoutALogFileIs500AndLogged) {
  LogCapture logs;
  EXPECT_EQ(get("service_type=queue").status, 500);
  EXPECT_TRUE(logs.contains(Level::ERROR, "Unable to retrieve executor queue log file path"));
  // Only keys of the configuration name files: a path is no service type.
  EXPECT_EQ(get("service_type=..%2F..%2Fetc%2Fpasswd").status, 500);
  EXPECT_TRUE(logs.contains(Level::ERROR, "Unable to retrieve executor ../../etc/passwd log file path"));
}

TEST_F(LogsResourceTest, AMissingOrUndecodableFileIs500) {
  EXPECT_EQ(get("", {{"worker.log.file", dir / "nowhere.log"}}).status, 500);
  write_file(worker_log, "ok\n\xff\n");
  EXPECT_EQ(get("").status, 500);
}

TEST_F(LogsResourceTest, OutsideCustomerModeTheAnswerIs422WhateverTheParameters) {
  for (const char* q : {"", "num_lines=abc", "service_type=queue"}) {
    auto r = get(q, {{"type", "internal"}});
    EXPECT_EQ(r.status, 422) << q;
    omblen::Json body = omblen::loads(r.body);
    EXPECT_EQ(body["code"], "INVALID_EXECUTOR_TYPE");
    EXPECT_EQ(body["description"], "Cannot retrieve logs for KYX executor");
  }
}

}  // namespace
}  // namespace tarvo::executor::server
