// The work queue contract, written once and run against every backend. Each
// backend contributes an environment that builds queue instances on one shared
// queue, all reading one settable clock.
//
// Compiled twice: into the unit tests with the in-process backends, and with
// VELDER_POSTGRES_TESTS into the PostgreSQL tests with the database queue,
// which skip when no test database is configured.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/time.hpp"
#include "omblen/uuid.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "velder/datasource/aqueue/filesystem_queue.hpp"
#include "velder/datasource/aqueue/in_memory_queue.hpp"
#include "velder/datasource/aqueue/queue.hpp"
#include "velder/errors.hpp"

#ifdef VELDER_POSTGRES_TESTS
#include "velder/datasource/aqueue/database_queue.hpp"
#include "velder/datasource/pg_test_support.hpp"
#include "velder/datasource/tables.hpp"
#endif

namespace {

using namespace std::chrono_literals;
using omblen::DateTime;
using omblen::Duration;
using omblen::Json;
using velder::QueueFailure;
using velder::datasource::aqueue::InMemoryQueue;
using velder::datasource::aqueue::LinuxExt4Queue;
using velder::datasource::aqueue::Queue;
using velder::datasource::aqueue::QueueItem;
using velder::datasource::aqueue::WindowsQueue;

constexpr Duration TIMEOUT = std::chrono::seconds(30);

}  // namespace

namespace velder::datasource::aqueue {
inline void PrintTo(const QueueItem& it, std::ostream* os) { *os << it.guid << " " << it.item.dump(); }
}  // namespace velder::datasource::aqueue

namespace {

// One backend's queue under test.
class QueueEnv {
 public:
  virtual ~QueueEnv() = default;
  // Another instance on the same queue (the first call creates the queue).
  virtual std::unique_ptr<Queue> make(Duration timeout) = 0;
  // Waits until the next item queued is ordered strictly after the previous one.
  virtual void settle() {}

  // Where the backends differ within the contract:
  // get_all_items lists items being processed as well (the database queue
  // lists every row no other transaction holds).
  virtual bool lists_taken_items() const { return false; }
  // An item whose timeout ran out goes behind the items queued since it was
  // taken; otherwise it keeps the place of the moment it was taken (the
  // database queue orders by that time).
  virtual bool expired_item_goes_last() const { return true; }
  // Resetting an item that waits (not taken) fails; otherwise it is left as
  // it is.
  virtual bool reset_of_waiting_item_fails() const { return true; }

  // At the real time, so that entries written by the file system sort
  // sensibly against it.
  tarvo_test::FakeClock clock{omblen::utcnow()};
};

class MemoryEnv : public QueueEnv {
 public:
  std::unique_ptr<Queue> make(Duration timeout) override {
    return std::make_unique<InMemoryQueue>(name_, timeout, clock.fn());
  }

 private:
  // The tables live as long as the process; a fresh name keeps runs of several
  // cases in one process apart.
  std::string name_ = "jobs-" + omblen::uuid1_hex();
};

class FilesystemEnv : public QueueEnv {
 public:
  std::unique_ptr<Queue> make(Duration timeout) override {
    return std::make_unique<LinuxExt4Queue>("jobs", timeout, dir_.path(), true, std::nullopt, std::nullopt,
                                            omblen::FileSystem::posix(), clock.fn());
  }
  // File times come from the kernel's coarse clock: entries written within one
  // tick share a time and would be ordered by name instead.
  void settle() override {
    const auto coarse = [] {
      timespec ts{};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
      return std::pair(ts.tv_sec, ts.tv_nsec);
    };
    const auto start = coarse();
    ASSERT_TRUE(tarvo_test::eventually([&] { return coarse() != start; }, 10s, 1ms));
  }

 protected:
  tarvo_test::TempDir dir_;
};

// The Windows queue consumes as its base does; only its atomic write differs.
class WindowsEnv : public FilesystemEnv {
 public:
  std::unique_ptr<Queue> make(Duration timeout) override {
    return std::make_unique<WindowsQueue>("jobs", timeout, dir_.path(), true, std::nullopt, nullptr,
                                          omblen::FileSystem::posix(), clock.fn());
  }
};

#ifdef VELDER_POSTGRES_TESTS
// One table per environment on the test database, dropped at the end. The
// queue reads the settable clock for every time it writes or compares, so
// settle() moves that clock on by a microsecond.
class DatabaseEnv : public QueueEnv {
 public:
  explicit DatabaseEnv(std::string url) : url_(std::move(url)) {}
  ~DatabaseEnv() override {
    if (made_) {
      try {
        velder::datasource::drop_tables(velder::datasource::get_engine_for_settings(url_),
                                        {&velder::datasource::queue_class(name_ + "_queue")});
      } catch (const std::exception& e) {
        ADD_FAILURE() << "dropping the queue table: " << e.what();
      }
    }
  }
  std::unique_ptr<Queue> make(Duration timeout) override {
    auto q = std::make_unique<velder::datasource::aqueue::PostgresQueue>(name_, timeout, url_, clock.fn());
    // Its own table only (create_queue_tables would also make again the tables
    // of earlier cases run in this process); also after a destroy.
    velder::datasource::create_tables(velder::datasource::get_engine_for_settings(url_),
                                      {&velder::datasource::queue_class(name_ + "_queue")});
    made_ = true;
    return q;
  }
  void settle() override { clock.advance(1us); }
  bool lists_taken_items() const override { return true; }
  bool expired_item_goes_last() const override { return false; }
  bool reset_of_waiting_item_fails() const override { return false; }

 private:
  std::string url_;
  std::string name_ = tarvo_test::pg::unique_name("q");
  bool made_ = false;
};
#endif

struct Backend {
  const char* name;
  std::function<std::unique_ptr<QueueEnv>()> make_env;
  bool needs_database = false;
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// Members compared regardless of order (backends may store keys sorted).
bool same_json(const Json& a, const Json& b) { return nlohmann::json(a) == nlohmann::json(b); }

class QueueContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
#ifdef VELDER_POSTGRES_TESTS
    if (GetParam().needs_database && !tarvo_test::pg::test_db_url())
      GTEST_SKIP() << "no test database (TARVO_TEST_DB_URL) configured";
#endif
    env = GetParam().make_env();
    q = env->make(TIMEOUT);
  }

  // Queues items one after another, each ordered after the previous one.
  std::vector<std::string> queue_in_turn(const std::vector<Json>& items) {
    std::vector<std::string> guids;
    for (const Json& item : items) {
      env->settle();
      guids.push_back(q->queue_item(item));
    }
    env->settle();
    return guids;
  }

  // Takes until the queue reports nothing left; a call may return nothing while
  // items still wait.
  static std::vector<QueueItem> drain(Queue& queue) {
    std::vector<QueueItem> out;
    for (int attempts = 0; attempts < 1000; ++attempts) {
      if (auto it = queue.get_next_item())
        out.push_back(*it);
      else if (queue.get_count() == 0)
        break;
    }
    return out;
  }

  static std::vector<std::string> guids_of(const std::vector<QueueItem>& items) {
    std::vector<std::string> out;
    for (const auto& it : items) out.push_back(it.guid);
    return out;
  }

  std::unique_ptr<QueueEnv> env;
  std::unique_ptr<Queue> q;
};

TEST_P(QueueContract, EmptyQueueAnswersAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q->get_next_item(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(q->get_count(), 0);
  EXPECT_TRUE(q->get_all_items().empty());
  bool called = false;
  q->next_item([&](const std::optional<QueueItem>& it) {
    called = true;
    EXPECT_EQ(it, std::nullopt);
  });
  EXPECT_TRUE(called);
}

TEST_P(QueueContract, QueuedItemComesBackUnchangedUnderAFreshGuid) {
  const Json item = Json::parse(R"({"job_id": "abc", "n": {"b": [1, 2.5, null], "a": "\u00e9"}})");
  const auto guids = queue_in_turn({item, Json::object()});
  const std::string guid = guids[0];
  EXPECT_TRUE(std::regex_match(guid, std::regex("[0-9a-f]{32}"))) << guid;
  EXPECT_NE(guids[1], guid);

  auto all = q->get_all_items();
  ASSERT_EQ(all.size(), 2u);
  auto taken = q->get_next_item();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->guid, guid);
  EXPECT_TRUE(same_json(taken->item, item)) << taken->item.dump();
}

TEST_P(QueueContract, NonObjectItemsAreRefusedBeforeAnythingIsQueued) {
  for (const char* text : {"[1, 2]", "\"job\"", "7", "null", "true", "[]"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(q->queue_item(Json::parse(text)), omblen::ValueError);
  }
  EXPECT_EQ(q->get_count(), 0);
  EXPECT_EQ(q->get_next_item(), std::nullopt);
}

TEST_P(QueueContract, OldestFirst) {
  const auto guids = queue_in_turn({Json{{"n", 1}}, Json{{"n", 2}}, Json{{"n", 3}}});
  for (int n = 1; n <= 3; ++n) {
    auto it = q->get_next_item();
    ASSERT_TRUE(it);
    EXPECT_EQ(it->guid, guids[n - 1]);
    EXPECT_EQ(it->item["n"], n);
  }
  EXPECT_EQ(q->get_next_item(), std::nullopt);
}

TEST_P(QueueContract, EachItemGoesToOneConsumerOnly) {
  std::vector<Json> items;
  for (int i = 0; i < 12; ++i) items.push_back(Json{{"i", i}});
  const auto queued = queue_in_turn(items);
  auto other = env->make(TIMEOUT);

  std::vector<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Queue& consumer = i % 2 == 0 ? *q : *other;
    if (auto it = consumer.get_next_item()) seen.push_back(it->guid);
  }
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
            std::set<std::string>(queued.begin(), queued.end()));
  EXPECT_EQ(seen.size(), queued.size());
}

TEST_P(QueueContract, TakenItemsAreNotCountedAndListedOnlyWhereTheBackendSaysSo) {
  const auto guids = queue_in_turn({Json{{"n", 1}}, Json{{"n", 2}}});
  ASSERT_TRUE(q->get_next_item());
  EXPECT_EQ(q->get_count(), 1);
  auto all = q->get_all_items();
  if (env->lists_taken_items()) {
    std::set<std::string> listed;
    for (const auto& it : all) listed.insert(it.guid);
    EXPECT_EQ(listed, std::set<std::string>(guids.begin(), guids.end()));
    return;
  }
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].guid, guids[1]);
  EXPECT_EQ(all[0].item, (Json{{"n", 2}}));
}

TEST_P(QueueContract, UndeletedItemReturnsOnceItsTimeoutHasPassed) {
  const auto first = queue_in_turn({Json{{"n", 1}}});
  auto taken = q->get_next_item();
  const DateTime taken_at = env->clock.now;
  ASSERT_TRUE(taken);
  const auto later = queue_in_turn({Json{{"n", 2}}});

  env->clock.now = taken_at + TIMEOUT;
  EXPECT_EQ(q->get_count(), 1) << "still hidden at exactly the timeout";

  env->clock.now = taken_at + TIMEOUT + 1us;
  EXPECT_EQ(q->get_count(), 2);
  auto a = q->get_next_item();
  auto b = q->get_next_item();
  ASSERT_TRUE(a && b);
  const std::vector<std::string> expected =
      env->expired_item_goes_last() ? std::vector{later[0], first[0]} : std::vector{first[0], later[0]};
  EXPECT_EQ((std::vector{a->guid, b->guid}), expected);
  EXPECT_EQ(a->guid == first[0] ? a->item : b->item, taken->item);
}

TEST_P(QueueContract, ASecondDeliveryHidesTheItemForAnotherFullTimeout) {
  q->queue_item(Json{{"n", 1}});
  ASSERT_TRUE(q->get_next_item());
  env->clock.advance(TIMEOUT + 1us);
  const DateTime again_at = env->clock.now;
  auto again = q->get_next_item();
  ASSERT_TRUE(again);
  env->clock.now = again_at + TIMEOUT;
  EXPECT_EQ(q->get_count(), 0);
  EXPECT_EQ(q->get_next_item(), std::nullopt);
  env->clock.now = again_at + TIMEOUT + 1us;
  auto third = q->get_next_item();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->guid, again->guid);
}

TEST_P(QueueContract, ReturnedItemCanBeTakenByAnotherConsumer) {
  q->queue_item(Json{{"n", 1}});
  auto other = env->make(TIMEOUT);
  auto taken = q->get_next_item();
  ASSERT_TRUE(taken);
  EXPECT_EQ(other->get_next_item(), std::nullopt);
  env->clock.advance(TIMEOUT + 1us);
  auto again = other->get_next_item();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->guid, taken->guid);
}

TEST_P(QueueContract, DeleteWaitingItem) {
  const auto guids = queue_in_turn({Json{{"n", 1}}, Json{{"n", 2}}});
  q->delete_item(guids[0]);
  EXPECT_EQ(q->get_count(), 1);
  EXPECT_EQ(guids_of(q->get_all_items()), std::vector<std::string>{guids[1]});
  EXPECT_EQ(guids_of(drain(*q)), std::vector<std::string>{guids[1]});
}

TEST_P(QueueContract, DeletedTakenItemNeverReturns) {
  q->queue_item(Json{{"n", 1}});
  auto taken = q->get_next_item();
  ASSERT_TRUE(taken);
  q->delete_item(taken->guid);
  env->clock.advance(10 * TIMEOUT);
  EXPECT_EQ(q->get_count(), 0);
  EXPECT_EQ(q->get_next_item(), std::nullopt);
}

TEST_P(QueueContract, ItemThatCameBackCanStillBeDeletedByItsFirstConsumer) {
  q->queue_item(Json{{"n", 1}});
  auto taken = q->get_next_item();
  ASSERT_TRUE(taken);
  env->clock.advance(TIMEOUT + 1us);
  ASSERT_EQ(q->get_count(), 1);
  q->delete_item(taken->guid);
  EXPECT_EQ(q->get_count(), 0);
  EXPECT_TRUE(drain(*q).empty());
}

TEST_P(QueueContract, DeletingAnUnknownOrDeletedGuidIsAValueError) {
  EXPECT_THROW(q->delete_item("0123456789abcdef0123456789abcdef"), omblen::ValueError);
  const std::string guid = q->queue_item(Json{{"n", 1}});
  q->delete_item(guid);
  EXPECT_THROW(q->delete_item(guid), omblen::ValueError);
  EXPECT_EQ(q->get_count(), 0);
}

TEST_P(QueueContract, ResetMakesATakenItemAvailableBehindWaitingOnes) {
  const auto guids = queue_in_turn({Json{{"n", 1}}, Json{{"n", 2}}});
  auto taken = q->get_next_item();
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->guid, guids[0]);
  env->settle();
  env->clock.advance(1s);
  q->reset_visibility_timeout(taken->guid);
  EXPECT_EQ(q->get_count(), 2);
  EXPECT_EQ(guids_of(drain(*q)), (std::vector<std::string>{guids[1], guids[0]}));
}

TEST_P(QueueContract, ResetOfAnItemNotBeingProcessedChangesNothing) {
  const std::string guid = q->queue_item(Json{{"n", 1}});
  if (env->reset_of_waiting_item_fails())
    EXPECT_THROW(q->reset_visibility_timeout(guid), QueueFailure);
  else
    EXPECT_NO_THROW(q->reset_visibility_timeout(guid));
  EXPECT_THROW(q->reset_visibility_timeout("0123456789abcdef0123456789abcdef"), QueueFailure);
  EXPECT_EQ(q->get_count(), 1);
  EXPECT_EQ(guids_of(q->get_all_items()), std::vector<std::string>{guid});
}

TEST_P(QueueContract, ExtendKeepsATakenItemHiddenForAFullTimeoutFromNow) {
  q->queue_item(Json{{"n", 1}});
  auto other = env->make(TIMEOUT);
  auto taken = q->get_next_item();
  ASSERT_TRUE(taken);
  // Twice, each well inside the current hidden period, as a long job does.
  DateTime extended_at = env->clock.now;
  for (int i = 0; i < 2; ++i) {
    env->clock.advance(TIMEOUT - 1s);
    extended_at = env->clock.now;
    q->extend_visibility_timeout(taken->guid);
  }
  env->clock.now = extended_at + TIMEOUT;
  EXPECT_EQ(q->get_count(), 0);
  EXPECT_EQ(other->get_next_item(), std::nullopt) << "hidden to the end of the extension";
  env->clock.now = extended_at + TIMEOUT + 1us;
  auto again = other->get_next_item();
  ASSERT_TRUE(again) << "the extension is one timeout long, not for good";
  EXPECT_EQ(again->guid, taken->guid);
}

TEST_P(QueueContract, ExtendFailsForAnItemNotBeingProcessed) {
  struct Case {
    const char* name;
    // Makes the state and returns the guid to extend.
    std::function<std::string(Queue&, QueueEnv&)> arrange;
  };
  const Case cases[] = {
      {"waiting, never taken",
       [](Queue& q, QueueEnv&) {
         return q.queue_item(Json{{"n", 1}});
       }},
      {"unknown guid", [](Queue&, QueueEnv&) { return std::string("0123456789abcdef0123456789abcdef"); }},
      {"taken and deleted",
       [](Queue& q, QueueEnv&) {
         q.queue_item(Json{{"n", 2}});
         auto it = q.get_next_item();
         q.delete_item(it.value().guid);
         return it->guid;
       }},
      {"taken and reset",
       [](Queue& q, QueueEnv&) {
         q.queue_item(Json{{"n", 3}});
         auto it = q.get_next_item();
         q.reset_visibility_timeout(it.value().guid);
         return it->guid;
       }},
      {"taken, its timeout run out",
       [](Queue& q, QueueEnv& env) {
         q.queue_item(Json{{"n", 4}});
         auto it = q.get_next_item();
         env.clock.advance(TIMEOUT + 1us);
         return it.value().guid;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env = GetParam().make_env();
    q = env->make(TIMEOUT);
    const std::string guid = c.arrange(*q, *env);
    const long count = q->get_count();
    EXPECT_THROW(q->extend_visibility_timeout(guid), QueueFailure);
    EXPECT_EQ(q->get_count(), count) << "nothing changed";
    // Whatever was available stays available to anyone.
    EXPECT_EQ(drain(*env->make(TIMEOUT)).size(), static_cast<std::size_t>(count));
  }
}

TEST_P(QueueContract, WaitTakesAWaitingItemAtOnceAndGivesNothingAtTheTimeout) {
  const std::string guid = q->queue_item(Json{{"n", 1}});
  auto start = std::chrono::steady_clock::now();
  auto it = q->wait_next_item(30s);
  ASSERT_TRUE(it);
  EXPECT_EQ(it->guid, guid);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(q->wait_next_item(300ms), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 10s);
}

// A consumer blocked in wait_next_item takes what another instance queues or
// returns as soon as it arrives, not at its timeout.
TEST_P(QueueContract, WaitingConsumerIsWokenByAnArrival) {
  struct Case {
    const char* name;
    bool by_reset;
  };
  for (const Case c : {Case{"queued", false}, Case{"returned by a reset", true}}) {
    SCOPED_TRACE(c.name);
    auto producer = env->make(TIMEOUT);
    std::optional<QueueItem> held;
    if (c.by_reset) {
      producer->queue_item(Json{{"returned", true}});
      held = producer->get_next_item();
      ASSERT_TRUE(held);
    }
    auto waiter = env->make(TIMEOUT);
    std::atomic<bool> waiting{false};
    std::optional<QueueItem> got;
    std::chrono::steady_clock::time_point got_at;
    std::thread consumer([&] {
      waiting = true;
      got = waiter->wait_next_item(60s);
      got_at = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(tarvo_test::eventually([&] { return waiting.load(); }, 10s));
    // Long enough for the consumer to be blocked in its wait rather than
    // finding the item on its first take.
    std::this_thread::sleep_for(300ms);
    // From the start of the call that makes the item available: the item may
    // be taken before that call has returned.
    const auto arrived_at = std::chrono::steady_clock::now();
    std::string guid;
    if (c.by_reset) {
      producer->reset_visibility_timeout(held->guid);
      guid = held->guid;
    } else {
      guid = producer->queue_item(Json{{"n", 1}});
    }
    consumer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->guid, guid);
    const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(got_at - arrived_at);
    // Bounded generously for a loaded machine; the figure is in the output.
    EXPECT_LT(latency, 2s);
    std::cout << GetParam().name << " wake-up after " << c.name << ": " << latency.count() << " us\n";
    ASSERT_TRUE(got);
    waiter->delete_item(got->guid);
  }
}

TEST_P(QueueContract, NextItemDeletesAfterANormalEnd) {
  const std::string guid = q->queue_item(Json{{"n", 1}});
  std::optional<QueueItem> seen;
  q->next_item([&](const std::optional<QueueItem>& it) {
    seen = it;
    EXPECT_EQ(q->get_count(), 0) << "taken, not yet deleted";
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->guid, guid);
  env->clock.advance(10 * TIMEOUT);
  EXPECT_EQ(q->get_count(), 0);
  EXPECT_THROW(q->delete_item(guid), omblen::ValueError) << "already deleted";
}

TEST_P(QueueContract, NextItemEndedByAnErrorDeletesNothing) {
  const std::string guid = q->queue_item(Json{{"n", 1}});
  EXPECT_THROW(q->next_item([](const std::optional<QueueItem>&) { throw std::runtime_error("job failed"); }),
               std::runtime_error);
  EXPECT_EQ(q->get_count(), 0);
  env->clock.advance(TIMEOUT + 1us);
  auto again = q->get_next_item();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->guid, guid);
}

TEST_P(QueueContract, DestroyRemovesTheQueue) {
  q->queue_item(Json{{"n", 1}});
  q->destroy();
  EXPECT_THROW(q->get_count(), QueueFailure);
  EXPECT_THROW(q->get_next_item(), QueueFailure);
  EXPECT_THROW(q->get_all_items(), QueueFailure);
  EXPECT_THROW(q->queue_item(Json{{"n", 2}}), QueueFailure);
  EXPECT_THROW(q->destroy(), QueueFailure);

  auto fresh = env->make(TIMEOUT);
  EXPECT_EQ(fresh->get_count(), 0);
  EXPECT_EQ(fresh->get_next_item(), std::nullopt);
}

#ifdef VELDER_POSTGRES_TESTS
INSTANTIATE_TEST_SUITE_P(
    Backends, QueueContract,
    ::testing::Values(Backend{
        "Postgres", [] { return std::make_unique<DatabaseEnv>(*tarvo_test::pg::test_db_url()); }, true}),
    [](const auto& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(Backends, QueueContract,
                         ::testing::Values(Backend{"InMemory", [] { return std::make_unique<MemoryEnv>(); }},
                                           Backend{"Filesystem",
                                                   [] { return std::make_unique<FilesystemEnv>(); }},
                                           Backend{"Windows", [] { return std::make_unique<WindowsEnv>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
