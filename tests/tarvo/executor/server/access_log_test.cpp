// The access log and request ids: the daemon with the shipped logging
// configuration (access records as short lines in a file of their own) and
// with the access records sent to the envelope handlers instead, and the
// access log under a server in this process, keeping up and not.

// tarvo-test-labels: tsan

#include "tarvo/executor/server/access_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "omblen/json.hpp"
#include "omblen/log/config.hpp"
#include "omblen/log/handler.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/web/server.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"
#include "tarvo/log/init_logging.hpp"

namespace tarvo_test {
namespace {

using omblen::Json;
using tarvo::executor::server::ACCESS_LOGGER;
using tarvo::executor::server::AccessLog;
using tarvo::executor::server::AccessLogOptions;

// The whole text must match: lowercase hex only, with version digit 4 at the start of the third
// group and 8, 9, a or b at the start of the fourth.
bool is_uuid4(const std::string& id) {
  return std::regex_match(id,
                          std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

// The envelopes of a log file, in order (a line still being written is left
// out).
std::vector<Json> envelopes(const std::string& path) {
  std::vector<Json> out;
  const std::string text = read_file(path);
  std::size_t start = 0;
  // Only text that ends in a newline is taken: "a\nb" gives "a", and "b" waits for a later read of
  // the file.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    constexpr std::string_view cookie = "@cee:";
    // rfind at position 0 tests for a prefix without searching the rest; lines without the cookie
    // are skipped, so other output in the file does no harm.
    if (line.rfind(cookie, 0) == 0) out.push_back(omblen::loads(line.substr(cookie.size())));
  }
  return out;
}

// Access records are those whose payload has the request's duration.
std::vector<Json> access_records(const std::string& path) {
  std::vector<Json> out;
  // The temporary vector lives until the loop ends, so its elements can be moved out.
  for (Json& e : envelopes(path))
    if (e["data"].contains("duration_us")) out.push_back(std::move(e));
  return out;
}

// Handshake records are told from the others by the reason in their payload; they have no
// duration, so access_records leaves them out.
std::vector<Json> handshake_records(const std::string& path) {
  std::vector<Json> out;
  for (Json& e : envelopes(path))
    if (e["data"].contains("reason")) out.push_back(std::move(e));
  return out;
}

// The shipped set-up of the daemon with the access records sent to the
// root's handlers, as envelopes in the log file, where their data is read.
std::string envelope_access_setup(const std::string& dir) {
  const std::string shipped = "logging/agent-server.yaml";
  Json config =
      omblen::log::load_yaml(read_file(tarvo::log::settings_data_directory(shipped) + "/" + shipped));
  config["loggers"][ACCESS_LOGGER] = Json{{"level", "INFO"}};
  const std::string path = dir + "/envelope-access.yaml";
  write_file(path, omblen::compact_json_str(config));
  return path;
}

// The compact line of the shipped set-up: the time in UTC, the level, then
// peer, request line, status, bytes, duration, client and request id.
const std::regex& compact_line() {
  static const std::regex re(
      R"re(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO 127\.0\.0\.1:(\d+) "GET ([^ "]+)" (\d{3}) (\d+) bytes )re"
      R"re((\d+) us subject "CN=client" serial ([0-9A-F]+) request )re"
      R"re([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)re");
  return re;
}

class AccessLogDaemonTest : public ::testing::Test {
 protected:
  AccessLogDaemonTest() { env.options["server.log.config"] = envelope_access_setup(env.dir.path()); }
  void start() {
    daemon = env.start();
    ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  }
  // Waits for `n` access records at least.
  std::vector<Json> wait_access(std::size_t n) {
    std::vector<Json> records;
    eventually([&] { return (records = access_records(env.server_log_path)).size() >= n; });
    return records;
  }

  // Declared before daemon, so the daemon object is destroyed first, while its environment still
  // exists.
  DaemonEnv env;
  std::unique_ptr<Daemon> daemon;
};

TEST_F(AccessLogDaemonTest, EveryAnswerIsOneRecordWithItsFieldsAndTheRequestId) {
  start();
  std::string job_id;
  {
    // This POST makes the job that the first case reads back, and it is itself logged as record 0.
    HttpsClient client(env.port, env.client());
    auto a = client.request("POST", std::string(BASE) + "/jobs", R"({"package":"ops","method":"run"})");
    ASSERT_EQ(a.status, 201) << a.body;
    job_id = omblen::loads(a.body)["id"];
  }
  const std::string jobs = std::string(BASE) + "/jobs";
  // The cases cover a found job, an unknown job, a method the path does not take and a body one
  // byte over 1 MiB. The first target has a query string, which the logged path must not show.
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string path;  // as logged
  } cases[] = {
      {"GET", jobs + "/" + job_id + "?verbose=1", "", 200, jobs + "/" + job_id},
      {"GET", jobs + "/0c5a5bd6-3a1e-4a5c-9a57-2d4b8f1f4e11", "", 404,
       jobs + "/0c5a5bd6-3a1e-4a5c-9a57-2d4b8f1f4e11"},
      {"DELETE", jobs, "", 405, jobs},
      {"POST", jobs, std::string(1024 * 1024 + 1, 'x'), 413, jobs},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    HttpsClient client(env.port, env.client());
    auto a = client.request(c.method, c.target, c.body);
    ASSERT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
    ASSERT_TRUE(is_uuid4(a.headers["x-request-id"])) << a.headers["x-request-id"];
    ids.push_back(a.headers["x-request-id"]);
  }
  // A refused handshake gives a handshake record and no access record, so the count below stays at
  // four cases plus the first POST, five in all.
  EXPECT_FALSE(handshake_succeeds(env.port, {env.pki.ca_cert, "", "", 0, 0}));

  std::vector<Json> records = wait_access(std::size(cases) + 1);
  ASSERT_EQ(records.size(), std::size(cases) + 1) << read_file(env.server_log_path);
  EXPECT_EQ(records[0]["data"]["status"], "201");
  // Without the POST's record, records[i], cases[i] and ids[i] belong to the same request.
  records.erase(records.begin());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Json& r = records[i];
    const Json& d = r["data"];
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["severity"], "INFO");
    EXPECT_EQ(r["request_id"], ids[i]);
    EXPECT_EQ(d["method"], cases[i].method);
    EXPECT_EQ(d["path"], cases[i].path);
    // Free payload fields are text in the envelope.
    EXPECT_EQ(d["status"], std::to_string(cases[i].status));
    EXPECT_GT(std::stoul(d["bytes"].get<std::string>()), 50u);
    // The bound is ten seconds in microseconds; it catches a wrong unit or clock rather than a
    // slow answer.
    EXPECT_LT(std::stoll(d["duration_us"].get<std::string>()), 10'000'000);
    EXPECT_EQ(d["peer_address"], "127.0.0.1");
    EXPECT_GT(std::stoi(d["peer_port"].get<std::string>()), 0);
    EXPECT_EQ(d["client_subject"], "CN=client");
    EXPECT_TRUE(std::regex_match(d["client_serial"].get<std::string>(), std::regex("[0-9A-F]+")));
    const std::string msg = d["msg"];
    // The quote must follow the path directly, as in GET, the path, a quote and 200, so a query
    // string left in the message fails here too.
    EXPECT_NE(msg.find(std::string(cases[i].method) + " " + cases[i].path + "\" " +
                       std::to_string(cases[i].status)),
              std::string::npos);
    EXPECT_NE(msg.find(ids[i]), std::string::npos);
  }

  std::vector<Json> refused;
  // Handshake records are awaited on their own, since wait_access counts only access records and
  // says nothing about these.
  eventually([&] { return !(refused = handshake_records(env.server_log_path)).empty(); });
  ASSERT_EQ(refused.size(), 1u) << read_file(env.server_log_path);
  EXPECT_EQ(refused[0]["severity"], "WARNING");
  EXPECT_EQ(refused[0]["data"]["reason"], "no certificate");
  EXPECT_EQ(refused[0]["data"]["peer_address"], "127.0.0.1");
  // The connection ended before any request was read, so there is no id to carry.
  EXPECT_TRUE(refused[0]["request_id"].is_null());
  EXPECT_NE(refused[0]["data"]["msg"].get<std::string>().find("refused: no certificate"), std::string::npos);
}

TEST_F(AccessLogDaemonTest, ARecordCarriesTheClientRulesDecision) {
  // The rule admits orchestrator, while the test certificate's subject is CN=client, so the
  // upgrade is answered 403. The rule does not cover jobs, where the same client gets 201.
  env.options["server.allowed_clients.upgrade"] = "orchestrator";
  start();
  HttpsClient client(env.port, env.client());
  ASSERT_EQ(client.request("POST", std::string(BASE) + "/upgrade", "{}").status, 403);
  ASSERT_EQ(client.request("POST", std::string(BASE) + "/jobs", "{}").status, 201);
  ASSERT_EQ(client.request("GET", std::string(BASE) + "/nowhere").status, 404);
  std::vector<Json> records = wait_access(3);
  ASSERT_EQ(records.size(), 3u) << read_file(env.server_log_path);
  // The decision is a JSON boolean, unlike status or bytes, which are text; comparing with the
  // text "false" would fail.
  EXPECT_EQ(records[0]["data"]["client_allowed"], Json(false));
  EXPECT_NE(records[0]["data"]["msg"].get<std::string>().find("(client not allowed)"), std::string::npos);
  EXPECT_EQ(records[1]["data"]["client_allowed"], Json(true));
  EXPECT_FALSE(records[2]["data"].contains("client_allowed")) << "no rule judged an unrouted request";
}

TEST_F(AccessLogDaemonTest, TheCallersRequestIdIsAnsweredAndCarriedByTheHandlersRecords) {
  start();
  HttpsClient client(env.port, env.client());
  auto kept = client.request("POST", std::string(BASE) + "/jobs", R"({"package":"ops","method":"run"})",
                             {{"X-Request-Id", "caller-7"}});
  ASSERT_EQ(kept.status, 201) << kept.body;
  EXPECT_EQ(kept.headers["x-request-id"], "caller-7");
  const std::string job_id = omblen::loads(kept.body)["id"];
  // An id of 129 characters is not taken over: the answer carries a fresh UUID instead, and the
  // request itself still succeeds.
  auto replaced = client.request("GET", std::string(BASE) + "/jobs/" + job_id, "",
                                 {{"X-Request-Id", std::string(129, 'r')}});
  ASSERT_EQ(replaced.status, 200);
  EXPECT_TRUE(is_uuid4(replaced.headers["x-request-id"])) << replaced.headers["x-request-id"];

  // Once both access records are there the whole file is read again, because the job line and the
  // serving line are not access records.
  wait_access(2);
  const std::vector<Json> all = envelopes(env.server_log_path);
  // Both point into all, which must stay unchanged and alive while they are used.
  const Json* job_line = nullptr;
  const Json* serving = nullptr;
  for (const Json& e : all) {
    const std::string msg = e["data"]["msg"];
    // The message is compared whole, so the line found is the one for this job and its ops:run.
    if (msg == "New job: " + job_id + " ops:run") job_line = &e;
    if (msg.rfind("Serving on", 0) == 0) serving = &e;
  }
  ASSERT_NE(job_line, nullptr) << read_file(env.server_log_path);
  EXPECT_EQ((*job_line)["request_id"], "caller-7");
  ASSERT_NE(serving, nullptr);
  EXPECT_TRUE((*serving)["request_id"].is_null()) << "a record outside requests has none";
  const std::vector<Json> records = access_records(env.server_log_path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["request_id"], "caller-7");
  EXPECT_EQ(records[1]["request_id"], replaced.headers["x-request-id"]);
}

TEST_F(AccessLogDaemonTest, AFloodOfRefusedHandshakesGivesAFewLinesThatCountThemAll) {
  start();
  constexpr int kFlood = 200;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i)
    ASSERT_FALSE(handshake_succeeds(env.port, {env.pki.ca_cert, "", "", 0, 0}));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Every refused handshake is a line or counted in one, within a second or
  // so of the flood's end.
  std::vector<Json> lines;
  std::uint64_t accounted = 0;
  const bool all = eventually(
      [&] {
        lines = handshake_records(env.server_log_path);
        // Each poll counts the whole file from the start, so the sum must begin at zero again.
        accounted = 0;
        // A line stands for its own handshake plus those it reports as suppressed: two lines with
        // 0 and 198 account for 1 + 199 = 200.
        for (const Json& l : lines) accounted += 1 + std::stoull(l["data"]["suppressed"].get<std::string>());
        return accounted >= kFlood;
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(all) << accounted << " of " << kFlood << " in " << lines.size() << " lines";
  // The wait ends at 200 or more; equality also shows that no handshake was counted twice.
  EXPECT_EQ(accounted, static_cast<std::uint64_t>(kFlood));
  // One line a second at most, plus the one that reports the last second.
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 2) << seconds << " s";
  bool counted = false;
  for (const Json& l : lines) {
    EXPECT_EQ(l["data"]["reason"], "no certificate");
    const std::string msg = l["data"]["msg"];
    if (l["data"]["suppressed"] != "0") {
      counted = true;
      EXPECT_NE(msg.find(l["data"]["suppressed"].get<std::string>() + " more from 127.0.0.1"),
                std::string::npos)
          << msg;
    }
  }
  // At least one line must have suppressed others; otherwise the message check in the loop would
  // never have run.
  EXPECT_TRUE(counted);
  // Requests are still served and logged.
  HttpsClient client(env.port, env.client());
  EXPECT_EQ(client.request("POST", std::string(BASE) + "/jobs", "{}").status, 201);
  // Refused handshakes add no access records, so the POST's record is the only one after the
  // flood.
  EXPECT_EQ(wait_access(1).size(), 1u);
}

// The value of one sample in a Prometheus text, or -1.
long long sample(const std::string& text, const std::string& series) {
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + series.size() + 2));
}

// A refused client's pipelined requests: a few records a second, and one
// line per address that counts the rest, while the metrics count every
// answer and a handler's answers keep their records.
TEST_F(AccessLogDaemonTest, RefusalsOfOnePeerGiveAFewRecordsAndALineThatCountsTheRest) {
  env.options["server.allowed_clients.status"] = "orchestrator";
  env.options["server.metrics_port"] = "0";
  start();
  constexpr int kBatches = 20, kBatch = 100;
  const std::string refused = "GET " + std::string(BASE) + "/status HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string unknown = "GET " + std::string(BASE) + "/nowhere HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string batch;
  for (int i = 0; i + 1 < kBatch; ++i) batch += refused;
  batch += unknown;                            // answered last: the batch's answers are all in
  HttpsClient client(env.port, env.client());  // CN=client
  const auto began = std::chrono::steady_clock::now();
  for (int b = 0; b < kBatches; ++b) {
    const std::string answers = client.raw_exchange(batch, 30000, "404 Not Found");
    ASSERT_NE(answers.find("404 Not Found"), std::string::npos) << "batch " << b;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  constexpr int kHandled = 30;
  for (int i = 0; i < kHandled; ++i)
    ASSERT_EQ(client.request("GET", std::string(BASE) + "/jobs/none").status, 404);

  const auto is_refusal = [](const Json& r) {
    const std::string status = r["data"]["status"].dump();
    return status.find("403") != std::string::npos || r["data"]["route"] == "";
  };
  std::size_t records = 0, handled = 0, summaries = 0;
  std::uint64_t accounted = 0;
  const bool all = eventually(
      [&] {
        records = handled = summaries = 0;
        accounted = 0;
        for (const Json& e : envelopes(env.server_log_path)) {
          const Json& d = e["data"];
          if (d.contains("duration_us")) {
            if (is_refusal(e)) {
              ++records;
              ++accounted;
            } else {
              ++handled;
            }
          } else if (d.contains("suppressed") && d.contains("peer_address") && !d.contains("reason")) {
            ++summaries;
            accounted += std::stoull(d["suppressed"].get<std::string>());
            EXPECT_EQ(d["peer_address"], "127.0.0.1");
            EXPECT_NE(d["msg"].get<std::string>().find(d["suppressed"].get<std::string>() +
                                                       " more refused requests from 127.0.0.1 not logged"),
                      std::string::npos)
                << d["msg"];
          }
        }
        return accounted >= kBatches * kBatch && handled >= kHandled;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(all) << accounted << " refusals accounted for in " << records << " records and " << summaries
                   << " lines; " << handled << " records of handlers' answers";
  EXPECT_EQ(accounted, static_cast<std::uint64_t>(kBatches * kBatch));
  EXPECT_EQ(handled, static_cast<std::size_t>(kHandled));
  EXPECT_GE(summaries, 1u);
  // Ten records a second at most, and the windows the flood began and ended in.
  EXPECT_LE(records, 10 * (static_cast<std::size_t>(seconds) + 2)) << seconds << " s";

  HttpsClient scraper(env.metrics_port, std::nullopt);
  const std::string text = scraper.request("GET", "/metrics").body;
  const std::string series = "tarvo_executor_http_requests_total{route=\"";
  EXPECT_EQ(sample(text, series + BASE + "/status\",method=\"GET\",status=\"403\"}"), kBatches * (kBatch - 1))
      << text;
  EXPECT_EQ(sample(text, series + "\",method=\"GET\",status=\"404\"}"), kBatches) << text;
}

// The shipped set-up: access records as short lines in access.log beside the
// log file, which keeps the daemon's other records as envelopes and is what
// the log tail shows of the server; with access.log.file set, there.
TEST(AccessLogShippedSetUp, AccessRecordsAreShortLinesInTheirOwnFileAndTheLogTailShowsTheRest) {
  struct Case {
    const char* name;
    bool named;  // access.log.file given
  } cases[] = {{"beside the log file", false}, {"named", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonEnv env;
    std::string access_file = env.dir.path() + "/access.log";
    if (c.named) {
      access_file = env.dir.path() + "/requests.log";
      env.options["access.log.file"] = access_file;
    }
    auto daemon = env.start();
    ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
    HttpsClient client(env.port, env.client());
    const std::string missing = std::string(BASE) + "/jobs/0c5a5bd6-3a1e-4a5c-9a57-2d4b8f1f4e11";
    auto a = client.request("GET", missing);
    ASSERT_EQ(a.status, 404);
    auto tail = client.request("GET", std::string(BASE) + "/logs?service_type=server&num_lines=100000");
    ASSERT_EQ(tail.status, 200) << tail.body;

    std::vector<std::string> lines;
    eventually([&] {
      lines.clear();
      if (!std::filesystem::exists(access_file)) return false;
      const std::string text = read_file(access_file);
      std::size_t start = 0;
      for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
      return lines.size() >= 2;
    });
    ASSERT_EQ(lines.size(), 2u) << "the 404 and the log tail";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, compact_line())) << lines[0];
    EXPECT_EQ(m[2], missing);
    EXPECT_EQ(m[3], "404");
    EXPECT_NE(lines[0].find("request " + a.headers["x-request-id"]), std::string::npos) << lines[0];
    EXPECT_LT(lines[0].size(), 300u);

    // The log file keeps the daemon's own envelopes and no access record;
    // the log tail shows that file.
    const std::vector<Json> server = envelopes(env.server_log_path);
    EXPECT_TRUE(std::any_of(server.begin(), server.end(), [](const Json& e) {
      return e["data"]["msg"].get<std::string>().rfind("Serving on", 0) == 0;
    }));
    EXPECT_TRUE(access_records(env.server_log_path).empty());
    const Json shown = omblen::loads(tail.body);
    ASSERT_TRUE(shown.is_array());
    bool serving = false;
    for (const Json& l : shown) {
      const std::string line = l;
      EXPECT_EQ(line.find(" bytes "), std::string::npos) << "an access record in the log tail: " << line;
      serving = serving || line.find("Serving on") != std::string::npos;
    }
    EXPECT_TRUE(serving) << tail.body;
    EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
  }
}

// A log handler that holds every record until released.
class HeldHandler : public omblen::log::Handler {
 public:
  void release() {
    std::lock_guard<std::mutex> g(m_);
    released_ = true;
    cv_.notify_all();
  }
  int emitted() const { return emitted_.load(); }
  // Records the writer has begun to hand over, held or not.
  int entered() const { return entered_.load(); }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> g(m_);
    return messages_;
  }

 protected:
  void emit(const omblen::log::LogRecord& record) override {
    ++entered_;
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return released_; });
    messages_.push_back(record.message);
    ++emitted_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<int> emitted_{0};
  std::atomic<int> entered_{0};
  std::vector<std::string> messages_;
};

// Counts the answers the server has told its exchange hook of, which it does
// after the answer is written: a client can read an answer before its record
// is made. Set up after AccessLog::install. The tests expect its waits rather
// than assert them, so that a failing one still stops the server's thread.
class ToldCount {
 public:
  explicit ToldCount(omblen::web::ServerOptions& o) {
    o.on_exchange = [inner = std::move(o.on_exchange), this](const omblen::web::Exchange& e) {
      inner(e);
      ++told_;
    };
  }
  // Waits until `n` answers have been told of.
  bool reach(int n) const {
    return eventually([&] { return told_.load() >= n; });
  }
  int told() const { return told_.load(); }

 private:
  std::atomic<int> told_{0};
};

// The access logger set up for one test and put back as it was.
class AccessLoggerSetUp {
 public:
  // With propagation off, records reach the handlers of this logger and not those of its parents.
  explicit AccessLoggerSetUp(std::shared_ptr<omblen::log::Handler> h) : handler_(std::move(h)) {
    logger_.set_level(omblen::log::Level::INFO);
    logger_.set_propagate(false);
    logger_.add_handler(handler_);
  }
  ~AccessLoggerSetUp() {
    logger_.remove_handler(handler_);
    logger_.set_propagate(level_propagate_);
    logger_.set_level(level_);
  }

 private:
  // Must stay the first member: the initialisers of level_ and level_propagate_ read the old
  // values through it, before the constructor body changes them.
  omblen::log::Logger& logger_ = omblen::log::get_logger(ACCESS_LOGGER);
  omblen::log::Level level_ = logger_.level();
  bool level_propagate_ = logger_.propagate();
  std::shared_ptr<omblen::log::Handler> handler_;
};

TEST(AccessLog, ALogThatCannotKeepUpNeitherDelaysAnswersNorGrowsWithoutBound) {
  TempDir dir;
  Pki pki = make_pki(dir.path());
  auto held = std::make_shared<HeldHandler>();
  AccessLoggerSetUp setup(held);
  constexpr std::size_t kLimit = 8;
  constexpr int kRequests = 60;
  {
    AccessLogOptions ao;
    ao.queue_limit = kLimit;
    AccessLog log(ao);
    omblen::web::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.handle_signals = false;
    o.tls = omblen::web::ssl_context({pki.server_cert, pki.server_key, pki.ca_cert, true});
    log.install(o);
    const ToldCount told(o);
    auto router = std::make_shared<omblen::web::Router>("/base");
    router->add_route("GET", "/ok", [](omblen::web::Request&, omblen::web::Response& rs) { rs.body = "ok"; });
    omblen::web::HttpServer server(o, router);
    server.listen();
    std::thread runner([&] { server.run(); });
    {
      HttpsClient c(server.port(), ClientTls{pki.ca_cert, pki.client_cert, pki.client_key, 0, 0});
      const auto began = std::chrono::steady_clock::now();
      // The first record alone, until the writer holds it: the rest meet a
      // full buffer whatever the machine's load.
      ASSERT_EQ(c.request("GET", "/base/ok").status, 200);
      EXPECT_TRUE(eventually([&] { return held->entered() == 1; }));
      for (int i = 1; i < kRequests; ++i) ASSERT_EQ(c.request("GET", "/base/ok").status, 200);
      // The log writes nothing meanwhile, and the answers came regardless.
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
      EXPECT_EQ(held->emitted(), 0);
    }
    EXPECT_TRUE(told.reach(kRequests)) << told.told();
    // The queue holds what it can; the rest is counted, not kept.
    EXPECT_EQ(log.dropped(), static_cast<std::uint64_t>(kRequests - 1 - kLimit));
    held->release();
    log.flush();
    server.stop();
    runner.join();
    const std::uint64_t dropped = log.dropped();
    EXPECT_EQ(static_cast<std::uint64_t>(held->emitted()), kRequests - dropped + 1)
        << "every kept record and one line about the dropped ones";
    const std::vector<std::string> messages = held->messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         std::to_string(dropped) +
                             " access log records dropped: the log could not keep up with the requests"),
              1);
  }
}

// Several connections on several event loops at once, as fast as they go:
// every record arrives, each connection's in its order, none dropped, each a
// short line.
TEST(AccessLog, RecordsOfManyConnectionsAllArriveInTheirOrderAndNoneIsDropped) {
  TempDir dir;
  Pki pki = make_pki(dir.path());
  const std::string file = dir.path() + "/access.log";
  auto handler = std::make_shared<omblen::log::WatchedFileHandler>(file);
  handler->set_formatter(std::make_shared<omblen::log::Formatter>(omblen::log::FormatterOptions{
      "%(asctime)s.%(msecs)03dZ %(levelname)s %(message)s", "%Y-%m-%dT%H:%M:%S"}));
  AccessLoggerSetUp setup(handler);
  constexpr int kConnections = 8;
  constexpr int kRequests = 300;
  {
    AccessLogOptions ao;
    // Per loop: below the 600 or so records a loop has, so that the writer
    // must keep up rather than store them all, with room for a writer that a
    // loaded machine holds up for a while.
    ao.queue_limit = 512;
    AccessLog log(ao);
    omblen::web::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.threads = 4;
    o.handle_signals = false;
    o.tls = omblen::web::ssl_context({pki.server_cert, pki.server_key, pki.ca_cert, true});
    log.install(o);
    const ToldCount told(o);
    auto router = std::make_shared<omblen::web::Router>("/base");
    router->add_route("GET", "/n/{n}",
                      [](omblen::web::Request&, omblen::web::Response& rs) { rs.body = "ok"; });
    omblen::web::HttpServer server(o, router);
    server.listen();
    std::thread runner([&] { server.run(); });
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int c = 0; c < kConnections; ++c)
      clients.emplace_back([&] {
        HttpsClient client(server.port(), ClientTls{pki.ca_cert, pki.client_cert, pki.client_key, 0, 0});
        for (int i = 0; i < kRequests; ++i)
          if (client.request("GET", "/base/n/" + std::to_string(i)).status == 200) ++answered;
      });
    for (auto& t : clients) t.join();
    EXPECT_TRUE(told.reach(kConnections * kRequests)) << told.told();
    log.flush();
    EXPECT_EQ(answered.load(), kConnections * kRequests);
    EXPECT_EQ(log.dropped(), 0u);
    server.stop();
    runner.join();
  }
  std::map<std::string, std::vector<int>> by_port;
  const std::string text = read_file(file);
  std::size_t start = 0, lines = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    const std::string line = text.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, compact_line())) << line;
    EXPECT_LT(line.size(), 300u) << "about a combined-format line";
    EXPECT_EQ(m[3], "200");
    const std::string path = m[2];
    by_port[m[1]].push_back(std::stoi(path.substr(path.rfind('/') + 1)));
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kConnections * kRequests));
  ASSERT_EQ(by_port.size(), static_cast<std::size_t>(kConnections));
  std::vector<int> in_order(kRequests);
  for (int i = 0; i < kRequests; ++i) in_order[i] = i;
  for (const auto& [port, seen] : by_port) EXPECT_EQ(seen, in_order) << "connection from port " << port;
}

}  // namespace
}  // namespace tarvo_test
