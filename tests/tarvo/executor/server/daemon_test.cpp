// The daemon as a caller and an operator see it: answers, files on disk, TLS,
// signals, the restart trigger and start-up errors.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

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

  // Declared before daemon and so destroyed after it: the process is stopped while its directories
  // and the target of its port callback still exist.
  DaemonEnv env;
  std::unique_ptr<Daemon> daemon;
};

TEST_F(DaemonTest, IntakeWritesRecordAndQueueEntryAndLookupReturnsIt) {
  start();
  HttpsClient c = client();
  // The two headers are written in different case on purpose of the check: both must be found
  // whatever their case.
  auto a = c.request("POST", std::string(BASE) + "/jobs", R"({"package":"ops","method":"run","n":1})",
                     {{"TARVO-Workflow-Id", "w1"}, {"tarvo-jobspec-id", "j1"}});
  ASSERT_EQ(a.status, 201) << a.body;
  Json record = omblen::loads(a.body);
  // The names are compared as a list, so the order of the members is checked along with them.
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"request", "received", "status", "workflow_id", "jobspec_id", "id"}));
  const std::string id = record["id"];
  EXPECT_EQ(record["status"], "QUEUED");
  EXPECT_EQ(record["workflow_id"], "w1");
  EXPECT_EQ(record["request"], Json::parse(R"({"package":"ops","method":"run","n":1})"));
  // The location is given without the /api/v1/tarvo/executor prefix.
  EXPECT_EQ(a.headers["location"], "/jobs/" + id);
  EXPECT_EQ(id.size(), 36u);
  // In the text form of a UUID, 8 + 1 + 4 + 1 characters come before the version digit, which puts
  // it at index 14; 4 is the random kind.
  EXPECT_EQ(id[14], '4');

  // The answer is the stored record byte for byte; the entry refers to it.
  EXPECT_EQ(read_file(env.store_dir() + "/raw-" + id), a.body);
  auto entries = names_with_prefix(env.queue_dir(), "queued-");
  ASSERT_EQ(entries.size(), 1u);
  // "queued-" and "-ext" are 11 characters together, with 32 between them, so a name has 43.
  EXPECT_EQ(entries[0].size(), std::string("queued--ext").size() + 32);
  EXPECT_EQ(read_file(env.queue_dir() + "/" + entries[0]), R"({"job_id":")" + id + R"("})");

  auto g = c.request("GET", std::string(BASE) + "/jobs/" + id);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, a.body);
  // The log line joins the request's package and method with a colon.
  EXPECT_NE(daemon->log().find("New job: " + id + " ops:run"), std::string::npos) << daemon->log();

  // Only the jobspec header: no workflow_id member.
  auto b = c.request("POST", std::string(BASE) + "/jobs", "", {{"tarvo-jobspec-id", "j2"}});
  ASSERT_EQ(b.status, 201);
  Json rb = omblen::loads(b.body);
  EXPECT_FALSE(rb.contains("workflow_id"));
  EXPECT_EQ(rb["jobspec_id"], "j2");
  // An empty body is taken as an empty object and not refused as bad JSON.
  EXPECT_EQ(rb["request"], Json::object());
}

TEST_F(DaemonTest, StoredTextIsAsciiAndTimeShapedMembersRoundTrip) {
  start();
  HttpsClient c = client();
  // The bytes c3 a9 are U+00E9 and f0 9f 98 80 are U+1F600. The second lies beyond 16 bits, so it
  // is stored as the surrogate pair d83d de00.
  auto a = c.request("POST", std::string(BASE) + "/jobs",
                     "{\"name\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\",\"at\":\"2024-05-06T07:08:09.123456Z\"}");
  ASSERT_EQ(a.status, 201);
  const std::string id = omblen::loads(a.body)["id"];
  const std::string stored = read_file(env.store_dir() + "/raw-" + id);
  EXPECT_NE(stored.find(R"("name":"caf\u00e9 \ud83d\ude00")"), std::string::npos) << stored;
  // The range also rules out a newline, so the record is one line without an end mark.
  for (unsigned char ch : stored) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f);
  auto g = c.request("GET", std::string(BASE) + "/jobs/" + id);
  EXPECT_EQ(g.status, 200);
  // The time has to come back with all six digits of its fraction, since the lookup must equal the
  // file byte for byte.
  EXPECT_EQ(g.body, stored);

  // A time-shaped text that names no valid time is stored, but does not read.
  auto bad = c.request("POST", std::string(BASE) + "/jobs", R"({"at":"2024-13-06T07:08:09.123456Z"})");
  ASSERT_EQ(bad.status, 201);
  const std::string bad_id = omblen::loads(bad.body)["id"];
  EXPECT_TRUE(std::filesystem::exists(env.store_dir() + "/raw-" + bad_id));
  // Month 13 makes the record count as not found, where a file that cannot be read gives 500.
  EXPECT_EQ(c.request("GET", std::string(BASE) + "/jobs/" + bad_id).status, 404);
}

TEST_F(DaemonTest, ErrorAnswers) {
  start();
  // A record planted outside the store must never be read through a job id.
  write_file(env.prefix_dir + "/raw-secret", "{}");
  // Lies in the store's directory but lacks the "raw-" prefix that the record files have.
  write_file(env.store_dir() + "/plain", "{}");
  // Text that is no JSON gives 400, while well-formed JSON whose string is not valid UTF-8 gives
  // 500. An unknown path gives 404, a known path with the wrong method 405. The encoded slashes
  // and dots try to leave the store's directory.
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
  } cases[] = {
      {"POST", "/jobs", "{bad", 400},         {"POST", "/jobs", "{\"a\":\"\xff\xfe\"}", 500},
      {"GET", "/jobs/never-stored", "", 404}, {"GET", "/jobs/..%2Fraw-secret", "", 404},
      {"GET", "/jobs/%2E%2E", "", 404},       {"GET", "/jobs/x%2F..%2F..%2Fplain", "", 404},
      {"GET", "/nothing", "", 404},           {"DELETE", "/jobs", "", 405},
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
  // Both POSTs in the table failed, and neither may leave an entry behind.
  EXPECT_TRUE(names_with_prefix(env.queue_dir(), "queued-").empty());
  EXPECT_EQ(c.request("GET", "/other/jobs").status, 404);
}

// Ids that no record can have (longer than a file name or a path, or not
// text a record name can hold) are looked up like any missing id: the same
// 404 answer, and nothing in the log at error level.
TEST_F(DaemonTest, IdsThatNameNoRecordAnswer404WithoutAnErrorLine) {
  start();
  HttpsClient c = client();
  // The answer for an ordinary missing id is the yardstick for the odd ones below.
  const auto missing = c.request("GET", std::string(BASE) + "/jobs/never-stored");
  ASSERT_EQ(missing.status, 404);
  // Marks the end of the log so far; the checks at the end search what comes after it.
  const std::size_t log_before = daemon->log().size();
  // File names on the usual Linux file systems end at 255 bytes and paths at 4096, so 256 and 5000
  // characters pass those limits. The last two decode to bytes that are not UTF-8 and to text with
  // a NUL in it.
  for (const std::string& id : {std::string(256, 'a'), std::string(300, 'a'), std::string(5000, '7'),
                                std::string("%FF%FE"), std::string("a%00b")}) {
    SCOPED_TRACE(id.substr(0, 16) + "... (" + std::to_string(id.size()) + " characters)");
    const auto a = c.request("GET", std::string(BASE) + "/jobs/" + id);
    EXPECT_EQ(a.status, 404);
    // Equal bodies also mean that the answer does not repeat the id asked for.
    EXPECT_EQ(a.body, missing.body);
  }
  EXPECT_EQ(c.request("GET", std::string(BASE) + "/jobs/never-stored").status, 404) << "still serving";
  const std::string log = daemon->log().substr(log_before);
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log.substr(0, 2000);
  EXPECT_EQ(log.find("Failure retrieving job from store"), std::string::npos) << log.substr(0, 2000);
}

// Nesting deeper than the reader's limit is refused at the door and, in a
// record written by someone else, is a read failure; neither takes the daemon
// down (recursion once per level used to end it with SIGSEGV).
TEST_F(DaemonTest, DeepNestingIsRefusedAndTheDaemonServesOn) {
  start();
  // Nested objects as well as arrays, so both ways of going a level deeper meet the limit. This
  // body has 30'000 levels and about 180 KB.
  std::string objects;
  for (int i = 0; i < 30'000; ++i) objects += "{\"a\":";
  const std::string bodies[] = {
      std::string(1'000'000, '['),                          // a million levels, within the body limit
      std::string(30'000, '[') + std::string(30'000, ']'),  // 60 KB, closed
      objects + "1" + std::string(30'000, '}'),
  };
  for (const auto& body : bodies) {
    HttpsClient c = client();
    auto a = c.request("POST", std::string(BASE) + "/jobs", body);
    ASSERT_EQ(a.status, 400) << a.body.substr(0, 200);
    const Json err = omblen::loads(a.body);
    EXPECT_EQ(err["code"], "BAD_JSON");
    // The description names the limit, which tells this refusal from that of a plain syntax error:
    // both carry the code BAD_JSON.
    EXPECT_NE(err["description"].get<std::string>().find("limit of 1000"), std::string::npos) << a.body;
  }
  // The refusal comes before anything is stored.
  EXPECT_TRUE(names_with_prefix(env.store_dir(), "raw-").empty());

  // Written straight into the store, past the check at intake, so that the lookup is the one to
  // meet the nesting.
  write_file(env.store_dir() + "/raw-deep", R"({"request":)" + std::string(1'000'000, '[') +
                                                std::string(1'000'000, ']') + R"(,"id":"deep"})");
  HttpsClient c = client();
  // The file exists, so the answer is 500 and not the 404 of a missing record.
  EXPECT_EQ(c.request("GET", std::string(BASE) + "/jobs/deep").status, 500);
  EXPECT_NE(daemon->log().find("Failure retrieving job from store deep. Exception: "), std::string::npos)
      << daemon->log().substr(0, 2000);

  // The limit itself is taken in and read back.
  const std::string limit = std::string(1000, '[') + std::string(1000, ']');
  auto ok = c.request("POST", std::string(BASE) + "/jobs", limit);
  ASSERT_EQ(ok.status, 201) << ok.body.substr(0, 200);
  const std::string id = omblen::loads(ok.body)["id"];
  // Inside the record the 1000 levels sit one deeper, under "request". Reading it back shows that
  // the lookup has room for that extra level.
  EXPECT_EQ(c.request("GET", std::string(BASE) + "/jobs/" + id).body, ok.body);
}

// Integers beyond 64 bits are kept exactly: in the answer, on disk and in the
// lookup; floats keep their shortest form.
TEST_F(DaemonTest, IntegersOfAnySizeComeBackAsSent) {
  start();
  HttpsClient c = client();
  // -9223372036854775809 is one below the smallest signed 64-bit integer and 18446744073709551616
  // is 2^64, one above the largest unsigned one. Both would change in a 64-bit variable.
  const std::string body =
      R"({"package":"ops","method":"run","big":12345678901234567890123,"low":-9223372036854775809,)"
      R"("list":[18446744073709551616,-1000000000000000000000000000000,1.5e300,-0],"int":{"n":99999999999999999999}})";
  // Differs from what was sent in two places: 1.5e300 gains a plus sign and -0 becomes 0.
  const std::string written =
      R"({"package":"ops","method":"run","big":12345678901234567890123,"low":-9223372036854775809,)"
      R"("list":[18446744073709551616,-1000000000000000000000000000000,1.5e+300,0],"int":{"n":99999999999999999999}})";
  auto a = c.request("POST", std::string(BASE) + "/jobs", body);
  ASSERT_EQ(a.status, 201) << a.body;
  // Compared as text from the start of the answer, since parsing both sides could lose the same
  // digits on each and hide it.
  EXPECT_EQ(a.body.rfind(R"({"request":)" + written + ",", 0), 0u) << a.body;
  const std::string id = omblen::loads(a.body)["id"];
  EXPECT_EQ(read_file(env.store_dir() + "/raw-" + id), a.body);
  EXPECT_EQ(c.request("GET", std::string(BASE) + "/jobs/" + id).body, a.body);

  // A record rewritten by the worker in another form is answered in the compact one.
  write_file(env.store_dir() + "/raw-w", R"({"n": 123456789012345678901234567890, "id": "w"})");
  EXPECT_EQ(c.request("GET", std::string(BASE) + "/jobs/w").body,
            R"({"n":123456789012345678901234567890,"id":"w"})");
}

TEST_F(DaemonTest, RefusedInTheHandshake) {
  start();
  // First no client certificate, then the other client's. The accepted handshake that follows
  // shows that the port was up and the refusals were meant.
  EXPECT_FALSE(handshake_succeeds(env.port, {env.pki.ca_cert, "", "", 0, 0}));
  EXPECT_FALSE(handshake_succeeds(
      env.port, {env.pki.ca_cert, env.pki.other_client_cert, env.pki.other_client_key, 0, 0}));
  EXPECT_TRUE(handshake_succeeds(env.port, env.client()));
  // A client without TLS sends plain HTTP to the same port and must not get an HTTP answer.
  HttpsClient plain(env.port, std::nullopt);
  EXPECT_EQ(plain.raw_exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/"), std::string::npos);
}

TEST_F(DaemonTest, TheConfiguredCrlRefusesTheClientsItRevokes) {
  // Made from the same PKI as the accepted client, so what sets it apart is its entry in the CRL.
  const CertAndKey revoked = make_client(env.pki, env.dir.path(), "revoked");
  // Has to come before start(), which writes the options to the ini file.
  env.options["server.ssl_crl"] = make_crl(env.pki, env.dir / "ca.crl", {revoked.cert});
  start();
  EXPECT_FALSE(handshake_succeeds(env.port, {env.pki.ca_cert, revoked.cert, revoked.key, 0, 0}));
  // The list refuses the certificate it names and leaves the other clients alone.
  EXPECT_TRUE(handshake_succeeds(env.port, env.client()));
  HttpsClient c = client();
  EXPECT_EQ(c.request("POST", std::string(BASE) + "/jobs", "{}").status, 201);
}

TEST_F(DaemonTest, QueueFailureAnswers507AndKeepsTheRecord) {
  start();
  // Removed once the daemon serves, so the start succeeds and the failure comes at the time of
  // intake.
  std::filesystem::remove_all(env.queue_dir());
  HttpsClient c = client();
  auto a = c.request("POST", std::string(BASE) + "/jobs", R"({"package":"p","method":"m"})");
  EXPECT_EQ(a.status, 507);
  // Storing comes before queueing, so the record is there although the caller got 507.
  auto records = names_with_prefix(env.store_dir(), "raw-");
  EXPECT_EQ(records.size(), 1u);
  EXPECT_NE(daemon->log().find("Failure adding job to store or queue"), std::string::npos);
  // Still serving.
  EXPECT_EQ(c.request("GET", std::string(BASE) + "/jobs/none").status, 404);
}

TEST_F(DaemonTest, UnreadableRecordAnswers500AndIsLogged) {
  start();
  // A directory under a record's name exists but cannot be read as a file. Unlike missing
  // permissions, this also works when the tests run as root.
  std::filesystem::create_directory(env.store_dir() + "/raw-a-directory");
  HttpsClient c = client();
  EXPECT_EQ(c.request("GET", std::string(BASE) + "/jobs/a-directory").status, 500);
  EXPECT_NE(
      daemon->log().find("Failure retrieving job from store a-directory. Exception: Failed to read path"),
      std::string::npos)
      << daemon->log();
}

TEST_F(DaemonTest, StoreFailureAnswers507AndQueuesNothing) {
  start();
  std::filesystem::remove_all(env.store_dir());
  HttpsClient c = client();
  EXPECT_EQ(c.request("POST", std::string(BASE) + "/jobs", "{}").status, 507);
  // With the first step failed the second is not taken: no entry refers to a record that does not
  // exist.
  EXPECT_TRUE(names_with_prefix(env.queue_dir(), "queued-").empty());
}

TEST_F(DaemonTest, ConcurrentIntakesLeaveOneRecordAndOneEntryEach) {
  start();
  // 16 threads with 25 requests each make 400 jobs.
  constexpr int kThreads = 16, kPerThread = 25;
  std::mutex m;
  std::set<std::string> ids;
  tarvo_test::TestThreads threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.start([&, t] {
      HttpsClient c = client();
      for (int i = 0; i < kPerThread; ++i) {
        auto a = c.request("POST", std::string(BASE) + "/jobs", "{\"t\":" + std::to_string(t) + "}");
        // A refused request is not reported here; it leaves the set short of 400, which the size
        // check finds.
        if (a.status != 201) continue;
        std::lock_guard<std::mutex> g(m);
        ids.insert(omblen::loads(a.body)["id"].get<std::string>());
      }
    });
  }
  // Joining first is what lets ids be read below without the lock.
  ASSERT_EQ(threads.join(), 0);
  // A set drops duplicates, so two jobs with the same id would show up here as well.
  ASSERT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::string> queued;
  for (const auto& n : list_dir(env.queue_dir())) {
    // Any file under another name, such as a leftover temporary one, fails the test.
    ASSERT_EQ(n.rfind("queued-", 0), 0u) << n;
    queued.insert(omblen::loads(read_file(env.queue_dir() + "/" + n))["job_id"].get<std::string>());
  }
  // Equal sets mean one entry for each answered job and none for a job that nobody was told of.
  EXPECT_EQ(queued, ids);
  std::set<std::string> stored;
  for (const auto& n : list_dir(env.store_dir())) {
    ASSERT_EQ(n.rfind("raw-", 0), 0u) << n;
    // Cuts off "raw-", which is 4 characters long, and leaves the id.
    stored.insert(n.substr(4));
  }
  EXPECT_EQ(stored, ids);
}

// A record of one object with many members is read in time linear in its size
// and, being big, off the event loop: with one loop, GETs of it leave a small
// GET beside them answered at once.
TEST_F(DaemonTest, WideRecordReadsLeaveTheEventLoopFree) {
  // With a single loop, work done on it would hold up the other connections, so the small GETs
  // below would feel it.
  env.options["server.threads"] = "1";
  env.options["server.handler_threads"] = "4";
  start();
  // Builds {"k0":0,"k1":1,...} with 80'000 members, about 870 KB.
  std::string body = "{";
  for (int i = 0; i < 80'000; ++i)
    body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i % 10);
  body += "}";
  HttpsClient c = client();
  const auto posted_at = std::chrono::steady_clock::now();
  auto wide = c.request("POST", std::string(BASE) + "/jobs", body);
  const auto post_took = std::chrono::steady_clock::now() - posted_at;
  ASSERT_EQ(wide.status, 201) << wide.body.substr(0, 200);
  // A wide bound for linear work. Comparing each new member with those before it would take about
  // 3.2 billion comparisons.
  EXPECT_LT(post_took, std::chrono::seconds(5));
  const std::string wide_id = omblen::loads(wide.body)["id"];
  auto small = c.request("POST", std::string(BASE) + "/jobs", "{}");
  ASSERT_EQ(small.status, 201);
  const std::string small_id = omblen::loads(small.body)["id"];

  // Three readers against four handler threads leave one handler over for the small GETs. Nine
  // wide reads are made in all.
  constexpr int kReaders = 3, kReadsEach = 3;
  std::atomic<int> sent{0}, done{0};
  tarvo_test::TestThreads readers;
  for (int t = 0; t < kReaders; ++t)
    readers.start([&] {
      HttpsClient r = client();
      for (int i = 0; i < kReadsEach; ++i) {
        ++sent;
        auto g = r.request("GET", std::string(BASE) + "/jobs/" + wide_id);
        // Counted before the answer is checked, so a wrong one still lets the loop of small GETs
        // come to its end.
        ++done;
        if (g.status != 200 || g.body != wide.body)
          throw std::runtime_error("a wide GET answered " + std::to_string(g.status));
      }
    });
  // Without this wait the small GETs could be over before a wide one had been sent.
  ASSERT_TRUE(eventually([&] { return sent.load() >= kReaders; }));
  // Small GETs while the wide ones run; the slowest of them is what a caller
  // beside the wide readers waited.
  std::chrono::steady_clock::duration slowest{};
  // At least 5 small GETs, even if the wide ones are already done, and at most 1000, so the loop
  // ends even if a reader never finishes.
  for (int i = 0; i < 1000 && (i < 5 || done.load() < kReaders * kReadsEach); ++i) {
    const auto at = std::chrono::steady_clock::now();
    auto g = c.request("GET", std::string(BASE) + "/jobs/" + small_id);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - at);
    ASSERT_EQ(g.status, 200);
    EXPECT_EQ(g.body, small.body);
  }
  ASSERT_EQ(readers.join(), 0);
  std::cout << "slowest small GET beside wide GETs: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
  // The time is printed above for information; the bound is wide enough for a slow or busy
  // machine.
  EXPECT_LT(slowest, std::chrono::seconds(2));
}

TEST_F(DaemonTest, SigtermExitsZero) {
  start();
  // A 0 means the daemon handled the signal and exited by itself; stop() returns -1 if the signal
  // or the later SIGKILL ended it.
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
}

TEST_F(DaemonTest, RestartTriggerReexecutesTheDaemon) {
  const std::string trigger = env.dir / "restart";
  env.options["restart_trigger"] = trigger;
  // The file exists before the start and is dated 1000 seconds after the epoch, so the touch below
  // changes its time by far more than any clock step.
  write_file(trigger, "");
  struct utimbuf old_times {
    1000, 1000
  };
  ASSERT_EQ(utime(trigger.c_str(), &old_times), 0);
  start();
  const pid_t pid = daemon->pid();
  // A null pointer sets the file's times to now, which is the trigger.
  ASSERT_EQ(utime(trigger.c_str(), nullptr), 0);
  // Two lines, because the log still holds the one from the first start. The wait also passes the
  // new port on to env, so the client below must be made after it.
  ASSERT_TRUE(daemon->wait_serving(2)) << daemon->log();
  // Replacing the program by exec keeps the process id, where a new child would have another.
  EXPECT_EQ(daemon->pid(), pid);  // the same process, started afresh
  HttpsClient c = client();
  EXPECT_EQ(c.request("POST", std::string(BASE) + "/jobs", "{}").status, 201);
}

TEST_F(DaemonTest, UnknownQueueTypeIsLoggedAndIntakeFailsAfterStoring) {
  // An unknown type does not stop the daemon from serving: it is logged, and the failure reaches
  // callers at intake.
  env.options["queue.type"] = "linuxext4queue";
  start();
  EXPECT_NE(daemon->log().find("Unknown queue type \"linuxext4queue\""), std::string::npos);
  HttpsClient c = client();
  // 500 here, where a known queue that fails to take the entry gives 507. The record is stored in
  // both cases.
  EXPECT_EQ(c.request("POST", std::string(BASE) + "/jobs", "{}").status, 500);
  EXPECT_EQ(names_with_prefix(env.store_dir(), "raw-").size(), 1u);
}

TEST(DaemonStartup, ErrorsEndTheProcessWithOneLineNamingTheCause) {
  // Each setup spoils one option of an otherwise working environment, and `expected` is a piece of
  // the message that names the cause.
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
      {"unknown user", [](DaemonEnv& e) { e.options["service_user"] = "no-such-user-here"; },
       "no-such-user-here"},
      {"unknown group", [](DaemonEnv& e) { e.options["service_group"] = "no-such-group-here"; },
       "no-such-group-here"},
      {"missing path prefix", [](DaemonEnv& e) { e.options["queue.path"] = e.dir / "missing"; },
       "path doesn't exist"},
      {"port that is no number", [](DaemonEnv& e) { e.options["server.port"] = "https"; }, "https"},
      {"missing CRL", [](DaemonEnv& e) { e.options["server.ssl_crl"] = e.dir / "none.crl"; },
       "Cannot load CRL "},
      {"CRL file without a CRL", [](DaemonEnv& e) { e.options["server.ssl_crl"] = e.pki.ca_cert; },
       "Cannot load CRL "},
      {"too many threads", [](DaemonEnv& e) { e.options["server.threads"] = "100000"; },
       "server.threads must be a number from 1 to 1024, not 100000"},
      {"negative threads", [](DaemonEnv& e) { e.options["server.threads"] = "-2"; },
       "server.threads must be a number from 1 to 1024, not -2"},
      {"client list with an empty pattern",
       [](DaemonEnv& e) { e.options["server.allowed_clients.upgrade"] = "orchestrator,,ops"; },
       "server.allowed_clients.upgrade does not parse: \"orchestrator,,ops\" holds an empty pattern"},
      {"client pattern with a control character",
       [](DaemonEnv& e) { e.options["server.allowed_clients"] = "orchestrator\x7f"; },
       "server.allowed_clients does not parse: pattern \"orchestrator\\x7f\" holds a control character"},
      {"encrypted key",
       [](DaemonEnv& e) {
         // Encrypts the working server key under a passphrase. The daemon has to name the
         // encryption as the cause and must not ask for the passphrase.
         const std::string key = e.dir / "encrypted.key";
         CommandResult r = run_command({"openssl", "pkey", "-in", e.pki.server_key, "-out", key,
                                        "-aes-256-cbc", "-passout", "pass:secret"});
         ASSERT_EQ(r.exit_code, 0) << r.err;
         e.options["server.ssl_private_key"] = key;
       },
       "encrypted.key: the key is encrypted"},
  };
  for (const auto& c : cases) {
    // A new environment for each case keeps the logs and the options of the cases apart.
    DaemonEnv env;
    c.setup(env);
    auto d = env.start();
    // Waits for the exit directly: wait_serving() would reap the process and lose its status.
    auto code = d->wait_exit(10000);
    if (!code) {
      ADD_FAILURE() << c.what << ": still running";
      // The daemon that still runs is stopped by its destructor at the end of this round.
      continue;
    }
    EXPECT_NE(*code, 0) << c.what;
    std::string log = d->log();
    EXPECT_EQ(log.find("Serving on"), std::string::npos) << c.what;
    EXPECT_NE(log.find(c.expected), std::string::npos) << c.what << ": " << log;
    EXPECT_NE(log.find("tarvo-ex-api: "), std::string::npos) << c.what << ": " << log;
    // Nothing else on the terminal: no prompt, no second line.
    const std::string out = read_file(env.log_path);
    // Reads the terminal file itself, because log() would mix in the records of the server log.
    EXPECT_EQ(out.rfind("tarvo-ex-api: ", 0), 0u) << c.what << ": " << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.what << ": " << out;
  }
}

// The command line as an operator mistypes it: one line and the usual status of
// a usage error; --help and --version still answer.
TEST(DaemonStartup, AnUnknownOrIncompleteOptionEndsWithOneLineAndStatus2) {
  // The expected text has to open the output. For --version it ends after the program's name, so
  // the test does not depend on the number.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* expected;
  } cases[] = {
      {{"--bogus"}, 2, "tarvo-ex-api: The following argument was not expected: --bogus"},
      {{"--config"}, 2, "tarvo-ex-api: --config: 1 required TEXT missing"},
      {{"--version"}, 0, "tarvo-ex-api "},
  };
  for (const auto& c : cases) {
    // `timeout` ends a daemon that starts to serve instead of exiting; its own status, 124, then
    // fails the check of the code.
    std::vector<std::string> argv{"timeout", "10", TARVO_DAEMON_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandResult r = run_command(argv);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0];
    // Both streams together, so a second line is found on whichever of them it appears.
    const std::string all = r.out + r.err;
    EXPECT_EQ(all.rfind(c.expected, 0), 0u) << c.args[0] << ": " << all;
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << c.args[0] << ": " << all;
  }
  // Help takes more than one line, so it is checked for its status and for naming --config.
  CommandResult help = run_command({"timeout", "10", TARVO_DAEMON_PATH, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--config"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace tarvo_test
