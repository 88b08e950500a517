/*
 * Checks a priority queue of ready times and job ids: entries come out by time and then by id,
 * peek() shows what get() will remove, and both throw when nothing is there.
 */
#include "tarvo/util/dqueue/peekable_priority_queue.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarvo::util::dqueue {
namespace {

TEST(PeekablePriorityQueue, SmallestReadyTimeFirstThenJobIdOrder) {
  PeekablePriorityQueue q;
  q.put({Seconds(2), "a"});
  q.put({Seconds(1), "z"});
  q.put({Seconds(2), "B"});
  q.put({Seconds(1.5), "m"});
  q.put({Seconds(1), "y"});
  EXPECT_EQ(q.size(), 5u);

  // At 2 s the capital B precedes a, since ids compare by character code.
  const ScheduleEntry expected[] = {
      {Seconds(1), "y"}, {Seconds(1), "z"}, {Seconds(1.5), "m"}, {Seconds(2), "B"}, {Seconds(2), "a"}};
  for (const ScheduleEntry& e : expected) {
    EXPECT_EQ(q.peek(), e);
    EXPECT_EQ(q.peek(), e) << "peek leaves the entry in place";
    EXPECT_EQ(q.get(), e);
  }
  EXPECT_TRUE(q.empty());
}

TEST(PeekablePriorityQueue, EmptyQueueHasNothingToShow) {
  PeekablePriorityQueue q;
  EXPECT_THROW(q.peek(), EmptyQueueError);
  EXPECT_THROW(q.get(), EmptyQueueError);
  q.put({Seconds(1), "a"});
  q.put({Seconds(1), "a"});
  q.clear();
  EXPECT_TRUE(q.empty());
  // Callers may catch the general lookup error, so EmptyQueueError must keep it as a base.
  EXPECT_THROW(q.peek(), omblen::LookupError);
}

}  // namespace
}  // namespace tarvo::util::dqueue
