/*
 * Builds what queues share on top of their own get_next_item, delete_item and queue_type: a
 * take-run-delete cycle, a polling wait and the type word, plus an item's JSON form.
 */
#include "velder/datasource/aqueue/queue.hpp"

#include <algorithm>
#include <thread>

namespace velder::datasource::aqueue {

std::string Queue::get_type() const {
  // An empty word counts as none, so str() throws for it too.
  if (auto word = queue_type(); word && !word->empty()) return *word;
  throw omblen::NotImplementedError(
      "Subclasses must have either a get_type() method, or specify a queue_type.");
}

std::string Queue::str() const { return "Queue(" + get_type() + ")/" + name(); }

void Queue::next_item(const std::function<void(const std::optional<QueueItem>&)>& body) {
  // The body also runs when nothing was taken, with an empty optional.
  const std::optional<QueueItem> taken = get_next_item();
  body(taken);
  // Only reached when the body returned normally.
  if (taken) delete_item(taken->guid);
}

std::optional<QueueItem> Queue::wait_next_item(omblen::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Taking before checking the time gives even a zero timeout one try, and another after the
    // last, shortened sleep.
    if (auto item = get_next_item()) return item;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, WAIT_POLL));
  }
}

omblen::Json to_json(const QueueItem& qi) {
  omblen::Json out{{"guid", qi.guid}, {"item", qi.item}};
  const auto text_of = [](const std::optional<omblen::DateTime>& t) {
    return t ? omblen::Json(omblen::canonical_text(*t)) : omblen::Json();
  };
  // One set field writes all three keys, the unset ones as null.
  if (qi.created || qi.modified || qi.status) {
    out["created"] = text_of(qi.created);
    out["modified"] = text_of(qi.modified);
    out["status"] = qi.status ? omblen::Json(*qi.status) : omblen::Json();
  }
  return out;
}

}  // namespace velder::datasource::aqueue
