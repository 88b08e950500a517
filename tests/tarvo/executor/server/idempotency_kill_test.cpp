// Idempotency keys against the real daemon: the header over HTTPS, and what
// the keys promise when the daemon is killed with SIGKILL at random moments
// under 16 clients that send every job twice with its key.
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
#include "velder/datasource/store/store_file_names.hpp"

namespace tarvo_test {
namespace {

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

TEST(DaemonIdempotency, KilledAtRandomMomentsNoKeyMakesTwoAcknowledgedJobsOrNamesAMissingOne) {
  DaemonEnv env;
  int starts = 1;
  auto d = env.start();
  ASSERT_TRUE(d->wait_serving(starts)) << d->log();

  constexpr int kClients = 16, kJobsPerClient = 12, kKills = 6;
  const auto deadline = Clock::now() + std::chrono::seconds(45);
  std::atomic<bool> clients_done{false};
  std::mutex m;
  std::map<std::string, std::set<std::string>> acknowledged;  // key -> job ids answered 201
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
            acknowledged[key].insert(*id);
          } else {
            ++unfinished;
          }
        }
      }
    });

  // The killer: SIGKILL at random moments, then a restart on the same port.
  std::mt19937 rng(std::random_device{}());
  int kills = 0;
  for (; kills < kKills && !clients_done && Clock::now() < deadline; ++kills) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 250)(rng)));
    d->stop(SIGKILL);
    d = env.start();
    ASSERT_TRUE(d->wait_serving(++starts)) << d->log();
  }
  ASSERT_EQ(clients.join(), 0);
  clients_done = true;
  EXPECT_EQ(unfinished.load(), 0) << "sends without a 201 before the deadline";
  EXPECT_EQ(kills, kKills);

  // Every key: one job acknowledged for both its sends, its binding names it,
  // and its record is on disk.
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
  EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(kClients * kJobsPerClient));
  for (const auto& [key, ids] : acknowledged) {
    ASSERT_EQ(ids.size(), 1u) << key << " was acknowledged as two jobs";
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
  std::cout << "kills " << kills << ", jobs " << records.size() << ", unacknowledged " << orphans << "\n";
}

}  // namespace
}  // namespace tarvo_test
