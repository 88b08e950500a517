#include "tarvo/util/dqueue/delay_queue.hpp"

namespace tarvo::util::dqueue {

static_assert(std::input_iterator<ReadySequence::iterator>);

Seconds monotonic_now() { return std::chrono::steady_clock::now().time_since_epoch(); }

std::optional<std::string> ReadySequence::next() {
  if (!source_) return std::nullopt;
  std::optional<std::string> id;
  try {
    id = source_->next();
  } catch (...) {
    // A failed sequence is over, as an ended one is.
    source_.reset();
    throw;
  }
  // A source that holds something until it is destroyed lets go of it now.
  if (!id) source_.reset();
  return id;
}

void DelayQueue::load_job(const std::string& /*job_id*/) {}

}  // namespace tarvo::util::dqueue
