// The engine's bounds against servers of the tests' own: a stopped server
// answered within the timeouts, a full server waited for, the URL's settings
// applied per transaction, also through PgBouncer in transaction mode.

// tarvo-test-labels: tsan

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "velder/datasource/database_errors.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/pg_cluster.hpp"
#include "velder/datasource/pg_test_support.hpp"

namespace velder::datasource {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarvo_test::eventually;
using tarvo_test::pg::PrivateCluster;

std::string select_one(Engine& e) {
  Session s = e.session();
  const std::string v = s.exec("SELECT 1 AS n")[0].text("n");
  s.commit();
  return v;
}

class OwnCluster : public ::testing::Test {
 protected:
  void start(const std::string& settings = "") {
    if (!relational_layer_available()) GTEST_SKIP() << "no relational layer in this build";
    cluster.emplace(settings);
    if (!cluster->ok()) GTEST_SKIP() << "no private PostgreSQL: " << cluster->why();
  }
  std::optional<PrivateCluster> cluster;
};

// Runs `call` and waits for it at most `limit`; a call still waiting then
// has the server continued (so that it ends) and counts as too slow.
std::optional<Clock::duration> timed(PrivateCluster& cluster, const std::function<void()>& call,
                                     Clock::duration limit) {
  const auto start = Clock::now();
  auto done = std::async(std::launch::async, [&] {
    try {
      call();
    } catch (const OperationalError&) {
      return true;
    } catch (...) {
    }
    return false;
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    cluster.continue_processes();
    done.wait();
    return std::nullopt;
  }
  const bool failed_as_operational = done.get();
  EXPECT_TRUE(failed_as_operational) << "the call should fail with an OperationalError";
  return Clock::now() - start;
}

TEST_F(OwnCluster, AStoppedServerFailsEveryCallWithinTheBounds) {
  start();
  if (IsSkipped()) return;
  Engine e(cluster->url(), {.connect_timeout = 2s, .statement_timeout = 2s});
  ASSERT_EQ(select_one(e), "1");
  ASSERT_EQ(e.idle_connections(), 1u);

  cluster->stop_processes();
  // Generous for a loaded machine; without the bounds each call waits until
  // the server continues.
  const auto limit = 15s;
  // On the pooled connection: the statement's bound.
  auto t = timed(
      *cluster, [&] { select_one(e); }, limit);
  ASSERT_TRUE(t) << "a statement on a stopped server was not bounded";
  EXPECT_GE(*t, 1900ms);
  EXPECT_EQ(e.idle_connections(), 0u) << "the timed-out connection was kept";
  // A new connection: the connect bound.
  t = timed(
      *cluster, [&] { select_one(e); }, limit);
  ASSERT_TRUE(t) << "connecting to a stopped server was not bounded";
  const auto start = Clock::now();
  EXPECT_FALSE(e.reachable(1s));
  EXPECT_LT(Clock::now() - start, limit);

  cluster->continue_processes();
  EXPECT_TRUE(eventually([&] { return e.reachable(2s); }));
  EXPECT_EQ(select_one(e), "1");
}

TEST_F(OwnCluster, AFullServerIsWaitedForNotRefused) {
  // Four connections for two processes' pools of three each.
  start("-c max_connections=4");
  if (IsSkipped()) return;
  Engine a(tarvo_test::pg::url_variant(cluster->url(), "a"), {.pool_size = 3});
  Engine b(tarvo_test::pg::url_variant(cluster->url(), "b"), {.pool_size = 3});
  std::atomic<int> done{0}, refused{0};
  std::string first_error;
  std::mutex m;
  std::vector<std::thread> threads;
  for (Engine* e : {&a, &b, &a, &b, &a, &b, &a, &b, &a, &b, &a, &b})
    threads.emplace_back([&, e] {
      for (int i = 0; i < 15; ++i) {
        try {
          Session s = e->session();
          s.exec("SELECT pg_sleep(0.005)");
          s.commit();
          ++done;
        } catch (const std::exception& ex) {
          ++refused;
          std::lock_guard<std::mutex> lock(m);
          if (first_error.empty()) first_error = ex.what();
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0) << first_error;
  EXPECT_EQ(done.load(), 12 * 15);
  EXPECT_LE(a.connections_opened(), 3u) << "the pool opened more than its size";
  EXPECT_LE(b.connections_opened(), 3u) << "the pool opened more than its size";
}

TEST_F(OwnCluster, AHostListFollowsTheWritableServerThroughAPromotion) {
  start();
  if (IsSkipped()) return;
  PrivateCluster standby(*cluster, PrivateCluster::Standby{});
  if (!standby.ok()) GTEST_SKIP() << "no standby: " << standby.why();
  // The standby first: the engine must pass over it to the primary.
  const std::string url = "postgresql://tarvo_test@127.0.0.1:" + std::to_string(standby.port()) +
                          ",127.0.0.1:" + std::to_string(cluster->port()) + "/postgres";
  Engine e(url, {.connect_timeout = 2s, .statement_timeout = 2s});
  const auto write = [&] {
    Session s = e.session();
    s.exec("INSERT INTO failover_t VALUES (1)");
    s.commit();
  };
  {
    Session s = e.session();
    s.exec("CREATE TABLE failover_t (x integer)");
    s.commit();
  }
  write();

  cluster->stop_now();
  ASSERT_TRUE(standby.promote());
  const auto promoted = Clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        try {
          write();
          return true;
        } catch (const DatabaseError&) {
          return false;
        }
      },
      20s, 10ms));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - promoted);
  std::cerr << "writes again " << took.count() << " ms after the promotion\n";
  EXPECT_LT(took, 10s);
}

TEST_F(OwnCluster, TheUrlsSettingsApplyToEachTransactionAlsoThroughPgBouncer) {
  start();
  if (IsSkipped()) return;
  if (::access("/usr/sbin/pgbouncer", X_OK) != 0) GTEST_SKIP() << "no pgbouncer (package pgbouncer)";
  const std::string dir = cluster->dir();
  const int port = PrivateCluster::free_port();
  {
    std::ofstream ini(dir + "/pgbouncer.ini");
    ini << "[databases]\npostgres = host=127.0.0.1 port=" << cluster->port() << " dbname=postgres\n"
        << "[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " << port << "\nunix_socket_dir =\n"
        << "auth_type = trust\nauth_file = " << dir << "/users.txt\npool_mode = transaction\n"
        << "logfile = " << dir << "/pgbouncer.log\npidfile =\n";
    std::ofstream users(dir + "/users.txt");
    users << "\"tarvo_test\" \"\"\n";
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Its log is in the directory; the copy on stderr would only be noise.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::geteuid() == 0)
      ::execl("/usr/sbin/pgbouncer", "pgbouncer", "-u", "postgres", (dir + "/pgbouncer.ini").c_str(),
              nullptr);
    else
      ::execl("/usr/sbin/pgbouncer", "pgbouncer", (dir + "/pgbouncer.ini").c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int status;
      ::waitpid(pid, &status, 0);
    }
  } stop{pid};

  // As the factories form it: lock_timeout and search_path in options.
  const std::string tail = "/postgres?options=-c+lock_timeout%3D1234ms+-c+search_path%3Dtarvo_x";
  const std::string direct = "postgresql://tarvo_test@127.0.0.1:" + std::to_string(cluster->port()) + tail;
  const std::string pooled = "postgresql://tarvo_test@127.0.0.1:" + std::to_string(port) + tail;
  for (const std::string& url : {direct, pooled}) {
    SCOPED_TRACE(url);
    Engine e(url, {.connect_timeout = 5s});
    ASSERT_TRUE(eventually([&] { return e.reachable(2s); }, 20s));
    for (int round = 0; round < 3; ++round) {
      Session s = e.session();
      const Result r = s.exec(
          "SELECT current_setting('lock_timeout') AS lt, current_setting('search_path') AS sp, "
          "current_setting('DateStyle') AS ds");
      EXPECT_EQ(r[0].text("lt"), "1234ms");
      EXPECT_EQ(r[0].text("sp"), "tarvo_x");
      EXPECT_EQ(r[0].text("ds"), "ISO, MDY");
      s.commit();
    }
  }
}

}  // namespace
}  // namespace velder::datasource
