// Idempotency keys against the real daemon: the header over HTTPS, and what
// the keys promise when the daemon is killed with SIGKILL at random moments
// under 16 clients that send every job twice with its key, over the
// filesystem store and over the PostgreSQL one (which skips without a test
// database, TARVO_TEST_DB_URL).

// tarvo-test-labels: tsan

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "omblen/json.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"
#include "velder/datasource/aqueue/database_queue.hpp"
#include "velder/datasource/database_url.hpp"
#include "velder/datasource/pg_test_support.hpp"
#include "velder/datasource/session.hpp"
#include "velder/datasource/store/database_store.hpp"
#include "velder/datasource/store/store_file_names.hpp"
#include "velder/datasource/tables.hpp"

namespace tarvo_test {
namespace {

namespace vd = velder::datasource;
using omblen::Json;
using Clock = std::chrono::steady_clock;

std::string jobs_url() { return std::string(BASE) + "/jobs"; }

TEST(DaemonIdempotency, TheHeaderOverHttps) {
  DaemonEnv env;
  auto d = env.start();
  ASSERT_TRUE(d->wait_serving()) << d->log();
  HttpsClient c(env.port, env.client());
  const std::string body = R"({"package":"p","method":"m"})";
  auto first = c.request("POST", jobs_url(), body, {{"Idempotency-Key", "abc"}});
  ASSERT_EQ(first.status, 201) << first.body;
  auto again = c.request("POST", jobs_url(), body, {{"Idempotency-Key", "abc"}});
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.headers["location"], first.headers["location"]);
  EXPECT_EQ(again.body, first.body);

  auto other = c.request("POST", jobs_url(), "{}", {{"Idempotency-Key", "abc"}});
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(omblen::loads(other.body),
            Json({{"title", "422 Unprocessable Entity"},
                  {"status", 422},
                  {"code", "IDEMPOTENCY_KEY_REUSED"},
                  {"description", "The Idempotency-Key was used for another request"}}));
  auto bad = c.request("POST", jobs_url(), "{}", {{"Idempotency-Key", std::string(256, 'k')}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(omblen::loads(bad.body)["code"], "BAD_IDEMPOTENCY_KEY");

  int records = 0, keys = 0;
  for (const auto& n : list_dir(env.store_dir())) {
    records += n.rfind("raw-", 0) == 0;
    keys += velder::datasource::store::is_key_file(n);
  }
  EXPECT_EQ(records, 1);
  EXPECT_EQ(keys, 1);
  EXPECT_EQ(list_dir(env.queue_dir()).size(), 1u);
}

// What the clients of a kill run were answered.
struct KillRun {
  std::map<std::string, std::set<std::string>> acknowledged;  // key -> job ids answered 201
  int unfinished = 0;                                         // sends without a 201 before the deadline
  int kills = 0;
};

constexpr int kClients = 16, kJobsPerClient = 12, kKills = 6;

// 16 clients send every job twice with its key, retrying over kills, while
// the daemon is killed with SIGKILL at random moments and started again (on
// a new port, which the clients read from env.port).
KillRun run_with_kills(DaemonEnv& env) {
  KillRun run;
  int starts = 1;
  auto d = env.start();
  EXPECT_TRUE(d->wait_serving(starts)) << d->log();
  if (::testing::Test::HasFailure()) return run;

  const auto deadline = Clock::now() + std::chrono::seconds(45);
  std::atomic<bool> clients_done{false};
  std::mutex m;
  std::atomic<int> unfinished{0};

  // A 201 for one send, retried over kills and restarts until the deadline.
  const auto send = [&](const std::string& key, const std::string& body) -> std::optional<std::string> {
    while (Clock::now() < deadline) {
      try {
        HttpsClient c(env.port, env.client());
        auto a = c.request("POST", jobs_url(), body, {{"Idempotency-Key", key}});
        if (a.status == 201) {
          EXPECT_EQ(a.headers["location"], "/jobs/" + omblen::loads(a.body)["id"].get<std::string>());
          return omblen::loads(a.body)["id"].get<std::string>();
        }
        // 409: the first send of the key is still in flight.
        EXPECT_EQ(a.status, 409) << a.body;
      } catch (const std::exception&) {
        // Killed under the request, or not serving yet.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  };

  TestThreads clients;
  for (int t = 0; t < kClients; ++t)
    clients.start([&, t] {
      for (int i = 0; i < kJobsPerClient; ++i) {
        const std::string key = "client-" + std::to_string(t) + "/job-" + std::to_string(i);
        const std::string body = Json{{"package", "p"}, {"method", "m"}, {"t", t}, {"i", i}}.dump();
        for (int copy = 0; copy < 2; ++copy) {
          if (auto id = send(key, body)) {
            std::lock_guard<std::mutex> g(m);
            run.acknowledged[key].insert(*id);
          } else {
            ++unfinished;
          }
        }
      }
    });

  // The killer: SIGKILL at random moments, then a restart.
  std::mt19937 rng(std::random_device{}());
  bool restarted = true;
  for (; run.kills < kKills && !clients_done && Clock::now() < deadline; ++run.kills) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 250)(rng)));
    d->stop(SIGKILL);
    d = env.start();
    restarted = d->wait_serving(++starts);
    EXPECT_TRUE(restarted) << d->log();
    if (!restarted) break;
  }
  EXPECT_EQ(clients.join(), 0);
  clients_done = true;
  run.unfinished = unfinished.load();
  return run;
}

// The answers alone: every key acknowledged, each as one job for both sends.
void expect_one_job_per_key(const KillRun& run) {
  EXPECT_EQ(run.unfinished, 0) << "sends without a 201 before the deadline";
  EXPECT_EQ(run.kills, kKills);
  EXPECT_EQ(run.acknowledged.size(), static_cast<std::size_t>(kClients * kJobsPerClient));
  for (const auto& [key, ids] : run.acknowledged)
    EXPECT_EQ(ids.size(), 1u) << key << " was acknowledged as two jobs";
}

TEST(DaemonIdempotency, KilledAtRandomMomentsNoKeyMakesTwoAcknowledgedJobsOrNamesAMissingOne) {
  DaemonEnv env;
  const KillRun run = run_with_kills(env);
  ASSERT_FALSE(HasFailure());
  expect_one_job_per_key(run);

  // Every key: its binding names its one acknowledged job, and its record is
  // on disk.
  std::map<std::string, std::string> bound;  // key -> job id of its binding file
  int orphans = 0;
  std::set<std::string> records;
  for (const auto& n : list_dir(env.store_dir())) {
    if (n.rfind("raw-", 0) == 0) records.insert(n.substr(4));
    if (velder::datasource::store::is_key_file(n)) {
      const Json b = omblen::loads(read_file(env.store_dir() + "/" + n));
      bound[b["key"].get<std::string>()] = b["job_id"].get<std::string>();
    }
  }
  for (const auto& [key, ids] : run.acknowledged) {
    ASSERT_EQ(ids.size(), 1u) << key;
    const std::string& id = *ids.begin();
    EXPECT_TRUE(records.count(id)) << "acknowledged job " << id << " of " << key << " is missing";
    ASSERT_TRUE(bound.count(key)) << "no binding for " << key;
    EXPECT_EQ(bound[key], id) << key;
  }
  for (const auto& [key, id] : bound) EXPECT_TRUE(records.count(id)) << key << " names a missing job " << id;
  // Jobs a kill cut off before their key was bound were never acknowledged;
  // they are all a crash can leave besides the bound ones.
  orphans = static_cast<int>(records.size()) - static_cast<int>(bound.size());
  EXPECT_GE(orphans, 0);
  std::cout << "kills " << run.kills << ", jobs " << records.size() << ", unacknowledged " << orphans << "\n";
}

// The same over the PostgreSQL store and queue: a kill between the record's
// transaction and the queue write leaves a pending key, which is never
// answered as a repeat; it is taken over once abandoned (twice
// server.request_timeout, here 2 s).
class DaemonIdempotencyPg : public pg::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    exec("CREATE SCHEMA " + schema);
    db = pg::with_query(url, "options=-c+search_path%3D" + schema);
    vd::create_tables(vd::get_engine_for_settings(db),
                      {&vd::queue_class(queue_name + "_queue"), &vd::store::idempotency_key_table()});
    vd::store::create_store_tables(db);
    // The test server trusts its clients and never asks for the password.
    use_postgres_backends(env, url, "unused", schema, queue_name);
    env.options["server.request_timeout"] = "1";
  }
  void TearDown() override {
    if (!IsSkipped()) exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  }
  void exec(const std::string& sql) {
    vd::Session s = vd::get_session_for_settings(url);
    s.exec(sql);
    s.commit();
  }

  std::string schema = pg::unique_name("s");
  std::string queue_name = pg::unique_name("q");
  std::string db;
  DaemonEnv env;
};

TEST_F(DaemonIdempotencyPg, KilledAtRandomMomentsEveryBoundKeyNamesAQueuedJobAndNoneIsAcknowledgedTwice) {
  const KillRun run = run_with_kills(env);
  ASSERT_FALSE(HasFailure());
  expect_one_job_per_key(run);

  std::set<std::string> records, queued;
  {
    vd::Session s = vd::get_session_for_settings(db);
    for (const vd::Row& row : s.exec("SELECT guid FROM raw")) records.insert(row.text("guid"));
  }
  vd::aqueue::PostgresQueue queue(queue_name, std::chrono::seconds(30), db);
  for (const auto& item : queue.get_all_items()) queued.insert(item.item["job_id"].get<std::string>());
  std::map<std::string, std::pair<std::string, std::string>> keys;  // key -> (job id, state)
  {
    vd::Session s = vd::get_session_for_settings(db);
    for (const vd::Row& row : s.exec(R"(SELECT "key", guid, state FROM idempotency_key)"))
      keys[row.text("key")] = {row.text("guid"), row.text("state")};
  }

  for (const auto& [key, ids] : run.acknowledged) {
    ASSERT_EQ(ids.size(), 1u) << key;
    const std::string& id = *ids.begin();
    ASSERT_TRUE(keys.count(key)) << "no binding for " << key;
    EXPECT_EQ(keys[key], std::make_pair(id, std::string("bound"))) << key;
  }
  for (const auto& [key, bound] : keys) {
    if (bound.second != "bound") continue;
    EXPECT_TRUE(records.count(bound.first)) << key << " names a missing job " << bound.first;
    EXPECT_TRUE(queued.count(bound.first)) << key << " names job " << bound.first << " that was never queued";
  }
  // Records besides the bound ones: jobs a kill cut off before their key was
  // bound, never acknowledged (queued or not).
  std::cout << "kills " << run.kills << ", jobs " << records.size() << ", queued " << queued.size()
            << ", unacknowledged " << records.size() - keys.size() << "\n";
}

}  // namespace
}  // namespace tarvo_test
