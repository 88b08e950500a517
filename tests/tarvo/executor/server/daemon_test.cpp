// The daemon as a caller and an operator see it: answers, files on disk, TLS,
// signals, the restart trigger and start-up errors.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "omblen/json.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"

namespace tarvo_test {
namespace {

using omblen::Json;

std::vector<std::string> names_with_prefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& n : list_dir(dir))
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  return out;
}

class DaemonTest : public ::testing::Test {
 protected:
  void start() {
    daemon = env.start();
    ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  }
  HttpsClient client() { return HttpsClient(env.port, env.client()); }

  DaemonEnv env;
  std::unique_ptr<Daemon> daemon;
};

TEST_F(DaemonTest, IntakeWritesRecordAndQueueEntryAndLookupReturnsIt) {
  start();
  HttpsClient c = client();
  auto a = c.request("POST", std::string(BASE) + "/jobs", R"({"package":"ops","method":"run","n":1})",
                     {{"TARVO-Workflow-Id", "w1"}, {"tarvo-jobspec-id", "j1"}});
  ASSERT_EQ(a.status, 201) << a.body;
  Json record = omblen::loads(a.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"request", "received", "status", "workflow_id", "jobspec_id", "id"}));
  const std::string id = record["id"];
  EXPECT_EQ(record["status"], "QUEUED");
  EXPECT_EQ(record["workflow_id"], "w1");
  EXPECT_EQ(record["request"], Json::parse(R"({"package":"ops","method":"run","n":1})"));
  EXPECT_EQ(a.headers["location"], "/jobs/" + id);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');

  // The answer is the stored record byte for byte; the entry refers to it.
  EXPECT_EQ(read_file(env.store_dir() + "/raw-" + id), a.body);
  auto entries = names_with_prefix(env.queue_dir(), "queued-");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size(), std::string("queued--ext").size() + 32);
  EXPECT_EQ(read_file(env.queue_dir() + "/" + entries[0]), R"({"job_id":")" + id + R"("})");

  auto g = c.request("GET", std::string(BASE) + "/jobs/" + id);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, a.body);
  EXPECT_NE(daemon->log().find("New job: " + id + " ops:run"), std::string::npos) << daemon->log();

  // Only the jobspec header: no workflow_id member.
  auto b = c.request("POST", std::string(BASE) + "/jobs", "", {{"tarvo-jobspec-id", "j2"}});
  ASSERT_EQ(b.status, 201);
  Json rb = omblen::loads(b.body);
  EXPECT_FALSE(rb.contains("workflow_id"));
  EXPECT_EQ(rb["jobspec_id"], "j2");
  EXPECT_EQ(rb["request"], Json::object());
}

TEST_F(DaemonTest, StoredTextIsAsciiAndTimeShapedMembersRoundTrip) {
  start();
  HttpsClient c = client();
  auto a = c.request("POST", std::string(BASE) + "/jobs",
                     "{\"name\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\",\"at\":\"2024-05-06T07:08:09.123456Z\"}");
  ASSERT_EQ(a.status, 201);
  const std::string id = omblen::loads(a.body)["id"];
  const std::string stored = read_file(env.store_dir() + "/raw-" + id);
  EXPECT_NE(stored.find(R"("name":"caf\u00e9 \ud83d\ude00")"), std::string::npos) << stored;
  for (unsigned char ch : stored) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f);
  auto g = c.request("GET", std::string(BASE) + "/jobs/" + id);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, stored);

  // A time-shaped text that names no valid time is stored, but does not read.
  auto bad = c.request("POST", std::string(BASE) + "/jobs", R"({"at":"2024-13-06T07:08:09.123456Z"})");
  ASSERT_EQ(bad.status, 201);
  const std::string bad_id = omblen::loads(bad.body)["id"];
  EXPECT_TRUE(std::filesystem::exists(env.store_dir() + "/raw-" + bad_id));
  EXPECT_EQ(c.request("GET", std::string(BASE) + "/jobs/" + bad_id).status, 404);
}

TEST_F(DaemonTest, ErrorAnswers) {
  start();
  // A record planted outside the store must never be read through a job id.
  write_file(env.prefix_dir + "/raw-secret", "{}");
  write_file(env.store_dir() + "/plain", "{}");
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
  } cases[] = {
      {"POST", "/jobs", "{bad", 400},
      {"POST", "/jobs", "{\"a\":\"\xff\xfe\"}", 500},
      {"GET", "/jobs/never-stored", "", 404},
      {"GET", "/jobs/..%2Fraw-secret", "", 404},
      {"GET", "/jobs/%2E%2E", "", 404},
      {"GET", "/jobs/x%2F..%2F..%2Fplain", "", 404},
      {"GET", "/nothing", "", 404},
      {"DELETE", "/jobs", "", 405},
      {"PUT", "/jobs/abc", "", 405},
  };
  HttpsClient c = client();
  for (const auto& k : cases) {
    auto a = c.request(k.method, std::string(BASE) + k.target, k.body);
    EXPECT_EQ(a.status, k.status) << k.method << " " << k.target;
    if (k.status == 400) {
      EXPECT_EQ(omblen::loads(a.body)["code"], "BAD_JSON");
    }
  }
  EXPECT_TRUE(names_with_prefix(env.queue_dir(), "queued-").empty());
  EXPECT_EQ(c.request("GET", "/other/jobs").status, 404);
}

TEST_F(DaemonTest, RefusedInTheHandshake) {
  start();
  EXPECT_FALSE(handshake_succeeds(env.port, {env.pki.ca_cert, "", "", 0, 0}));
  EXPECT_FALSE(handshake_succeeds(env.port, {env.pki.ca_cert, env.pki.other_client_cert, env.pki.other_client_key, 0, 0}));
  EXPECT_TRUE(handshake_succeeds(env.port, env.client()));
  HttpsClient plain(env.port, std::nullopt);
  EXPECT_EQ(plain.raw_exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/"), std::string::npos);
}

TEST_F(DaemonTest, QueueFailureAnswers507AndKeepsTheRecord) {
  start();
  std::filesystem::remove_all(env.queue_dir());
  HttpsClient c = client();
  auto a = c.request("POST", std::string(BASE) + "/jobs", R"({"package":"p","method":"m"})");
  EXPECT_EQ(a.status, 507);
  auto records = names_with_prefix(env.store_dir(), "raw-");
  EXPECT_EQ(records.size(), 1u);
  EXPECT_NE(daemon->log().find("Failure adding job to store or queue"), std::string::npos);
  // Still serving.
  EXPECT_EQ(c.request("GET", std::string(BASE) + "/jobs/none").status, 404);
}

TEST_F(DaemonTest, UnreadableRecordAnswers500AndIsLogged) {
  start();
  std::filesystem::create_directory(env.store_dir() + "/raw-a-directory");
  HttpsClient c = client();
  EXPECT_EQ(c.request("GET", std::string(BASE) + "/jobs/a-directory").status, 500);
  EXPECT_NE(daemon->log().find("Failure retrieving job from store a-directory. Exception: Failed to read path"),
            std::string::npos)
      << daemon->log();
}

TEST_F(DaemonTest, StoreFailureAnswers507AndQueuesNothing) {
  start();
  std::filesystem::remove_all(env.store_dir());
  HttpsClient c = client();
  EXPECT_EQ(c.request("POST", std::string(BASE) + "/jobs", "{}").status, 507);
  EXPECT_TRUE(names_with_prefix(env.queue_dir(), "queued-").empty());
}

TEST_F(DaemonTest, ConcurrentIntakesLeaveOneRecordAndOneEntryEach) {
  start();
  constexpr int kThreads = 16, kPerThread = 25;
  std::mutex m;
  std::set<std::string> ids;
  tarvo_test::TestThreads threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.start([&, t] {
      HttpsClient c = client();
      for (int i = 0; i < kPerThread; ++i) {
        auto a = c.request("POST", std::string(BASE) + "/jobs", "{\"t\":" + std::to_string(t) + "}");
        if (a.status != 201) continue;
        std::lock_guard<std::mutex> g(m);
        ids.insert(omblen::loads(a.body)["id"].get<std::string>());
      }
    });
  }
  ASSERT_EQ(threads.join(), 0);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::string> queued;
  for (const auto& n : list_dir(env.queue_dir())) {
    ASSERT_EQ(n.rfind("queued-", 0), 0u) << n;
    queued.insert(omblen::loads(read_file(env.queue_dir() + "/" + n))["job_id"].get<std::string>());
  }
  EXPECT_EQ(queued, ids);
  std::set<std::string> stored;
  for (const auto& n : list_dir(env.store_dir())) {
    ASSERT_EQ(n.rfind("raw-", 0), 0u) << n;
    stored.insert(n.substr(4));
  }
  EXPECT_EQ(stored, ids);
}

TEST_F(DaemonTest, SigtermExitsZero) {
  start();
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
}

TEST_F(DaemonTest, RestartTriggerReexecutesTheDaemon) {
  const std::string trigger = env.dir / "restart";
  env.options["restart_trigger"] = trigger;
  write_file(trigger, "");
  struct utimbuf old_times{1000, 1000};
  ASSERT_EQ(utime(trigger.c_str(), &old_times), 0);
  start();
  const pid_t pid = daemon->pid();
  ASSERT_EQ(utime(trigger.c_str(), nullptr), 0);
  ASSERT_TRUE(daemon->wait_serving(2)) << daemon->log();
  EXPECT_EQ(daemon->pid(), pid);  // the same process, started afresh
  HttpsClient c = client();
  EXPECT_EQ(c.request("POST", std::string(BASE) + "/jobs", "{}").status, 201);
}

TEST_F(DaemonTest, UnknownQueueTypeIsLoggedAndIntakeFailsAfterStoring) {
  env.options["queue.type"] = "linuxext4queue";
  start();
  EXPECT_NE(daemon->log().find("Unknown queue type \"linuxext4queue\""), std::string::npos);
  HttpsClient c = client();
  EXPECT_EQ(c.request("POST", std::string(BASE) + "/jobs", "{}").status, 500);
  EXPECT_EQ(names_with_prefix(env.store_dir(), "raw-").size(), 1u);
}

TEST(DaemonStartup, ErrorsEndTheProcessWithOneLineNamingTheCause) {
  struct Case {
    const char* what;
    std::function<void(DaemonEnv&)> setup;
    const char* expected;
  } cases[] = {
      {"ini that does not parse", [](DaemonEnv& e) { e.options["broken\nline without delimiter"] = ""; },
       "parsing errors"},
      {"missing certificate", [](DaemonEnv& e) { e.options["server.ssl_certificate"] = e.dir / "none.crt"; },
       "none.crt"},
      {"key that does not load", [](DaemonEnv& e) { e.options["server.ssl_private_key"] = e.pki.ca_cert; },
       "private key"},
      {"unknown user", [](DaemonEnv& e) { e.options["service_user"] = "no-such-user-here"; }, "no-such-user-here"},
      {"unknown group", [](DaemonEnv& e) { e.options["service_group"] = "no-such-group-here"; },
       "no-such-group-here"},
      {"missing path prefix", [](DaemonEnv& e) { e.options["queue.path"] = e.dir / "missing"; },
       "path doesn't exist"},
      {"port that is no number", [](DaemonEnv& e) { e.options["server.port"] = "https"; }, "https"},
  };
  for (const auto& c : cases) {
    DaemonEnv env;
    c.setup(env);
    auto d = env.start();
    auto code = d->wait_exit(10000);
    ASSERT_TRUE(code.has_value()) << c.what;
    EXPECT_NE(*code, 0) << c.what;
    std::string log = d->log();
    EXPECT_EQ(log.find("Serving on"), std::string::npos) << c.what;
    EXPECT_NE(log.find(c.expected), std::string::npos) << c.what << ": " << log;
    EXPECT_NE(log.find("tarvo-ex-api: "), std::string::npos) << c.what << ": " << log;
  }
}

}  // namespace
}  // namespace tarvo_test
