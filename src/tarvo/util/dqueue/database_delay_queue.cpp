#include "tarvo/util/dqueue/database_delay_queue.hpp"

#include "omblen/errors.hpp"

namespace tarvo::util::dqueue {

namespace {
[[noreturn]] void unavailable() { throw omblen::RuntimeError(DATABASE_DELAY_QUEUE_UNAVAILABLE); }
}  // namespace

DatabaseDelayQueue::DatabaseDelayQueue(const std::string& /*base_name*/, const std::string& /*db_url*/) {
  unavailable();
}

// No object of this class is ever constructed.
void DatabaseDelayQueue::enqueue(const std::string&, Seconds) { unavailable(); }
ReadySequence DatabaseDelayQueue::ready() { unavailable(); }
bool DatabaseDelayQueue::clear_queue() { unavailable(); }
bool DatabaseDelayQueue::is_empty() { unavailable(); }

}  // namespace tarvo::util::dqueue
