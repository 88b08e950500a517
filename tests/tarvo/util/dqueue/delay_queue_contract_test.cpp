/*
 * Checks what a DelayQueue promises its callers through the abstract interface alone, so that the
 * same cases run against each backend the suite is instantiated for. A case enqueues ids with
 * delays, moves the harness's clock by exact steps and compares what a drain of ready() hands out.
 * The harness owns storage and time, while the queue can be dropped and made again over it; the
 * restart cases use this to tell stored state from state in memory.
 */
#include "tarvo/util/dqueue/delay_queue_contract.hpp"

#include <algorithm>

namespace tarvo_test::dqueue {
namespace {

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

TEST_P(DelayQueueContract, IdComesDueExactlyWhenItsDelayHasPassed) {
  struct Case {
    double delay;
    double just_before;  // elapsed time at which it must still wait; absent for due-at-once
  };
  const Case cases[] = {{0, -1}, {5, 4.5}, {2.5, 2.25}, {0.5, 0.25}, {-3, -1}};
  // One queue serves all the cases and its clock only moves forward, so each case has to leave the
  // queue empty for the next; elapsed counts from the case's own enqueue.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    queue->enqueue("j", Seconds(c.delay));
    EXPECT_FALSE(queue->is_empty());
    double elapsed = 0;
    if (c.just_before >= 0) {
      harness->advance(Seconds(c.just_before));
      elapsed = c.just_before;
      EXPECT_EQ(ready(), Ids{});
    }
    // Advances by what is left: for 2.5 the clock has already moved 2.25, so 0.25 more lands
    // exactly on the due time. Delays of 0 and -3 skip both advances and must be due at once.
    if (c.delay > elapsed) harness->advance(Seconds(c.delay - elapsed));
    EXPECT_EQ(ready(), (Ids{"j"}));
    EXPECT_TRUE(queue->is_empty());
  }
}

TEST_P(DelayQueueContract, DueIdsComeOutInDueOrderWhateverTheEnqueueOrder) {
  queue->enqueue("c", Seconds(3));
  queue->enqueue("a", Seconds(1));
  queue->enqueue("later", Seconds(10));
  queue->enqueue("b", Seconds(2));
  harness->advance(Seconds(3));
  EXPECT_EQ(ready(), (Ids{"a", "b", "c"}));
  EXPECT_FALSE(queue->is_empty());
  // Three seconds have passed, so "later" needs the remaining 7 to reach its delay of 10.
  harness->advance(Seconds(7));
  EXPECT_EQ(ready(), (Ids{"later"}));
}

TEST_P(DelayQueueContract, IsEmptyFollowsWhatWaits) {
  EXPECT_TRUE(queue->is_empty());
  queue->enqueue("j", Seconds(60));
  EXPECT_FALSE(queue->is_empty()) << "an id that is not yet due still waits";
  EXPECT_EQ(ready(), Ids{});
  EXPECT_FALSE(queue->is_empty());
  harness->advance(Seconds(60));
  EXPECT_EQ(ready(), (Ids{"j"}));
  EXPECT_TRUE(queue->is_empty());
}

TEST_P(DelayQueueContract, AConsumerThatStopsEarlyLeavesTheRestForLater) {
  queue->enqueue("a", Seconds(0));
  queue->enqueue("b", Seconds(0.5));
  queue->enqueue("c", Seconds(0.75));
  harness->advance(Seconds(1));
  {
    // The inner scope destroys the sequence after a single id, so the drain below has to start a
    // new one.
    ReadySequence seq = queue->ready();
    EXPECT_EQ(seq.next(), "a");
  }
  // Checks presence only, which leaves a backend free in the order of the remaining ids.
  const std::vector<std::string> rest = ready();
  EXPECT_TRUE(contains(rest, "b"));
  EXPECT_TRUE(contains(rest, "c"));
  EXPECT_TRUE(queue->is_empty());
}

TEST_P(DelayQueueContract, ClearQueueEmptiesEverything) {
  queue->enqueue("due", Seconds(0));
  queue->enqueue("waiting", Seconds(100));
  EXPECT_TRUE(queue->clear_queue());
  EXPECT_TRUE(queue->is_empty());
  harness->advance(Seconds(200));
  EXPECT_EQ(ready(), Ids{});
  // The restart shows that the storage was emptied too, not just the queue object's own state.
  restart();
  EXPECT_TRUE(queue->is_empty());
  EXPECT_EQ(ready(), Ids{});
}

TEST_P(DelayQueueContract, WaitingIdsSurviveARestartAndHandedOutOnesDoNot) {
  queue->enqueue("a", Seconds(30));
  queue->enqueue("b", Seconds(0));
  restart();
  EXPECT_FALSE(queue->is_empty());
  // No time passes before the restart, so a backend that counts the full delay again from
  // construction and one that keeps the original due time both pass.
  harness->advance(Seconds(29.5));
  EXPECT_EQ(ready(), (Ids{"b"}));
  harness->advance(Seconds(0.5));
  EXPECT_EQ(ready(), (Ids{"a"}));
  restart();
  EXPECT_TRUE(queue->is_empty());
  harness->advance(Seconds(100));
  EXPECT_EQ(ready(), Ids{});
}

TEST_P(DelayQueueContract, AnIdHandedOutCanBeEnqueuedAgain) {
  queue->enqueue("j", Seconds(0));
  EXPECT_EQ(ready(), (Ids{"j"}));
  queue->enqueue("j", Seconds(1));
  EXPECT_EQ(ready(), Ids{});
  harness->advance(Seconds(1));
  EXPECT_EQ(ready(), (Ids{"j"}));
}

TEST_P(DelayQueueContract, AnEndedSequenceStaysEnded) {
  ReadySequence seq = queue->ready();
  EXPECT_EQ(seq.next(), std::nullopt);
  // The sequence has already reported its end, so an id that comes due now must not revive it; the
  // fresh sequence below picks it up.
  queue->enqueue("j", Seconds(0));
  EXPECT_EQ(seq.next(), std::nullopt);
  EXPECT_EQ(ready(), (Ids{"j"}));
}

TEST_P(DelayQueueContract, LoadJobOfAnUnknownIdSchedulesNothing) {
  queue->load_job("nobody");
  EXPECT_TRUE(queue->is_empty());
  EXPECT_EQ(ready(), Ids{});
}

}  // namespace tarvo_test::dqueue
