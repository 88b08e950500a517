#include "tarvo/util/dqueue/peekable_priority_queue.hpp"

#include <cmath>
#include <utility>

#include "omblen/assert.hpp"

namespace tarvo::util::dqueue {

void PeekablePriorityQueue::put(ScheduleEntry entry) {
  // A NaN compares false both ways and would break the heap's order; the
  // queues refuse NaN delays before they get here.
  OMBLEN_ASSERT(!std::isnan(entry.ready_time.count()));
  heap_.push(std::move(entry));
}

ScheduleEntry PeekablePriorityQueue::get() {
  if (heap_.empty()) throw EmptyQueueError();
  ScheduleEntry top = heap_.top();
  heap_.pop();
  return top;
}

const ScheduleEntry& PeekablePriorityQueue::peek() const {
  if (heap_.empty()) throw EmptyQueueError();
  return heap_.top();
}

void PeekablePriorityQueue::clear() noexcept { heap_ = decltype(heap_)(); }

}  // namespace tarvo::util::dqueue
