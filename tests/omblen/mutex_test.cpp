#include "omblen/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Threads that find the lock taken spin, then sleep: whichever way they get
// it, no two are ever inside at once and none is lost. The holds are shorter
// than the spin, and then far longer, so that both ways are taken.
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
      std::this_thread::sleep_for(20ms);  // well past the other's spin
      EXPECT_FALSE(other_in.load());
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(other_in.load()) << "released once of twice";
  }
  other.join();
  EXPECT_TRUE(other_in.load());
}

}  // namespace
