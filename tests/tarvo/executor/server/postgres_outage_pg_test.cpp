// The daemon over a PostgreSQL server of the test's own that stops answering
// (SIGSTOP) or restarts: intake answered within the database bounds, /readyz
// telling a balancer to go elsewhere meanwhile, and a retry with an
// Idempotency-Key after a restart making no second job.

// tarvo-test-labels: tsan postgres

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "omblen/json.hpp"
#include "support/test_support.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/pg_cluster.hpp"
#include "velder/datasource/pg_test_support.hpp"
#include "velder/datasource/store/database_store.hpp"
#include "velder/datasource/tables.hpp"

namespace tarvo_test {
namespace {

namespace vd = velder::datasource;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* JOB = R"({"package":"ops","method":"run"})";

class PostgresOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vd::relational_layer_available()) GTEST_SKIP() << "no relational layer in this build";
    cluster.emplace();
    if (!cluster->ok()) GTEST_SKIP() << "no private PostgreSQL: " << cluster->why();
    const std::string db = pg::with_query(cluster->url(), "options=-c+search_path%3Dpublic");
    vd::create_tables(vd::get_engine_for_settings(db),
                      {&vd::queue_class(queue_name + "_queue"), &vd::store::idempotency_key_table()});
    vd::store::create_store_tables(db);
    use_postgres_backends(env, cluster->url(), "unused", "public", queue_name);
    for (const char* prefix : {"queue.", "store."}) {
      env.options[std::string(prefix) + "connect_timeout"] = "2";
      env.options[std::string(prefix) + "statement_timeout"] = "2";
    }
    env.options["server.metrics_port"] = "0";
    daemon = env.start();
    ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  }
  void TearDown() override {
    if (cluster) cluster->continue_processes();
    daemon.reset();
  }

  int probe(const std::string& target) {
    try {
      HttpsClient plain(env.metrics_port, std::nullopt);
      return plain.request("GET", target).status;
    } catch (const std::exception&) {
      return -1;
    }
  }
  HttpAnswer post(const std::map<std::string, std::string>& headers = {}) {
    HttpsClient c(env.port, env.client());
    return c.request("POST", std::string(BASE) + "/jobs", JOB, headers);
  }
  std::int64_t queued() {
    vd::Session s = vd::get_session_for_settings(cluster->url());
    return s.exec("SELECT count(*) AS n FROM " + s.quote_name(queue_name + "_queue"))[0].integer("n");
  }

  std::optional<pg::PrivateCluster> cluster;
  std::string queue_name = pg::unique_name("q");
  DaemonEnv env;
  std::unique_ptr<Daemon> daemon;
};

TEST_F(PostgresOutage, AStoppedDatabaseIsAnsweredWithinTheBoundAndReportedNotReady) {
  ASSERT_TRUE(eventually([&] { return probe("/readyz") == 200; })) << daemon->log();
  const HttpAnswer made = post();
  ASSERT_EQ(made.status, 201) << daemon->log();
  const std::string job = std::string(BASE) + "/jobs/" + std::string(omblen::loads(made.body)["id"]);

  cluster->stop_processes();
  // The status of a request made while the database is stopped, or nullopt
  // when it is not answered in 20 s (without bounds it waits for the server
  // to continue, which the test then lets it do).
  const auto answered = [&](const std::function<int()>& request) -> std::optional<int> {
    auto answer = std::async(std::launch::async, request);
    if (answer.wait_for(20s) != std::future_status::ready) {
      cluster->continue_processes();
      answer.wait();
      return std::nullopt;
    }
    return answer.get();
  };
  const std::optional<int> intake = answered([&] { return post().status; });
  ASSERT_TRUE(intake) << "no answer to a POST while the database was stopped\n" << daemon->log();
  EXPECT_EQ(*intake, 507);
  const std::optional<int> lookup = answered([&] {
    HttpsClient c(env.port, env.client());
    return c.request("GET", job).status;
  });
  ASSERT_TRUE(lookup) << "no answer to a GET while the database was stopped\n" << daemon->log();
  EXPECT_TRUE(*lookup == 500 || *lookup == 503) << *lookup;
  EXPECT_TRUE(eventually([&] { return probe("/readyz") == 503; }, 20s)) << daemon->log();
  EXPECT_EQ(probe("/healthz"), 200) << "the daemon itself serves";

  cluster->continue_processes();
  EXPECT_TRUE(eventually([&] { return probe("/readyz") == 200; })) << daemon->log();
  EXPECT_TRUE(eventually([&] { return post().status == 201; })) << daemon->log();
}

TEST_F(PostgresOutage, ARetryWithItsKeyAfterARestartMakesNoSecondJob) {
  const std::map<std::string, std::string> key{{"Idempotency-Key", "restart-1"}};
  const HttpAnswer first = post(key);
  ASSERT_EQ(first.status, 201) << first.body << daemon->log();
  ASSERT_TRUE(cluster->restart());
  // The first request after the restart may meet a connection the restart
  // ended; the client retries with the same key until it is answered.
  std::optional<HttpAnswer> again;
  ASSERT_TRUE(eventually([&] {
    again = post(key);
    return again->status == 201;
  })) << daemon->log();
  EXPECT_EQ(omblen::loads(again->body)["id"], omblen::loads(first.body)["id"]);
  EXPECT_EQ(queued(), 1);
}

// Three daemons on a server with room for 14 connections: each daemon's pool
// (4 by default) leaves room for all, where each used to open one connection
// per busy handler thread and the server refused the ones beyond its limit.
TEST(PostgresFleet, ThreeDaemonsAtTheConnectionLimitRefuseNoJob) {
  if (!vd::relational_layer_available()) GTEST_SKIP() << "no relational layer in this build";
  pg::PrivateCluster cluster("-c max_connections=14");
  if (!cluster.ok()) GTEST_SKIP() << "no private PostgreSQL: " << cluster.why();
  const std::string queue_name = pg::unique_name("q");
  const std::string db = pg::with_query(cluster.url(), "options=-c+search_path%3Dpublic");
  vd::create_tables(vd::get_engine_for_settings(db),
                    {&vd::queue_class(queue_name + "_queue"), &vd::store::idempotency_key_table()});
  vd::store::create_store_tables(db);

  constexpr int DAEMONS = 3, CLIENTS_EACH = 8, JOBS_EACH = 10;
  std::vector<std::unique_ptr<DaemonEnv>> envs;
  std::vector<std::unique_ptr<Daemon>> daemons;
  for (int i = 0; i < DAEMONS; ++i) {
    envs.push_back(std::make_unique<DaemonEnv>());
    use_postgres_backends(*envs.back(), cluster.url(), "unused", "public", queue_name);
    envs.back()->options["server.handler_threads"] = "8";
    daemons.push_back(envs.back()->start());
    ASSERT_TRUE(daemons.back()->wait_serving()) << daemons.back()->log();
  }
  std::atomic<int> created{0};
  std::mutex m;
  std::map<int, int> other;  // status -> count
  std::vector<std::thread> clients;
  for (int d = 0; d < DAEMONS; ++d)
    for (int c = 0; c < CLIENTS_EACH; ++c)
      clients.emplace_back([&, d] {
        try {
          HttpsClient client(envs[d]->port, envs[d]->client());
          for (int j = 0; j < JOBS_EACH; ++j) {
            const int status = client.request("POST", std::string(BASE) + "/jobs", JOB).status;
            if (status == 201) {
              ++created;
            } else {
              std::lock_guard<std::mutex> lock(m);
              ++other[status];
            }
          }
        } catch (const std::exception&) {
          std::lock_guard<std::mutex> lock(m);
          ++other[-1];
        }
      });
  for (auto& t : clients) t.join();
  std::string refused;
  for (const auto& [status, n] : other) refused += " " + std::to_string(status) + " x" + std::to_string(n);
  EXPECT_EQ(created.load(), DAEMONS * CLIENTS_EACH * JOBS_EACH) << "other answers:" << refused << "\n"
                                                                << daemons[0]->log();
  vd::Session s = vd::get_session_for_settings(cluster.url());
  EXPECT_EQ(s.exec("SELECT count(*) AS n FROM " + s.quote_name(queue_name + "_queue"))[0].integer("n"),
            created.load());
}

}  // namespace
}  // namespace tarvo_test
