// The handler threads apart from the server: what a pool runs, what stop()
// does with tasks that run and tasks that wait, and the slow-share bound.

// tarvo-test-labels: tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "omblen/mutex.hpp"
#include "omblen/web/server_handler_pool.hpp"
#include "support/test_support.hpp"

namespace omblen::web::detail {
namespace {

using tarvo_test::eventually;

// A gate that tasks wait at until the test opens it.
struct Gate {
  omblen::Mutex m;
  omblen::CondVar cv;
  bool open GUARDED_BY(m) = false;
  int waiting GUARDED_BY(m) = 0;
  int most GUARDED_BY(m) = 0;

  void pass() {
    omblen::MutexLock g(m);
    most = std::max(most, ++waiting);
    cv.wait(g, [this]() REQUIRES(m) { return open; });
    --waiting;
  }
  void release() {
    {
      omblen::MutexLock g(m);
      open = true;
    }
    cv.notify_all();
  }
  int now_waiting() {
    omblen::MutexLock g(m);
    return waiting;
  }
  int at_most() {
    omblen::MutexLock g(m);
    return most;
  }
};

// Every task runs once, on the pool's own threads, as many at once as it
// has threads and no more.
// Tasks all handed to one queue are taken by the threads homed elsewhere too.
TEST(HandlerPool, RunsEveryTaskOnItsThreadsAsManyAtOnceAsItHas) {
  struct Case {
    unsigned threads, queues;
  };
  for (const Case c : {Case{1, 1}, Case{3, 1}, Case{3, 4}, Case{4, 2}}) {
    const unsigned threads = c.threads;
    SCOPED_TRACE(testing::Message() << threads << " threads, " << c.queues << " queues");
    HandlerPool pool;
    pool.start(threads, c.queues);
    Gate gate;
    std::atomic<int> ran{0};
    std::mutex ids_mutex;
    std::set<std::thread::id> ids;
    constexpr int kTasks = 12;
    for (int i = 0; i < kTasks; ++i)
      pool.submit([&] {
        {
          std::lock_guard<std::mutex> g(ids_mutex);
          ids.insert(std::this_thread::get_id());
        }
        gate.pass();
        ran.fetch_add(1);
      });
    ASSERT_TRUE(eventually([&] { return gate.now_waiting() == static_cast<int>(threads); }));
    gate.release();
    ASSERT_TRUE(eventually([&] { return ran.load() == kTasks; }));
    pool.stop();
    EXPECT_EQ(gate.at_most(), static_cast<int>(threads));
    EXPECT_EQ(ids.size(), threads);
    EXPECT_FALSE(ids.contains(std::this_thread::get_id()));
  }
}

// stop() waits for the task that runs, drops (and destroys) those still
// queued without running them, and joins the threads; the pool's destructor
// does the same for a pool never stopped.
TEST(HandlerPool, StopFinishesTheRunningTaskDropsTheQueuedOnesAndJoins) {
  for (bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor ? "destructor" : "stop()");
    auto pool = std::make_unique<HandlerPool>();
    pool->start(1);
    Gate gate;
    std::atomic<bool> first_done{false};
    std::atomic<int> queued_ran{0};
    auto held = std::make_shared<int>(0);  // each queued task holds a copy
    pool->submit([&] {
      gate.pass();
      first_done = true;
    });
    ASSERT_TRUE(eventually([&] { return gate.now_waiting() == 1; }));
    for (int i = 0; i < 3; ++i) pool->submit([&, held] { queued_ran.fetch_add(1); });
    EXPECT_EQ(held.use_count(), 4);
    std::atomic<bool> stopping{false}, stopped{false};
    std::thread stopper([&] {
      stopping = true;
      if (by_destructor)
        pool.reset();
      else
        pool->stop();
      stopped = true;
    });
    ASSERT_TRUE(eventually([&] { return stopping.load(); }));
    // The running task holds stop() up until it ends.
    EXPECT_FALSE(stopped.load());
    gate.release();
    stopper.join();
    EXPECT_TRUE(first_done.load());
    EXPECT_EQ(queued_ran.load(), 0);
    EXPECT_EQ(held.use_count(), 1) << "the queued tasks were kept";
  }
}

// A loop that floods its queue holds up no other loop's task, even when the
// other queues' home threads are held up: a thread takes from the other
// queues, in turn, once after each task of its own. With the pool's threads
// held, one queue is given many tasks and every other queue one; once let
// go, the thread that runs each lone task has run only a few flood tasks
// before it (in a single shared queue it would come after the whole flood).
TEST(HandlerPool, AFloodedQueueHoldsUpNoOtherQueuesTask) {
  struct Case {
    unsigned threads, queues;
  };
  for (const Case c : {Case{2, 4}, Case{4, 4}, Case{3, 8}, Case{6, 2}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.queues << " queues");
    HandlerPool pool;
    pool.start(c.threads, c.queues);
    Gate gate;
    for (unsigned i = 0; i < c.threads; ++i) pool.submit([&] { gate.pass(); }, i);
    ASSERT_TRUE(eventually([&] { return gate.now_waiting() == static_cast<int>(c.threads); }));

    constexpr int kFlood = 2000;
    constexpr int kFloodTask = -1;  // else the lone task's queue
    std::mutex order_mutex;
    std::vector<std::pair<std::thread::id, int>> order;
    std::atomic<int> ran{0};
    const auto record = [&](int what) {
      {
        std::lock_guard<std::mutex> g(order_mutex);
        order.emplace_back(std::this_thread::get_id(), what);
      }
      ran.fetch_add(1);
    };
    for (int i = 0; i < kFlood; ++i) pool.submit([&] { record(kFloodTask); }, 0);
    for (unsigned q = 1; q < c.queues; ++q) pool.submit([&, q] { record(static_cast<int>(q)); }, q);
    gate.release();
    const int total = kFlood + static_cast<int>(c.queues) - 1;
    ASSERT_TRUE(eventually([&] { return ran.load() == total; }));
    pool.stop();

    std::lock_guard<std::mutex> g(order_mutex);
    for (unsigned q = 1; q < c.queues; ++q) {
      const auto at = std::find_if(order.begin(), order.end(),
                                   [q](const auto& e) { return e.second == static_cast<int>(q); });
      ASSERT_NE(at, order.end()) << "queue " << q << "'s task did not run";
      const auto before = std::count_if(
          order.begin(), at, [&](const auto& e) { return e.first == at->first && e.second == kFloodTask; });
      EXPECT_LT(before, static_cast<std::ptrdiff_t>(2 * c.queues))
          << "queue " << q << "'s task waited for the flood";
    }
  }
}

// A share holds `bound` requests at most; one given back makes room again.
TEST(SlowShare, AdmitsUpToItsBoundAndAgainOnceOneIsGivenBack) {
  SlowShare share;
  share.bound = 2;
  EXPECT_TRUE(share.admit());
  EXPECT_TRUE(share.admit());
  EXPECT_FALSE(share.admit());
  EXPECT_FALSE(share.admit());
  EXPECT_EQ(share.held.load(), 2u);
  share.held.fetch_sub(1);
  EXPECT_TRUE(share.admit());
  EXPECT_FALSE(share.admit());
}

}  // namespace
}  // namespace omblen::web::detail
