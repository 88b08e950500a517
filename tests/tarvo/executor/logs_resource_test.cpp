/*
 * Checks the HTTP resource that answers the last lines of a service's log file as a JSON array.
 * Each request goes through a router to a resource built from a freshly written ini file, so a
 * test can change any option for a single call. The query picks the service and the number of
 * lines, and the configuration turns the service into a file path. Bad parameters and unreadable
 * files give 500, and an executor of the wrong type gives 422 before either is considered. One
 * test bounds the memory used on a huge log.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "omblen/json.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/web/router.hpp"
#include "support/peak_memory.hpp"
#include "support/test_support.hpp"
#include "tarvo/executor/log_tail.hpp"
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
  // The three files differ in their endings: plain LF, CRLF, and a last line with no ending at
  // all.
  LogsResourceTest() {
    write_file(worker_log, "w1\nw2\nw3\n");
    write_file(server_log, "s1\r\ns2\r\n");
    write_file(audit_log, "a1\na2");
  }

  // Sends one GET with the given query. The options are named without their common prefix and
  // replace the values set here, so {"type", "internal"} is written as "morva.tarvo.executor.type
  // = internal".
  omblen::web::Response get(const std::string& query, std::map<std::string, std::string> options = {}) {
    std::map<std::string, std::string> all{{"worker.log.file", worker_log},
                                           {"server.log.file", server_log},
                                           {"audit.log.file", audit_log},
                                           {"agent.log.default_num_lines", "2"}};
    for (auto& [k, v] : options) all[k] = v;
    std::string ini = "[config-default]\n";
    for (const auto& [k, v] : all) ini += "morva.tarvo.executor." + k + " = " + v + "\n";
    write_file(dir / "config.ini", ini);
    // The environment lookup finds nothing, so variables set on the machine cannot change the
    // defaults.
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

  // dir must come first, since the paths below are made from it.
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
  // An empty num_lines falls back to the configured 2, and an empty service_type to the worker.
  // "%202%20" decodes to a 2 with spaces around it, which is accepted. Of a repeated parameter the
  // first counts, so 1 then 3 gives one line.
  for (const auto& c : cases) {
    auto r = get(c.query);
    EXPECT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

TEST_F(LogsResourceTest, LinesAreWrittenInTheSpacedFormWithEscapes) {
  write_file(worker_log, "tab\t\"quoted\" back\\slash\n\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\r\n\x01");
  const auto r = get("num_lines=5");
  EXPECT_EQ(r.status, 200);
  // Compared twice: with the serializer's output for the same lines, then with literal text, so
  // that a change in the serializer itself shows as well. The emoji lies outside the 16-bit range
  // and becomes a surrogate pair.
  EXPECT_EQ(r.body, omblen::spaced_json_str(omblen::Json::array(
                        {"tab\t\"quoted\" back\\slash\n", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\n", "\x01"})));
  EXPECT_EQ(r.body, R"(["tab\t\"quoted\" back\\slash\n", "\u00e9t\u00e9 \ud83d\ude00\n", "\u0001"])");
}

// Asked for every line of a 200 MiB log, the answer holds the last lines
// within MAX_TAIL_BYTES, and the request's memory stays near that, not near
// the file's size. Most of the file is a hole, one long line of NULs.
TEST_F(LogsResourceTest, AHugeRequestOnAHugeLogIsBoundedByTheCap) {
  constexpr int LINES = 1 << 20;
  // This first newline ends the long line of NULs, so the numbered lines after it are 9 bytes
  // each: eight digits and "\n".
  std::string tail = "\n";
  tail.reserve(9 * LINES + 1);
  char line[16];
  for (int i = 0; i < LINES; ++i) {
    std::snprintf(line, sizeof line, "%08d\n", i);
    tail += line;
  }
  write_file(worker_log, "");
  // The offset leaves room for the tail, so the file ends at exactly 200 MiB.
  tarvo_test::write_file_at(worker_log, std::uint64_t(200) * 1024 * 1024 - tail.size(), tail);
  // Gives the buffer of about 9 MiB back before the measurement starts.
  tail = std::string();

  const std::int64_t growth_kib = tarvo_test::peak_rss_growth_kib([&] {
    auto r = get("num_lines=100000000");
    // Thrown so that a failed request is not measured as a cheap one; the check for a negative
    // growth below reports it.
    if (r.status != 200) throw std::runtime_error(r.body);
  });
  ASSERT_GE(growth_kib, 0) << "the request failed";
  // The escaped answer of these lines is about 1.6 times their text.
  if (!tarvo_test::SANITIZED) {
    EXPECT_LT(growth_kib, 5 * static_cast<std::int64_t>(MAX_TAIL_BYTES) / 1024) << growth_kib << " KiB";
  }
  RecordProperty("peak_growth_kib", static_cast<int>(growth_kib));

  const auto r = get("num_lines=100000000");
  ASSERT_EQ(r.status, 200);
  RecordProperty("body_bytes", static_cast<int>(r.body.size()));
  const omblen::Json lines = omblen::loads(r.body);
  constexpr std::size_t FITTING = MAX_TAIL_BYTES / 9;  // whole 9-byte lines
  ASSERT_EQ(lines.size(), FITTING);
  char first[16];
  // The lines are numbered from 0, so the first one kept is LINES - FITTING and the last is
  // 1048575. If 10 lines were written and 3 fitted, they would be 7, 8 and 9.
  std::snprintf(first, sizeof first, "%08d\n", static_cast<int>(LINES - FITTING));
  EXPECT_EQ(lines.front(), first);
  EXPECT_EQ(lines.back(), "01048575\n");
}

TEST_F(LogsResourceTest, ANumLinesThatIsNotAWholeNonNegativeNumberIs500) {
  // The last value has 20 digits and is too large for a 64-bit integer; it is refused, not cut
  // down to the largest number.
  for (const char* q :
       {"num_lines=abc", "num_lines=-1", "num_lines=1.5", "num_lines=2x", "num_lines=99999999999999999999"})
    EXPECT_EQ(get(q).status, 500) << q;
  // The configured default is held to the same rule when the query gives no number.
  EXPECT_EQ(get("", {{"agent.log.default_num_lines", "many"}}).status, 500);
}

TEST_F(LogsResourceTest, AServiceTypeWithoutALogFileIs500AndLogged) {
  // The capture must exist before the request, or the error would be logged unseen.
  LogCapture logs;
  EXPECT_EQ(get("service_type=queue").status, 500);
  EXPECT_TRUE(logs.contains(Level::ERROR, "Unable to retrieve executor queue log file path"));
  // Only keys of the configuration name files: a path is no service type.
  EXPECT_EQ(get("service_type=..%2F..%2Fetc%2Fpasswd").status, 500);
  EXPECT_TRUE(logs.contains(Level::ERROR, "Unable to retrieve executor ../../etc/passwd log file path"));
}

TEST_F(LogsResourceTest, AMissingOrUndecodableFileIs500) {
  EXPECT_EQ(get("", {{"worker.log.file", dir / "nowhere.log"}}).status, 500);
  // The default of two lines takes in the line with the byte 0xFF, which is not valid UTF-8.
  write_file(worker_log, "ok\n\xff\n");
  EXPECT_EQ(get("").status, 500);
}

TEST_F(LogsResourceTest, OutsideCustomerModeTheAnswerIs422WhateverTheParameters) {
  // The last two queries would give 500 by themselves, so a 422 for them shows that the executor
  // type is checked first.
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
