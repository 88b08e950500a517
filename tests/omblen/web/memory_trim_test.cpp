// Giving freed heap memory back after a busy period: when the server decides
// to, and that the trim releases what a thread freed.

// tarvo-test-labels: tsan

#include "omblen/web/memory_trim.hpp"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using omblen::web::TrimAfterBusy;
using std::chrono::milliseconds;

TEST(TrimAfterBusy, TrimsOnceAtTheFirstQuietPeriodAfterABusyOne) {
  struct Case {
    const char* name;
    std::vector<int> cpu_ms;    // CPU time used in each period
    std::vector<bool> trimmed;  // the decision at the end of each period
  } cases[] = {
      {"idle throughout", {0, 0, 0, 0}, {false, false, false, false}},
      {"busy, then quiet", {0, 600, 900, 10, 0, 0}, {false, false, false, true, false, false}},
      {"middling load is neither", {100, 100, 600, 100, 100, 40}, {false, false, false, false, false, true}},
      {"two bursts, two trims", {400, 0, 0, 300, 50}, {false, true, false, false, true}},
      {"still busy", {0, 800, 800, 800}, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrimAfterBusy trim(milliseconds(250), milliseconds(50));
    std::chrono::microseconds total{123456};
    EXPECT_FALSE(trim.tick(total)) << "the first reading only starts the count";
    for (std::size_t i = 0; i < c.cpu_ms.size(); ++i) {
      total += milliseconds(c.cpu_ms[i]);
      EXPECT_EQ(trim.tick(total), c.trimmed[i]) << "period " << i;
    }
  }
}

// The CPU time of every thread counts, not the caller's alone: the loops and
// the pool do the work, the control loop reads the clock.
TEST(TrimAfterBusy, TheProcessClockCountsOtherThreads) {
  const auto thread_cpu = [] {
    struct timespec ts {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto before = omblen::web::process_cpu_time();
  std::thread([&] {
    // Until the thread itself has used 100 ms, however loaded the machine:
    // twice what is asked of the process clock below, which some systems
    // (wine among them) bring up to date a tick later than the thread's.
    const auto until = thread_cpu() + milliseconds(100);
    volatile unsigned long spin = 0;
    while (thread_cpu() < until) spin = spin + 1;
  }).join();
  EXPECT_GE(omblen::web::process_cpu_time() - before, milliseconds(50));
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// What the process holds resident, from /proc (only the test below reads it).
long resident_kib() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}
#endif

// Many small blocks freed by a request thread, below one block still in use:
// the C library keeps their pages resident until the heap is trimmed.
TEST(TrimHeap, GivesBackWhatAThreadFreedBelowABlockStillInUse) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the C library's own allocator is not in use";
#else
  constexpr std::size_t blocks = 256 * 1024, size = 256;  // 64 MiB
  const long start = resident_kib();
  void* pin = nullptr;
  std::thread([&] {
    std::vector<void*> held(blocks);
    for (void*& p : held) {
      p = std::malloc(size);
      static_cast<char*>(p)[0] = 1;
    }
    pin = std::malloc(size);
    for (void* p : held) std::free(p);
  }).join();
  const long freed = resident_kib();
  omblen::web::trim_heap();
  const long trimmed = resident_kib();
  std::free(pin);
  ASSERT_GE(freed - start, 32 * 1024) << "the freed blocks were given back without a trim";
  EXPECT_LE(trimmed - start, 16 * 1024)
      << "start " << start << " KiB, freed " << freed << " KiB, trimmed " << trimmed << " KiB";
#endif
}

}  // namespace
