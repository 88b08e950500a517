// The queue's broken invariant ends the process by SIGABRT, a signal the
// Windows C runtime does not report as such.
#include "tarvo/util/dqueue/peekable_priority_queue.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <limits>

namespace tarvo::util::dqueue {
namespace {

TEST(PeekablePriorityQueue, ANaNReadyTimeIsABrokenInvariant) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PeekablePriorityQueue q;
  EXPECT_EXIT(q.put({Seconds(std::numeric_limits<double>::quiet_NaN()), "a"}),
              ::testing::KilledBySignal(SIGABRT), "invariant failed: !std::isnan");
  GTEST_FLAG_SET(death_test_style, style);
  q.put({Seconds(std::numeric_limits<double>::infinity()), "a"});
  EXPECT_EQ(q.size(), 1u);
}

}  // namespace
}  // namespace tarvo::util::dqueue
