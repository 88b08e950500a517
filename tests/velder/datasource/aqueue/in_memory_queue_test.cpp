// tarvo-test-labels: tsan

#include "velder/datasource/aqueue/in_memory_queue.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/validator/validator.hpp"
#include "support/fake_clock.hpp"
#include "velder/errors.hpp"

namespace {

using namespace std::chrono_literals;
using omblen::DateTime;
using omblen::Json;
using velder::QueueFailure;
using velder::datasource::aqueue::InMemoryQueue;
using velder::datasource::aqueue::QueueItem;

// The fixture cases move a settable clock past this length instead of sleeping, so its size adds
// nothing to their run time.
constexpr auto TIMEOUT = std::chrono::seconds(10);

// The message of the error `call` throws as E; fails the test when it throws
// nothing.
template <class E>
std::string message_of(const std::function<void()>& call) {
  // Only E is caught. An error of another type leaves this helper and fails the test as an
  // uncaught exception, so a wrong type cannot pass as a wrong message.
  try {
    call();
  } catch (const E& e) {
    return e.message();
  }
  // ADD_FAILURE does not stop the test, so the empty string goes back to the caller and its
  // comparison usually fails as well.
  ADD_FAILURE() << "nothing thrown";
  return {};
}

std::vector<std::string> guids_of(const std::vector<QueueItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.guid);
  return out;
}

// A queue whose clock the test moves.
struct MemoryQueueFixture : ::testing::Test {
  // Declaration order matters: members are initialised from top to bottom, and q needs clock.fn()
  // in its constructor. Because now is a reference to the clock's own field, "now += 1s" in a test
  // changes the time q reads.
  tarvo_test::FakeClock clock{omblen::make_datetime(2024, 5, 6, 7, 8, 9)};
  DateTime& now = clock.now;
  InMemoryQueue q{"jobs", TIMEOUT, clock.fn()};
  // The tables outlive the test; leave none behind for the next case in this
  // process.
  void TearDown() override {
    // destroy() throws QueueFailure when the name has already been destroyed. That is no failure
    // of the case being cleaned up, so it is swallowed.
    try {
      q.destroy();
    } catch (const QueueFailure&) {
    }
  }
};

TEST_F(MemoryQueueFixture, ItemDeletedWhileWaitingIsDroppedWhenReached) {
  const std::string a = q.queue_item(Json{{"n", 1}});
  const std::string b = q.queue_item(Json{{"n", 2}});
  // The count and the listing leave a out at once, but its place in the waiting order stays until
  // a take reaches it.
  q.delete_item(a);
  EXPECT_EQ(q.get_count(), 1);
  EXPECT_EQ(guids_of(q.get_all_items()), std::vector<std::string>{b});

  // The call that reaches the deleted item returns nothing although b waits.
  EXPECT_FALSE(q.get_next_item());
  // The empty answer used up a's leftover place and did not touch b. A consumer must therefore not
  // read one empty answer as an empty queue; get_count() tells the two apart.
  EXPECT_EQ(q.get_count(), 1);
  auto next = q.get_next_item();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->guid, b);
  EXPECT_EQ(q.get_count(), 0);
  EXPECT_FALSE(q.get_next_item());
}

TEST_F(MemoryQueueFixture, InstancesOfOneNameShareTheQueue) {
  InMemoryQueue same("jobs", TIMEOUT);
  InMemoryQueue other("other-jobs", TIMEOUT);
  const std::string guid = q.queue_item(Json{{"job_id", "abc"}});
  EXPECT_EQ(same.get_count(), 1);
  EXPECT_EQ(other.get_count(), 0);
  auto taken = same.get_next_item();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->guid, guid);
  EXPECT_EQ(taken->item, (Json{{"job_id", "abc"}}));
  // Deleted through the first instance.
  q.delete_item(guid);
  // The state belongs to the name, not to the instance, so a guid deleted through q is unknown to
  // same, even though same was the one that took it.
  EXPECT_THROW(same.delete_item(guid), omblen::ValueError);
}

TEST_F(MemoryQueueFixture, EachInstanceAppliesItsOwnTimeoutToWhatItTakes) {
  // Both instances work on the same items, but a take through this one hides the item for 60
  // seconds and a take through q for 10.
  InMemoryQueue longer("jobs", 6 * TIMEOUT, clock.fn());
  const std::string a = q.queue_item(Json{{"n", 1}});
  const std::string b = q.queue_item(Json{{"n", 2}});
  ASSERT_EQ(q.get_next_item()->guid, a);
  ASSERT_EQ(longer.get_next_item()->guid, b);

  // At 10 s + 1 us, a is just past its 10 seconds, while b still has almost 50 of its 60 left.
  now += TIMEOUT + 1us;
  // Either instance's pass returns what has expired, whoever took it.
  EXPECT_EQ(longer.get_count(), 1);
  EXPECT_EQ(guids_of(q.get_all_items()), std::vector<std::string>{a});
  // The total is now 60 s + 1 us, one microsecond past b's limit. Since a went back to waiting
  // earlier, b lines up behind it.
  now += 5 * TIMEOUT;
  EXPECT_EQ(q.get_count(), 2);
  EXPECT_EQ(guids_of(q.get_all_items()), (std::vector<std::string>{a, b}));
}

TEST_F(MemoryQueueFixture, ExpiredItemsReturnInTheOrderTakenBehindWaitingOnes) {
  const std::string a = q.queue_item(Json{{"n", 1}});
  const std::string b = q.queue_item(Json{{"n", 2}});
  ASSERT_EQ(q.get_next_item()->guid, a);
  // The second between the takes gives a and b different expiry times, 10 s and 11 s after the
  // start.
  now += 1s;
  ASSERT_EQ(q.get_next_item()->guid, b);
  const std::string c = q.queue_item(Json{{"n", 3}});
  // This brings the clock to 12 s, so both items have expired before the next call and a single
  // pass has to return them. They keep the order in which they were taken and go behind c, which
  // was waiting already.
  now += TIMEOUT + 1s;
  EXPECT_EQ(guids_of(q.get_all_items()), (std::vector<std::string>{c, a, b}));
}

TEST_F(MemoryQueueFixture, SecondConsumerCannotDeleteWhatTheFirstDeleted) {
  const std::string guid = q.queue_item(Json{{"n", 1}});
  ASSERT_TRUE(q.get_next_item());
  now += TIMEOUT + 1us;
  InMemoryQueue second("jobs", TIMEOUT, clock.fn());
  auto retaken = second.get_next_item();
  ASSERT_TRUE(retaken);
  ASSERT_EQ(retaken->guid, guid);

  // A guid names the item, not one delivery of it. The late delete therefore succeeds although
  // second holds the item now, and second's own delete then fails as for an unknown guid.
  q.delete_item(guid);  // the first consumer, late
  EXPECT_EQ(message_of<omblen::ValueError>([&] { second.delete_item(guid); }),
            "Queue jobs has never seen item guid " + guid);
  // Long after second's hidden period the count is still 0, so the delete also removed the item
  // from those being processed.
  now += 10 * TIMEOUT;
  EXPECT_EQ(q.get_count(), 0);
}

TEST_F(MemoryQueueFixture, DeletingTwiceOrAnUnknownGuidNamesTheQueue) {
  const std::string guid = q.queue_item(Json{{"n", 1}});
  q.delete_item(guid);
  EXPECT_EQ(message_of<omblen::ValueError>([&] { q.delete_item(guid); }),
            "Queue jobs has never seen item guid " + guid);
  EXPECT_EQ(message_of<omblen::ValueError>([&] { q.delete_item("nope"); }),
            "Queue jobs has never seen item guid nope");
}

TEST_F(MemoryQueueFixture, ResetOfAGuidNotBeingProcessedIsLoggedWithItsTrace) {
  const std::string waiting = q.queue_item(Json{{"n", 1}});
  // Neither guid is being processed: one waits untaken, the other was never queued. Both must give
  // the same error and the same log record.
  for (const std::string& guid : {waiting, std::string("unknown")}) {
    SCOPED_TRACE(guid);
    omblen::log::LogCapture capture;
    EXPECT_EQ(message_of<QueueFailure>([&] { q.reset_visibility_timeout(guid); }),
              "Failed to reset visibility for " + guid + " ('" + guid + "')");
    bool logged = false;
    // The records are searched rather than taken by position, so further log lines from the same
    // call do no harm.
    for (const auto& r : capture.records())
      if (r.level == omblen::log::Level::ERROR &&
          r.message == "Failed to find guid " + guid + " in queue to reset visibility") {
        logged = true;
        EXPECT_FALSE(r.trace.empty());
      }
    EXPECT_TRUE(logged);
  }
  // The failed reset neither removed the waiting item nor listed it a second time.
  EXPECT_EQ(guids_of(q.get_all_items()), std::vector<std::string>{waiting});
}

TEST_F(MemoryQueueFixture, NonObjectItemMessageNamesTheValueTwice) {
  struct Case {
    Json item;
    std::string text;
  };
  // The second field is the value as the message shows it: JSON without spaces, and a string
  // without its quotes.
  for (const Case& c : {Case{Json::parse("[1, 2]"), "[1,2]"}, Case{Json("job"), "job"},
                        Case{Json(nullptr), "null"}, Case{Json(7), "7"}}) {
    // For 7 the detail reads "Parameter 7 failed validation (Not a mapping: 7)", and the outer
    // message holds that whole text twice, separated by a comma.
    const std::string detail = "Parameter " + c.text + " failed validation (Not a mapping: " + c.text + ")";
    try {
      q.queue_item(c.item);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const omblen::ValueError& e) {
      EXPECT_EQ(e.message(), "Failed to validate: " + detail + ", " + detail);
      // The failed check travels as the cause.
      try {
        // rethrow_if_nested simply returns when the error carries no cause, so reaching the next
        // line means the cause was lost.
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause";
      } catch (const omblen::validator::BadParameterException& cause) {
        EXPECT_EQ(cause.message(), detail);
      }
    }
  }
  EXPECT_EQ(q.get_count(), 0);
}

TEST_F(MemoryQueueFixture, DestroyedNameFailsEveryOperationUntilConstructedAgain) {
  q.queue_item(Json{{"n", 1}});
  // Attached before the destroy, so the calls below show what an instance meets when its state is
  // removed through another one.
  InMemoryQueue same("jobs", TIMEOUT);
  q.destroy();

  const std::string not_accessible = "Queue jobs not accessible";
  const std::vector<std::pair<const char*, std::function<void()>>> with_pass = {
      {"get_count", [&] { same.get_count(); }},
      {"get_next_item", [&] { same.get_next_item(); }},
      {"get_all_items", [&] { same.get_all_items(); }},
      {"delete_item", [&] { same.delete_item("g"); }},
      {"queue_item",
       [&] {
         same.queue_item(Json{{"n", 2}});
       }},
  };
  for (const auto& [op, call] : with_pass) EXPECT_EQ(message_of<QueueFailure>(call), not_accessible) << op;
  // A reset wraps the failure in its own message, the same one an unknown guid gets, so its text
  // does not reveal that the queue is gone.
  EXPECT_EQ(message_of<QueueFailure>([&] { same.reset_visibility_timeout("g"); }),
            "Failed to reset visibility for g ('g')");
  EXPECT_EQ(message_of<QueueFailure>([&] { same.destroy(); }), "Failed to destroy queue jobs");

  // Constructing an instance sets the name up again, but empty: the item queued before the destroy
  // is not there.
  InMemoryQueue again("jobs", TIMEOUT);
  EXPECT_EQ(again.get_count(), 0);
  EXPECT_EQ(same.get_count(), 0) << "old instances attach to the new state";
}

TEST(InMemoryQueueThreads, ConcurrentProducersAndConsumersDeliverEachItemOnce) {
  constexpr int PRODUCERS = 4, CONSUMERS = 4, PER_PRODUCER = 300;
  ::alarm(120);  // a watchdog: a queue corrupted by a race may hang inside a call
  // With an hour's timeout no item can expire during the run. A short one could hand an item out
  // twice and make a correct queue fail the count of one delivery each.
  InMemoryQueue q("hammered", std::chrono::hours(1));
  std::mutex seen_mutex;
  std::map<std::string, int> deliveries;
  std::set<std::string> queued;
  std::atomic<int> producers_left{PRODUCERS};
  // Consumers give up here rather than spin forever on a broken queue.
  const auto deadline = std::chrono::steady_clock::now() + 30s;

  std::vector<std::thread> threads;
  for (int p = 0; p < PRODUCERS; ++p)
    threads.emplace_back([&, p] {
      InMemoryQueue mine("hammered", std::chrono::hours(1));
      for (int i = 0; i < PER_PRODUCER; ++i) {
        std::string guid = mine.queue_item(Json{{"p", p}, {"i", i}});
        std::lock_guard<std::mutex> lock(seen_mutex);
        queued.insert(guid);
      }
      // Lowered only after the producer's last queue_item has returned, so zero means that
      // everything has been queued.
      --producers_left;
    });
  for (int c = 0; c < CONSUMERS; ++c)
    threads.emplace_back([&] {
      InMemoryQueue mine("hammered", std::chrono::hours(1));
      for (;;) {
        auto it = mine.get_next_item();
        if (!it) {
          // The order of the two checks matters. With the count read first, a producer could queue
          // its last items and finish between the checks, and the consumer would leave them
          // behind.
          if (producers_left == 0 && mine.get_count() == 0) return;
          if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "consumer gave up with items left";
            return;
          }
          std::this_thread::yield();
          continue;
        }
        // The result is dropped; the call is there to run the listing against concurrent takes,
        // inserts and deletes.
        mine.get_all_items();
        mine.delete_item(it->guid);
        // Locked only after the queue calls, so the test's own mutex does not serialise the
        // consumers' work on the queue.
        std::lock_guard<std::mutex> lock(seen_mutex);
        ++deliveries[it->guid];
      }
    });
  for (auto& t : threads) t.join();

  // 4 producers with 300 items each make 1200. A repeated guid would collapse in the set and show
  // up here as a smaller number.
  EXPECT_EQ(queued.size(), static_cast<size_t>(PRODUCERS * PER_PRODUCER));
  EXPECT_EQ(deliveries.size(), queued.size());
  // Equal sizes, each delivered guid known and each count 1 together prove that nothing was lost,
  // invented or delivered twice.
  for (const auto& [guid, n] : deliveries) {
    EXPECT_EQ(n, 1) << guid;
    EXPECT_TRUE(queued.count(guid)) << guid;
  }
  EXPECT_EQ(q.get_count(), 0);
  EXPECT_TRUE(q.get_all_items().empty());
  ::alarm(0);
}

}  // namespace
