// tarvo-test-labels: tsan

#include "omblen/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Threads that find the lock taken watch it, then sleep: whichever way they
// get it, no two are ever inside at once and none is lost. The holds are
// shorter than the spin, and then far longer, so that both ways are taken.
TEST(Mutex, ExcludesWhetherAWaiterGetsItSpinningOrAfterSleeping) {
  struct Case {
    const char* name;
    std::chrono::microseconds hold;
    int rounds;
  };
  for (const Case& c : {Case{"short holds", 0us, 20000}, Case{"holds past the spin", 400us, 40}}) {
    SCOPED_TRACE(c.name);
    omblen::Mutex m;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < c.rounds; ++i) {
          omblen::MutexLock g(m);
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          ++count;
          if (c.hold.count() > 0) std::this_thread::sleep_for(c.hold);
          inside.fetch_sub(1);
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(count, 6L * c.rounds);
  }
}

TEST(Mutex, ARecursiveMutexIsTakenAgainByItsHolderAndWaitedForByOthers) {
  omblen::RecursiveMutex m;
  std::atomic<bool> other_in{false};
  std::thread other;
  {
    omblen::RecursiveLock outer(m);
    {
      omblen::RecursiveLock inner(m);
      other = std::thread([&] {
        omblen::RecursiveLock g(m);
        other_in = true;
      });
      std::this_thread::sleep_for(20ms);  // time for the other to try
      EXPECT_FALSE(other_in.load());
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(other_in.load()) << "released once of twice";
  }
  other.join();
  EXPECT_TRUE(other_in.load());
}

// The timed waits give up at their deadline when the condition never comes
// true, and return at once, well before it, when a notification makes it
// true; either way the caller holds the mutex again afterwards.
TEST(CondVar, TimedWaitsEndAtTheDeadlineOrWhenTheConditionComesTrue) {
  enum class Form { For, Until };
  struct Case {
    const char* name;
    Form form;
    bool notified;
  };
  const std::chrono::milliseconds limit = 200ms;
  for (const Case& c :
       {Case{"wait_for, never true", Form::For, false}, Case{"wait_for, made true", Form::For, true},
        Case{"wait_until, never true", Form::Until, false},
        Case{"wait_until, made true", Form::Until, true}}) {
    SCOPED_TRACE(c.name);
    omblen::Mutex m;
    omblen::CondVar cv;
    bool ready = false;  // under m
    std::thread notifier;
    if (c.notified)
      notifier = std::thread([&] {
        {
          omblen::MutexLock g(m);
          ready = true;
        }
        cv.notify_all();
      });
    const auto start = std::chrono::steady_clock::now();
    bool ok;
    {
      omblen::MutexLock g(m);
      const auto pred = [&] { return ready; };
      // A long limit when notified: a loaded machine still ends well within it.
      const std::chrono::milliseconds wait = c.notified ? 60s : limit;
      ok = c.form == Form::For ? cv.wait_for(g, wait, pred) : cv.wait_until(g, start + wait, pred);
      // Held again: another thread cannot take it now.
      std::thread probe([&] {
        if (!m.try_lock()) return;
        ADD_FAILURE() << "the wait returned without the mutex";
        m.unlock();
      });
      probe.join();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (notifier.joinable()) notifier.join();
    EXPECT_EQ(ok, c.notified);
    if (c.notified)
      EXPECT_LT(waited, 30s);
    else
      EXPECT_GE(waited, limit);
  }
}

}  // namespace
