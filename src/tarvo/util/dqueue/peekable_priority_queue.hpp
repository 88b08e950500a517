// The schedule of a delay queue: (ready time, job id) entries, smallest first.
#pragma once

#include <compare>
#include <cstddef>
#include <queue>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "tarvo/util/dqueue/delay_queue.hpp"

namespace tarvo::util::dqueue {

// What `peek` (and `get`) of an empty queue throw.
class EmptyQueueError : public omblen::LookupError {
 public:
  explicit EmptyQueueError(std::source_location where = std::source_location::current())
      : omblen::LookupError("The queue is empty", where) {}
};

// Ordered by ready time, then by job id in character order.
struct ScheduleEntry {
  Seconds ready_time;
  std::string job_id;

  friend auto operator<=>(const ScheduleEntry&, const ScheduleEntry&) = default;
  friend bool operator==(const ScheduleEntry&, const ScheduleEntry&) = default;
};

// A priority queue of schedule entries that can also show its smallest entry.
// A NaN ready time is a broken invariant (OMBLEN_ASSERT). Not locked: for one
// thread, like its owner.
class PeekablePriorityQueue {
 public:
  void put(ScheduleEntry entry);
  // Removes and returns the smallest entry; EmptyQueueError when empty.
  ScheduleEntry get();
  // The smallest entry, left in place; EmptyQueueError when empty.
  const ScheduleEntry& peek() const;
  bool empty() const noexcept { return heap_.empty(); }
  std::size_t size() const noexcept { return heap_.size(); }
  void clear() noexcept;

 private:
  std::priority_queue<ScheduleEntry, std::vector<ScheduleEntry>, std::greater<>> heap_;
};

}  // namespace tarvo::util::dqueue
