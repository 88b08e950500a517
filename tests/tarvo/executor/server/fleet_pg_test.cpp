// A fleet on one PostgreSQL database of the test's own: three daemons and
// several worker processes, a bounded intake spread over the daemons, a
// worker killed with -9 inside a job and a daemon killed with -9 and started
// again, or the primary lost and a standby promoted. Every job a client saw
// acknowledged (201) is completed, and no job is completed twice.

// tarvo-test-labels: tsan postgres

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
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

extern char** environ;

namespace tarvo_test {
namespace {

namespace vd = velder::datasource;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One worker process (tests/support/fleet_worker.cpp), its stdout and stderr
// in `out`; killed by its pid at the end when it has not exited.
class Worker {
 public:
  Worker(const std::string& ini, const std::string& completions, const std::string& out, bool hold)
      : out_(out) {
    // Idle longer than the visibility timeout: the last entry to come back
    // still finds a worker.
    std::vector<std::string> args = {TARVO_TEST_WORKER_PATH, ini, completions, "10"};
    if (hold) args.emplace_back("hold");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start the worker");
  }
  ~Worker() {
    if (pid_ > 0) kill(SIGKILL);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void kill(int sig) {
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The exit status once it has exited by itself within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    int status = 0;
    if (pid_ <= 0 || !eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout, 10ms))
      return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string output() const {
    try {
      return read_file(out_);
    } catch (const std::exception&) {
      return {};
    }
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

// job id -> how many times the workers' completion files list it.
std::map<std::string, int> completions(const std::vector<std::string>& files) {
  std::map<std::string, int> seen;
  for (const auto& f : files) {
    std::string text;
    try {
      text = read_file(f);
    } catch (const std::exception&) {
      continue;
    }
    std::istringstream lines(text);
    for (std::string id; std::getline(lines, id);)
      if (!id.empty()) ++seen[id];
  }
  return seen;
}

constexpr int DAEMONS = 3, WORKERS = 4, CLIENTS = 6, JOBS_EACH = 50;

// The queue and store tables of `queue_name` on the cluster at `url`.
void create_fleet_tables(const std::string& url, const std::string& queue_name) {
  const std::string db = pg::with_query(url, "options=-c+search_path%3Dpublic");
  vd::create_tables(vd::get_engine_for_settings(db),
                    {&vd::queue_class(queue_name + "_queue"), &vd::store::idempotency_key_table()});
  vd::store::create_store_tables(db);
}

// The id of a job `env`'s daemon acknowledged, or nothing.
std::optional<std::string> post_job(const DaemonEnv& env) {
  try {
    HttpsClient client(env.port, env.client());
    const HttpAnswer a =
        client.request("POST", std::string(BASE) + "/jobs", R"({"package":"ops","method":"run"})");
    if (a.status == 201) return omblen::loads(a.body)["id"].get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

TEST(PostgresFleet, KilledWorkerAndDaemonLoseNoAcknowledgedJobAndRunNoneTwice) {
  if (!vd::relational_layer_available()) GTEST_SKIP() << "no relational layer in this build";
  pg::PrivateCluster cluster;
  if (!cluster.ok()) GTEST_SKIP() << "no private PostgreSQL: " << cluster.why();
  const std::string queue_name = pg::unique_name("fleet");
  create_fleet_tables(cluster.url(), queue_name);

  std::vector<std::unique_ptr<DaemonEnv>> envs;
  std::vector<std::unique_ptr<Daemon>> daemons;
  for (int i = 0; i < DAEMONS; ++i) {
    envs.push_back(std::make_unique<DaemonEnv>());
    use_postgres_backends(*envs.back(), cluster.url(), "unused", "public", queue_name);
    // Long enough that a busy worker never loses its lease to another.
    envs.back()->options["queue.visibility_timeout"] = "5";
    daemons.push_back(envs.back()->start());
    ASSERT_TRUE(daemons.back()->wait_serving()) << daemons.back()->log();
  }

  // The workers read the daemons' own configuration file.
  std::vector<std::string> done_files;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int w = 0; w < WORKERS; ++w) {
    done_files.push_back(envs[0]->dir / ("completed-" + std::to_string(w)));
    workers.push_back(std::make_unique<Worker>(envs[0]->ini_path, done_files.back(),
                                               envs[0]->dir / ("worker-" + std::to_string(w) + ".log"),
                                               w == 0));
  }

  // Each client sends its jobs round the daemons; a job whose daemon is down
  // goes to the next one (a new job: its first send may have committed).
  std::mutex m;
  std::set<std::string> acknowledged;
  std::atomic<int> acks{0}, unanswered{0};
  const auto deadline = Clock::now() + 40s;
  TestThreads clients;
  for (int c = 0; c < CLIENTS; ++c)
    clients.start([&, c] {
      for (int j = 0; j < JOBS_EACH; ++j) {
        const std::string body =
            omblen::Json{{"package", "ops"}, {"method", "run"}, {"c", c}, {"j", j}}.dump();
        for (int d = (c + j) % DAEMONS; Clock::now() < deadline; d = (d + 1) % DAEMONS) {
          try {
            HttpsClient client(envs[d]->port, envs[d]->client());
            const HttpAnswer a = client.request("POST", std::string(BASE) + "/jobs", body);
            if (a.status == 201) {
              std::lock_guard<std::mutex> lock(m);
              acknowledged.insert(omblen::loads(a.body)["id"].get<std::string>());
              ++acks;
              break;
            }
          } catch (const std::exception&) {
            // Killed under the request, or not serving yet.
          }
          ++unanswered;
          std::this_thread::sleep_for(5ms);
        }
      }
    });

  // A third of the way in, daemon 1 is killed and started again (on a new
  // port, which its clients read anew).
  ASSERT_TRUE(eventually([&] { return acks >= CLIENTS * JOBS_EACH / 3; }, 30s)) << daemons[0]->log();
  EXPECT_EQ(daemons[1]->stop(SIGKILL), -1);
  daemons[1] = envs[1]->start();
  EXPECT_TRUE(daemons[1]->wait_serving(2)) << daemons[1]->log();

  // The holding worker is killed inside its job; its entry comes back to
  // another worker once its visibility timeout has passed.
  ASSERT_TRUE(eventually([&] { return workers[0]->output().find("holding ") != std::string::npos; }, 30s))
      << workers[0]->output();
  workers[0]->kill(SIGKILL);
  EXPECT_EQ(clients.join(), 0);
  ASSERT_EQ(acks.load(), CLIENTS * JOBS_EACH) << "jobs never acknowledged before the deadline";

  std::map<std::string, int> done;
  EXPECT_TRUE(eventually(
      [&] {
        done = completions(done_files);
        for (const auto& id : acknowledged)
          if (!done.count(id)) return false;
        return true;
      },
      40s))
      << "acknowledged " << acknowledged.size() << ", completed " << done.size();
  for (const auto& [id, times] : done) EXPECT_EQ(times, 1) << id << " was completed " << times << " times";
  // Only a send whose answer was lost can add a job nobody saw acknowledged.
  EXPECT_LE(done.size(), acknowledged.size() + static_cast<std::size_t>(unanswered.load()));

  for (int w = 1; w < WORKERS; ++w)
    EXPECT_EQ(workers[w]->wait_exit(30s), std::optional<int>(0)) << workers[w]->output();
  vd::Session s = vd::get_session_for_settings(cluster.url());
  EXPECT_EQ(s.exec("SELECT count(*) AS n FROM " + s.quote_name(queue_name + "_queue"))[0].integer("n"), 0);

  // The daemons answer for every acknowledged job with its completed record.
  HttpsClient reader(envs[2]->port, envs[2]->client());
  for (const auto& id : acknowledged) {
    const HttpAnswer a = reader.request("GET", std::string(BASE) + "/jobs/" + id);
    ASSERT_EQ(a.status, 200) << id << ": " << a.body;
    EXPECT_EQ(omblen::loads(a.body)["status"], "COMPLETE") << id;
  }
}

// The daemons and workers name both servers (the multi-host form of
// queue.server and store.server): once the primary is gone and the standby
// promoted, every daemon answers 201 again without a restart and the jobs
// acknowledged before and after are each completed once.
TEST(PostgresFleet, APromotedStandbyTakesOverWithoutARestart) {
  if (!vd::relational_layer_available()) GTEST_SKIP() << "no relational layer in this build";
  pg::PrivateCluster primary;
  if (!primary.ok()) GTEST_SKIP() << "no private PostgreSQL: " << primary.why();
  const std::string queue_name = pg::unique_name("failover");
  create_fleet_tables(primary.url(), queue_name);
  pg::PrivateCluster standby(primary, pg::PrivateCluster::Standby{});
  if (!standby.ok()) GTEST_SKIP() << "no standby: " << standby.why();

  const std::string hosts =
      "127.0.0.1:" + std::to_string(primary.port()) + ",127.0.0.1:" + std::to_string(standby.port());
  std::vector<std::unique_ptr<DaemonEnv>> envs;
  std::vector<std::unique_ptr<Daemon>> daemons;
  for (int i = 0; i < DAEMONS; ++i) {
    envs.push_back(std::make_unique<DaemonEnv>());
    DaemonEnv& env = *envs.back();
    use_postgres_backends(env, primary.url(), "unused", "public", queue_name);
    for (const char* prefix : {"queue.", "store."}) {
      env.options[std::string(prefix) + "server"] = hosts;
      env.options.erase(std::string(prefix) + "port");
      env.options[std::string(prefix) + "connect_timeout"] = "2";
      env.options[std::string(prefix) + "statement_timeout"] = "2";
    }
    daemons.push_back(env.start());
    ASSERT_TRUE(daemons.back()->wait_serving()) << daemons.back()->log();
  }
  constexpr int BEFORE = 30, AFTER = 30;
  std::set<std::string> acknowledged;
  for (int j = 0; j < BEFORE; ++j) {
    auto id = post_job(*envs[j % DAEMONS]);
    ASSERT_TRUE(id) << daemons[j % DAEMONS]->log();
    acknowledged.insert(*id);
  }
  // Replication is asynchronous: the standby has everything acknowledged
  // before the primary goes.
  {
    vd::Session p = vd::get_session_for_settings(primary.url());
    const std::string lsn = p.exec("SELECT pg_current_wal_lsn()::text AS l")[0].text("l");
    ASSERT_TRUE(eventually(
        [&] {
          vd::Session s = vd::get_session_for_settings(standby.url());
          return s.exec("SELECT coalesce(pg_last_wal_replay_lsn() >= '" + lsn +
                        "'::pg_lsn, false)::int AS ok")[0]
                     .integer("ok") == 1;
        },
        20s, 20ms));
  }
  primary.stop_now();
  ASSERT_TRUE(standby.promote());
  const auto promoted = std::chrono::steady_clock::now();
  for (int d = 0; d < DAEMONS; ++d) {
    std::optional<std::string> id;
    EXPECT_TRUE(eventually([&] { return (id = post_job(*envs[d])).has_value(); }, 20s, 20ms))
        << daemons[d]->log();
    if (id) acknowledged.insert(*id);
    // How long the fleet answers 507 after a promotion, for the record: the
    // bound above is for a loaded machine, not the figure expected.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - promoted);
    RecordProperty("first_201_after_promotion_ms_daemon_" + std::to_string(d), static_cast<int>(ms.count()));
    std::cerr << "daemon " << d << ": first 201 " << ms.count() << " ms after the promotion\n";
  }
  for (int j = 0; j < AFTER; ++j) {
    auto id = post_job(*envs[j % DAEMONS]);
    ASSERT_TRUE(id) << daemons[j % DAEMONS]->log();
    acknowledged.insert(*id);
  }

  std::vector<std::string> done_files;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int w = 0; w < 2; ++w) {
    done_files.push_back(envs[0]->dir / ("completed-" + std::to_string(w)));
    workers.push_back(std::make_unique<Worker>(envs[0]->ini_path, done_files.back(),
                                               envs[0]->dir / ("worker-" + std::to_string(w) + ".log"),
                                               false));
  }
  std::map<std::string, int> done;
  EXPECT_TRUE(eventually(
      [&] {
        done = completions(done_files);
        return done.size() >= acknowledged.size();
      },
      30s))
      << "acknowledged " << acknowledged.size() << ", completed " << done.size() << "\n"
      << workers[0]->output();
  for (const auto& id : acknowledged) EXPECT_EQ(done[id], 1) << id;
  EXPECT_EQ(done.size(), acknowledged.size());
}

}  // namespace
}  // namespace tarvo_test
