// A work queue held in process memory, for single-process applications and
// tests. Its state lives in process-wide tables keyed by queue name, so every
// instance constructed with one name works on the same queue; nothing is
// persisted.
//
// Thread-safety: every operation holds Q_LOCK (shared by all in-memory queues of
// the process) for its whole run, so operations on any in-memory queues are
// serialised. Expiry is tested lazily when an operation runs; there is no timer.
//
// Errors: velder::QueueFailure naming the queue from the operations that return
// expired items first (get_count, get_next_item, get_all_items, delete_item,
// queue_item) once the name has no state; see each operation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "omblen/mutex.hpp"
#include "omblen/time.hpp"
#include "velder/datasource/aqueue/queue.hpp"

namespace velder::datasource::aqueue {

// The process-wide lock of the in-memory queues (not recursive).
inline omblen::Mutex Q_LOCK;

class InMemoryQueue : public Queue {
 public:
  // Attaches to the state of `base_name`, creating an empty queue when the name
  // has none. The instance keeps its own visibility timeout and applies it to
  // the items it takes.
  // `clock` is read for expiry (empty: utcnow).
  InMemoryQueue(std::string base_name, omblen::Duration visibility_timeout, omblen::Clock clock = {});

  std::optional<std::string> queue_type() const override { return "in_memory"; }

  // Waiting items without a deletion mark.
  long get_count() override;

  // The head of the waiting list. An item deleted while it waited is dropped
  // when reached, and that call returns nothing even if more items wait.
  // QueueFailure naming the queue when the waiting list is gone.
  std::optional<QueueItem> get_next_item() override;

  // Blocks on a condition variable that queueing and returning items signal
  // (Q_LOCK is given up while it waits); items deleted while they waited are
  // skipped rather than ending the wait.
  std::optional<QueueItem> wait_next_item(omblen::Duration timeout) override;

  // Waiting items without a deletion mark, head first; items being processed
  // are not listed. QueueFailure naming the queue when the waiting list is gone.
  std::vector<QueueItem> get_all_items() override;

  // omblen::ValueError naming queue and guid for a guid the queue never
  // accepted or already deleted; QueueFailure when memory runs out
  // while marking a waiting item.
  void delete_item(const std::string& guid) override;

  // omblen::ValueError from the argument check for an item that is not a
  // JSON object; QueueFailure when memory runs out.
  std::string queue_item(const omblen::Json& item) override;

  // Puts a taken item at the end of the waiting list. For any other guid (or a
  // destroyed queue): an error log and QueueFailure naming the guid, with the
  // failed look-up as its cause; nothing changes.
  void reset_visibility_timeout(const std::string& guid) override;

  // Runs the timeout pass, then sets a taken item's expiry to now plus this
  // instance's visibility timeout. QueueFailure naming the guid when it is not
  // being processed (or the queue has no state).
  void extend_visibility_timeout(const std::string& guid) override;

  // Removes the name's state. QueueFailure naming the queue when the name has
  // none.
  void destroy() override;

 private:
  // Both run inside the caller's hold of Q_LOCK.
  void process_visibility_timeouts() REQUIRES(Q_LOCK);
  void reset_visibility_timeout_base(const std::string& guid) REQUIRES(Q_LOCK);
  // get_next_item after its timeout pass. `skipped` tells whether the head
  // was an item deleted while it waited.
  std::optional<QueueItem> take_locked(bool& skipped) REQUIRES(Q_LOCK);

  omblen::Clock clock_;
};

}  // namespace velder::datasource::aqueue
