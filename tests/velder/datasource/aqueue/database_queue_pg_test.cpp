// What the database queue does beyond the contract, against a real server:
// its locks (SKIP LOCKED, NOWAIT, waits bounded by lock_timeout), the state
// and times it writes, its failure messages, and consumers in other processes.

// tarvo-test-labels: tsan
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "velder/datasource/aqueue/database_queue.hpp"
#include "velder/datasource/database_errors.hpp"
#include "velder/datasource/pg_test_support.hpp"
#include "velder/datasource/tables.hpp"
#include "velder/errors.hpp"

namespace velder::datasource::aqueue {
namespace {

using tarvo_test::error_of;
using tarvo_test::nested_cause;

using namespace std::chrono_literals;
using omblen::DateTime;
using omblen::Json;
using Clock = std::chrono::steady_clock;

class DatabaseQueuePg : public tarvo_test::pg::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    q = make(url, 30s);
    create_tables(get_engine_for_settings(url), {&table()});
  }
  void TearDown() override {
    if (!IsSkipped()) drop_tables(get_engine_for_settings(url), {&table()});
  }

  std::unique_ptr<PostgresQueue> make(const std::string& at, omblen::Duration timeout) {
    return std::make_unique<PostgresQueue>(name, timeout, at, clock.fn());
  }
  const Table& table() { return queue_class(name + "_queue"); }

  // Another connection that holds the row of `guid` locked until it closes.
  std::unique_ptr<Session> lock_row(const std::string& guid) {
    auto s = std::make_unique<Session>(get_session_for_settings(tarvo_test::pg::url_variant(url, "holder")));
    const Result r = s->exec_params(
        "SELECT guid FROM " + s->quote_name(table().name()) + " WHERE guid = $1 FOR UPDATE", guid);
    EXPECT_EQ(r.size(), 1u);
    return s;
  }

  // A queued item, the clock moved on so that items keep their order.
  std::string put(int n) {
    now += 1ms;
    return q->queue_item(Json{{"n", n}});
  }

  std::string name = tarvo_test::pg::unique_name("q");
  tarvo_test::FakeClock clock{omblen::utcnow()};
  DateTime& now = clock.now;
  std::unique_ptr<PostgresQueue> q;
};

TEST_F(DatabaseQueuePg, AnEmptyTableGivesNothing) {
  EXPECT_EQ(q->get_next_item(), std::nullopt);
  EXPECT_EQ(q->get_count(), 0);
  EXPECT_TRUE(q->get_all_items().empty());
  EXPECT_TRUE(q->get_all_records().empty());
}

TEST_F(DatabaseQueuePg, RowsLockedElsewhereAreSkippedNotWaitedFor) {
  // A queue that would wait for a lock gives up after 5 s and fails.
  auto bounded = make(tarvo_test::pg::with_query(url, "options=-c+lock_timeout%3D5s"), 30s);
  const std::string a = put(1), b = put(2);
  auto holder = lock_row(a);
  const auto start = Clock::now();
  auto taken = bounded->get_next_item();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->guid, b);
  EXPECT_EQ(bounded->get_next_item(), std::nullopt);
  EXPECT_EQ(bounded->get_count(), 1) << "counting takes no locks";
  const auto listed = bounded->get_all_items();
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_EQ(listed.size(), 1u) << "the locked row is missing from the list";
  EXPECT_EQ(listed[0].guid, b);
  holder.reset();
  auto later = q->get_next_item();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->guid, a);
}

TEST_F(DatabaseQueuePg, ResetNeverWaitsForALock) {
  auto bounded = make(tarvo_test::pg::with_query(url, "options=-c+lock_timeout%3D5s"), 30s);
  const std::string g = put(1);
  ASSERT_TRUE(q->get_next_item());
  auto holder = lock_row(g);
  const auto start = Clock::now();
  try {
    bounded->reset_visibility_timeout(g);
    FAIL() << "no error";
  } catch (const QueueFailure& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to acquire lock for " + g + " during set_queue_item_status");
    const auto cause = nested_cause<OperationalError>(e);
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->sqlstate(), "55P03");
  }
  EXPECT_LT(Clock::now() - start, 2s);
  holder.reset();
  q->reset_visibility_timeout(g);
  EXPECT_EQ(q->get_count(), 1);
}

TEST_F(DatabaseQueuePg, DeleteWaitsForALockAsLongAsLockTimeoutAllows) {
  auto bounded = make(tarvo_test::pg::with_query(url, "options=-c+lock_timeout%3D300ms"), 30s);
  const std::string g = put(1);
  auto holder = lock_row(g);
  const auto start = Clock::now();
  EXPECT_EQ(
      error_of<QueueFailure>([&] { bounded->delete_item(g); }),
      "Failed to delete item for Queue(postgres)/" + name + " (canceling statement due to lock timeout)");
  EXPECT_GE(Clock::now() - start, 250ms);
  holder.reset();
  EXPECT_EQ(q->get_count(), 1) << "nothing was deleted";
  bounded->delete_item(g);
  EXPECT_EQ(q->get_count(), 0);
}

TEST_F(DatabaseQueuePg, EachStepWritesTheRowsStateAndTimes) {
  const auto record = [&] {
    const auto all = q->get_all_records();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Json() : all[0];
  };
  const std::string g = put(7);
  const DateTime t0 = now;
  EXPECT_EQ(record(), (Json{{"guid", g},
                            {"item", {{"n", 7}}},
                            {"created", omblen::canonical_text(t0)},
                            {"modified", omblen::canonical_text(t0)},
                            {"status", "READY"}}));
  now += 1s;
  ASSERT_TRUE(q->get_next_item());
  EXPECT_EQ(record()["status"], "PROCESSING");
  EXPECT_EQ(record()["modified"], omblen::canonical_text(now));
  EXPECT_EQ(record()["created"], omblen::canonical_text(t0));

  now += 31s;  // the timeout ran out: delivered again, still PROCESSING, hidden anew
  ASSERT_TRUE(q->get_next_item());
  EXPECT_EQ(record()["status"], "PROCESSING");
  EXPECT_EQ(record()["modified"], omblen::canonical_text(now));

  now += 1s;
  q->reset_visibility_timeout(g);
  EXPECT_EQ(record()["status"], "READY");
  const Json reset_at = omblen::canonical_text(now);
  EXPECT_EQ(record()["modified"], reset_at);
  now += 1s;
  q->reset_visibility_timeout(g);  // already READY: left as it is
  EXPECT_EQ(record()["modified"], reset_at);
}

TEST_F(DatabaseQueuePg, ListedItemsCarryTheirStatusAndTimes) {
  const std::string taken = put(1);
  const DateTime queued_at = now;
  const std::string waiting = put(2);
  const DateTime waiting_at = now;
  now += 1s;
  ASSERT_EQ(q->get_next_item()->guid, taken);
  std::map<std::string, QueueItem> by_guid;
  for (QueueItem& qi : q->get_all_items()) by_guid.emplace(qi.guid, std::move(qi));
  ASSERT_EQ(by_guid.size(), 2u);
  EXPECT_EQ(by_guid.at(taken), (QueueItem{taken, Json{{"n", 1}}, "PROCESSING", queued_at, now}));
  EXPECT_EQ(by_guid.at(waiting), (QueueItem{waiting, Json{{"n", 2}}, "READY", waiting_at, waiting_at}));
}

TEST_F(DatabaseQueuePg, WithAZeroTimeoutATakenItemReturnsOnceTheClockHasMovedPastIt) {
  auto eager = make(url, 0s);
  const std::string g = put(1);
  ASSERT_TRUE(eager->get_next_item());
  EXPECT_EQ(eager->get_next_item(), std::nullopt) << "same instant";
  now += 1us;
  auto again = eager->get_next_item();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->guid, g);
}

TEST_F(DatabaseQueuePg, AMissingTableMakesEveryOperationAQueueFailure) {
  PostgresQueue missing(tarvo_test::pg::unique_name("never"), 30s, url);
  const std::string self = missing.str();
  const std::string relation = "relation \"" + missing.table_name() + "\" does not exist";
  struct Case {
    const char* op;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"get_count", [&] { missing.get_count(); }, ""},
      {"get_next_item", [&] { missing.get_next_item(); },
       "Failed to acquire item for " + self + " (" + relation + ")"},
      {"get_all_items", [&] { missing.get_all_items(); },
       "Failed to acquire items for " + self + " (" + relation + ")"},
      {"delete_item", [&] { missing.delete_item("g"); },
       "Failed to delete item for " + self + " (" + relation + ")"},
      {"queue_item", [&] { missing.queue_item(Json::object()); },
       "Failed to queue item for " + self + " (" + relation + ")"},
      {"reset_visibility_timeout", [&] { missing.reset_visibility_timeout("g"); },
       "Failed to acquire lock for g during set_queue_item_status"},
      {"destroy", [&] { missing.destroy(); },
       "Failed to drop tables for " + self + " (Failed to queue item for " + self + " (" + relation + "))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const QueueFailure& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(get_engine_for_settings(url).idle_connections(), 0u)
      << "each failed operation discarded its connection";
}

TEST_F(DatabaseQueuePg, UnknownOrHostileGuidsTouchNoRow) {
  const std::string g = put(1);
  for (const std::string& guid :
       {std::string("0123456789abcdef0123456789abcdef"), std::string("x' OR '1'='1"), std::string("%"),
        std::string(100, 'a'), g + "'; DELETE FROM " + name + "_queue; --"}) {
    SCOPED_TRACE(guid);
    EXPECT_EQ(error_of<omblen::ValueError>([&] { q->delete_item(guid); }), "No such item to delete: " + guid);
    EXPECT_EQ(q->get_count(), 1);
  }
  // A NUL cannot be stored, so no row can have it.
  EXPECT_THROW(q->delete_item(std::string("a\0b", 3)), omblen::ValueError);
  EXPECT_EQ(error_of<QueueFailure>([&] { q->reset_visibility_timeout("x' OR '1'='1"); }),
            "No record found for guid x' OR '1'='1");
  q->delete_item(g);  // READY and never taken
  EXPECT_EQ(q->get_count(), 0);
}

TEST_F(DatabaseQueuePg, DestroyProvesTheTableThenDropsIt) {
  put(1);
  q->destroy();
  Session s = get_session_for_settings(url);
  EXPECT_FALSE(table_exists(s, current_schema(s), table().name()));
  s.close();
  try {
    q->destroy();
    FAIL() << "no error";
  } catch (const QueueFailure& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("Failed to drop tables for " + q->str() + " (Failed to queue item", 0),
        0u)
        << e.what();
    EXPECT_TRUE(nested_cause<QueueFailure>(e));
  }
  create_tables(get_engine_for_settings(url), {&table()});  // for TearDown
}

// Two processes, each with its own connection, wait at a gate and then ask
// for the one row at the same moment.
TEST_F(DatabaseQueuePg, TwoConsumerProcessesAndOneRowOneGetsIt) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string g = q->queue_item(Json{{"round", round}});
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::unique_ptr<tarvo_test::pg::Child>> children;
    for (int c = 0; c < 2; ++c)
      children.push_back(std::make_unique<tarvo_test::pg::Child>([&, c] {
        PostgresQueue mine(name, 30s, tarvo_test::pg::url_variant(url, "consumer" + std::to_string(c)));
        mine.get_count();  // connected before the gate opens
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) return 3;
        const auto taken = mine.get_next_item();
        if (!taken) return 0;
        return taken->guid == g ? 1 : 2;
      }));
    char buf[2];
    for (int got = 0; got < 2;) {
      const ssize_t n = ::read(ready[0], buf, 2 - got);
      ASSERT_GT(n, 0) << "a consumer did not get ready";
      got += static_cast<int>(n);
    }
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    const int a = children[0]->wait(), b = children[1]->wait();
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    EXPECT_EQ(std::min(a, b), 0);
    EXPECT_EQ(std::max(a, b), 1);
    q->delete_item(g);
  }
}

// A consumer process waits for a row lock inside delete_item; its connection
// is killed from another connection. It gets QueueFailure and its next
// operation works on a fresh connection.
TEST_F(DatabaseQueuePg, AKilledConnectionUnderAnOperationInAnotherProcess) {
  const std::string g = put(1);
  auto holder = lock_row(g);
  const std::string app = "waiting_" + tarvo_test::pg::unique_name();
  tarvo_test::pg::Child child([&] {
    PostgresQueue mine(name, 30s, tarvo_test::pg::url_variant(url, app));
    try {
      mine.delete_item(g);
      return 2;  // no error
    } catch (const QueueFailure& e) {
      if (std::string(e.what()).rfind("Failed to delete item for " + mine.str() + " (", 0) != 0) return 3;
      if (!nested_cause<OperationalError>(e)) return 4;
    }
    return mine.get_count() == 1 ? 0 : 5;
  });

  // Find the child's connection waiting on the lock, then end it.
  Session watcher = get_session_for_settings(tarvo_test::pg::url_variant(url, "watcher"));
  std::optional<int> pid;
  tarvo_test::eventually(
      [&] {
        const Result r = watcher.exec_params(
            "SELECT pid FROM pg_stat_activity WHERE application_name = $1 AND wait_event_type = 'Lock'", app);
        watcher.commit();
        if (!r.empty()) pid = static_cast<int>(r[0].integer("pid"));
        return pid.has_value();
      },
      30s, 25ms);
  ASSERT_TRUE(pid) << "the child never waited for the lock";
  tarvo_test::pg::terminate_backend(url, *pid);
  EXPECT_EQ(child.wait(), 0);
  holder.reset();
  EXPECT_EQ(q->get_count(), 1) << "nothing of the failed delete was committed";
}

// A queue whose takes are counted: how often a waiting consumer asks the
// database.
class CountingQueue : public PostgresQueue {
 public:
  using PostgresQueue::PostgresQueue;
  std::optional<QueueItem> get_next_item() override {
    ++takes;
    return PostgresQueue::get_next_item();
  }
  std::atomic<int> takes{0};
};

// How long a consumer with an engine of its own, blocked in wait_next_item,
// takes to get an item queued elsewhere: a notification wakes it, so this is
// far below the fallback look of WAIT_RECHECK. Also for a base name whose
// table name the server cuts to 63 bytes.
TEST_F(DatabaseQueuePg, AWaiterOnItsOwnEngineIsWokenByTheNotification) {
  struct Case {
    const char* what;
    std::string base;
  };
  for (const Case& c :
       {Case{"short name", tarvo_test::pg::unique_name("w")},
        Case{"name cut by the server", tarvo_test::pg::unique_name("w") + "_" + std::string(40, 'x')}}) {
    SCOPED_TRACE(c.what);
    tarvo_test::pg::TempTables tables(url, {queue_class(c.base + "_queue")});
    PostgresQueue producer(c.base, 30s, url);
    CountingQueue waiter(c.base, 30s,
                         tarvo_test::pg::url_variant(url, "waiter_" + std::to_string(c.base.size())));
    std::vector<std::chrono::microseconds> latencies;
    for (int round = 0; round < 5; ++round) {
      const int before = waiter.takes.load();
      std::optional<QueueItem> got;
      Clock::time_point got_at;
      std::thread consumer([&] {
        got = waiter.wait_next_item(60s);
        got_at = Clock::now();
      });
      // The consumer's first take came back empty: it is waiting.
      EXPECT_TRUE(tarvo_test::eventually([&] { return waiter.takes.load() > before; }, 30s));
      std::this_thread::sleep_for(50ms);  // into the wait, past the empty take's return
      const Clock::time_point queued_at = Clock::now();
      const std::string guid = producer.queue_item(Json{{"round", round}});
      consumer.join();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->guid, guid);
      latencies.push_back(std::chrono::duration_cast<std::chrono::microseconds>(got_at - queued_at));
      waiter.delete_item(guid);
    }
    std::sort(latencies.begin(), latencies.end());
    std::cout << "database queue wake-up (" << c.what << "), 5 rounds: median " << latencies[2].count()
              << " us, max " << latencies.back().count() << " us\n";
    // Generous for a loaded machine; without a notification the median would
    // be near half of WAIT_RECHECK.
    EXPECT_LT(latencies.back(), 2s);
    EXPECT_LT(latencies[2], Queue::WAIT_RECHECK / 4);
  }
}

// An idle waiter asks the database only at the fallback interval, not in a
// tight poll.
TEST_F(DatabaseQueuePg, AnIdleWaiterTakesAFewTimesASecond) {
  CountingQueue waiter(name, 30s, tarvo_test::pg::url_variant(url, "idle_waiter"));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(waiter.wait_next_item(3s), std::nullopt);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int takes = waiter.takes.load();
  std::cout << "idle database queue waiter: " << takes << " takes in " << seconds << " s\n";
  EXPECT_GE(seconds, 3.0);
  // One take per WAIT_RECHECK and one at the start.
  EXPECT_LE(takes, 6);
}

// The listening connection is killed under a waiter: the engine listens
// again on a new one, and later arrivals still wake the waiter.
TEST_F(DatabaseQueuePg, AKilledListeningConnectionIsReplaced) {
  const std::string app = "listener_" + tarvo_test::pg::unique_name();
  CountingQueue waiter(name, 30s, tarvo_test::pg::url_variant(url, app));
  EXPECT_EQ(waiter.wait_next_item(10ms), std::nullopt);  // starts listening
  const auto listening_pid = [&]() -> std::optional<int> {
    Session s = get_session_for_settings(tarvo_test::pg::url_variant(url, "watcher"));
    const Result r = s.exec_params(
        "SELECT pid FROM pg_stat_activity WHERE application_name = $1 AND query LIKE 'LISTEN %'", app);
    if (r.empty()) return std::nullopt;
    return static_cast<int>(r[0].integer("pid"));
  };
  std::optional<int> old_pid;
  ASSERT_TRUE(tarvo_test::eventually([&] { return (old_pid = listening_pid()).has_value(); }, 30s));
  tarvo_test::pg::terminate_backend(url, *old_pid);
  std::optional<int> new_pid;
  ASSERT_TRUE(tarvo_test::eventually(
      [&] { return (new_pid = listening_pid()).has_value() && *new_pid != *old_pid; }, 30s));

  std::optional<QueueItem> got;
  Clock::time_point got_at;
  std::thread consumer([&] {
    got = waiter.wait_next_item(60s);
    got_at = Clock::now();
  });
  const int before = waiter.takes.load();
  EXPECT_TRUE(tarvo_test::eventually([&] { return waiter.takes.load() > before; }, 30s));
  std::this_thread::sleep_for(50ms);
  const Clock::time_point queued_at = Clock::now();
  const std::string guid = q->queue_item(Json{{"after", "reconnect"}});
  consumer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->guid, guid);
  EXPECT_LT(got_at - queued_at, Queue::WAIT_RECHECK / 2) << "woken by a notification, not the fallback";
}

}  // namespace
}  // namespace velder::datasource::aqueue
