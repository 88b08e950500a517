#include "velder/datasource/aqueue/in_memory_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "omblen/assert.hpp"
#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/uuid.hpp"
#include "omblen/validator/validator.hpp"
#include "omblen/validator/validators.hpp"
#include "omblen/validator/value.hpp"
#include "velder/errors.hpp"

namespace velder::datasource::aqueue {

namespace {

omblen::log::Logger& logger() {
  static omblen::log::Logger& l = omblen::log::get_logger("velder.datasource.aqueue.in_memory_queue");
  return l;
}

// Guid to (expiry, item), in the order the items were taken.
class ProcessingTable {
 public:
  struct Entry {
    std::string guid;
    omblen::DateTime expiry;
    QueueItem item;
  };

  bool contains(const std::string& guid) const { return index_.count(guid) != 0; }

  // The guid must not be in the table yet, since emplace would keep the old index entry and leave
  // the new list entry without one. If indexing throws, the list entry is removed again so that
  // both containers hold the same guids.
  void add(omblen::DateTime expiry, QueueItem item) {
    std::string guid = item.guid;
    order_.push_back(Entry{guid, expiry, std::move(item)});
    try {
      index_.emplace(std::move(guid), std::prev(order_.end()));
    } catch (...) {
      order_.pop_back();
      throw;
    }
  }

  // Removes the guid's entry and hands back its item; nothing when absent.
  std::optional<QueueItem> take(const std::string& guid) {
    auto it = index_.find(guid);
    if (it == index_.end()) return std::nullopt;
    QueueItem item = std::move(it->second->item);
    order_.erase(it->second);
    index_.erase(it);
    return item;
  }

  // Sets the expiry of a held guid; false when the guid is not held. The order
  // stays that of taking.
  bool set_expiry(const std::string& guid, omblen::DateTime expiry) {
    auto it = index_.find(guid);
    if (it == index_.end()) return false;
    it->second->expiry = expiry;
    return true;
  }

  // Guids and expiry times only, in the order taken.
  std::vector<std::pair<std::string, omblen::DateTime>> snapshot() const {
    std::vector<std::pair<std::string, omblen::DateTime>> out;
    out.reserve(order_.size());
    for (const Entry& e : order_) out.emplace_back(e.guid, e.expiry);
    return out;
  }

 private:
  // A list keeps its iterators valid while other entries come and go, so index_ can store them and
  // take() needs no search.
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The process-wide state of all in-memory queues, keyed by queue name. Guarded
// by Q_LOCK.
struct Tables {
  // Waiting items, first in first out.
  std::unordered_map<std::string, std::deque<QueueItem>> QUEUES;
  // Guids accepted and not yet deleted.
  std::unordered_map<std::string, std::unordered_set<std::string>> QUEUED_ITEMS;
  // Items taken and not yet deleted or returned.
  std::unordered_map<std::string, ProcessingTable> PROCESSING_ITEMS;
  // Deletion marks of items deleted while they were still waiting.
  std::unordered_map<std::string, std::unordered_multiset<std::string>> DELETED;
  // Counts the items queued or returned and the queues destroyed, for
  // waiting takes.
  std::uint64_t CHANGES = 0;
};

Tables& tables() REQUIRES(Q_LOCK) {
  static Tables t;
  return t;
}

// Signalled with CHANGES; waited on under Q_LOCK.
omblen::CondVar& changed() {
  static omblen::CondVar cv;
  return cv;
}

// A change that a waiting take may be waiting for; the caller holds Q_LOCK.
void signal_change(Tables& t) {
  ++t.CHANGES;
  changed().notify_all();
}

// Call only from a catch handler: throw_with_nested attaches the exception being handled as the
// cause.
[[noreturn]] void throw_out_of_memory(const std::bad_alloc& e) {
  std::throw_with_nested(QueueFailure(e.what()));
}

}  // namespace

InMemoryQueue::InMemoryQueue(std::string base_name, omblen::Duration visibility_timeout, omblen::Clock clock)
    : Queue(std::move(base_name), visibility_timeout), clock_(omblen::clock_or_utcnow(std::move(clock))) {
  // The tables are plain maps: creating a name's state must not race with other
  // queues' operations.
  omblen::MutexLock lock(Q_LOCK);
  Tables& t = tables();
  // An entry in PROCESSING_ITEMS, even an empty one, means the name already has state; a second
  // instance then attaches to it and keeps its items.
  if (t.PROCESSING_ITEMS.count(name()) != 0) return;
  t.QUEUES[name()];
  t.PROCESSING_ITEMS[name()];
  t.DELETED[name()];
  t.QUEUED_ITEMS[name()];
}

void InMemoryQueue::process_visibility_timeouts() {
  Tables& t = tables();
  auto processing = t.PROCESSING_ITEMS.find(name());
  if (processing == t.PROCESSING_ITEMS.end())
    throw QueueFailure(fmt::format("Queue {} not accessible", name()));
  const omblen::DateTime now = clock_();
  // Walks a copy because each reset erases from the table. The comparison is strict: with a 30 s
  // timeout, an item taken at 12:00:00 stays taken at 12:00:30 and returns at the first sweep
  // after that. Expired items go back in the order they were taken.
  for (const auto& [guid, expiry] : processing->second.snapshot())
    if (now > expiry) reset_visibility_timeout_base(guid);
}

void InMemoryQueue::reset_visibility_timeout_base(const std::string& guid) {
  Tables& t = tables();
  auto processing = t.PROCESSING_ITEMS.find(name());
  auto waiting = t.QUEUES.find(name());
  if (processing != t.PROCESSING_ITEMS.end() && waiting != t.QUEUES.end() &&
      processing->second.contains(guid)) {
    std::deque<QueueItem>& list = waiting->second;
    std::optional<QueueItem> item = processing->second.take(guid);
    OMBLEN_ASSERT(item);
    list.push_back(std::move(*item));
    signal_change(t);
    return;
  }
  try {
    throw omblen::LookupError("'" + guid + "'");
  } catch (const omblen::LookupError& e) {
    logger().exception("Failed to find guid {} in queue to reset visibility", guid);
    std::throw_with_nested(
        QueueFailure(fmt::format("Failed to reset visibility for {} ({})", guid, e.message())));
  }
}

long InMemoryQueue::get_count() {
  omblen::MutexLock lock(Q_LOCK);
  process_visibility_timeouts();
  Tables& t = tables();
  // Marked items still sit in the deque, one mark each: 5 entries with 2 marks count as 3.
  return static_cast<long>(t.QUEUES.at(name()).size()) - static_cast<long>(t.DELETED.at(name()).size());
}

std::optional<QueueItem> InMemoryQueue::get_next_item() {
  omblen::MutexLock lock(Q_LOCK);
  process_visibility_timeouts();
  bool skipped = false;
  return take_locked(skipped);
}

std::optional<QueueItem> InMemoryQueue::take_locked(bool& skipped) {
  skipped = false;
  Tables& t = tables();
  auto waiting = t.QUEUES.find(name());
  if (waiting == t.QUEUES.end()) throw QueueFailure(fmt::format("Queue {} does not exist", name()));
  std::deque<QueueItem>& list = waiting->second;
  if (list.empty()) return std::nullopt;

  QueueItem head = std::move(list.front());
  list.pop_front();

  std::unordered_multiset<std::string>& marks = t.DELETED.at(name());
  if (marks.erase(head.guid) != 0) {
    skipped = true;
    return std::nullopt;
  }

  const omblen::DateTime expiry = clock_() + visibility_timeout();
  QueueItem result = head;
  try {
    t.PROCESSING_ITEMS.at(name()).add(expiry, std::move(head));
  } catch (const std::bad_alloc& e) {
    // Keep the item where it was rather than lose it.
    list.push_front(std::move(result));
    throw_out_of_memory(e);
  }
  return result;
}

std::optional<QueueItem> InMemoryQueue::wait_next_item(omblen::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  omblen::MutexLock lock(Q_LOCK);
  for (;;) {
    process_visibility_timeouts();
    bool skipped = false;
    if (auto item = take_locked(skipped)) return item;
    if (skipped) continue;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    // Woken by any queue's change; also after WAIT_RECHECK, since an item
    // whose timeout runs out signals nothing.
    const Tables& t = tables();
    const std::uint64_t seen = t.CHANGES;
    changed().wait_for(lock, std::min<std::chrono::steady_clock::duration>(left, WAIT_RECHECK),
                       [&] { return t.CHANGES != seen; });
  }
}

std::vector<QueueItem> InMemoryQueue::get_all_items() {
  omblen::MutexLock lock(Q_LOCK);
  process_visibility_timeouts();
  Tables& t = tables();
  auto waiting = t.QUEUES.find(name());
  if (waiting == t.QUEUES.end()) throw QueueFailure(fmt::format("Queue {} does not exist", name()));
  const std::unordered_multiset<std::string>& marks = t.DELETED.at(name());
  std::vector<QueueItem> items;
  for (const QueueItem& it : waiting->second)
    if (marks.count(it.guid) == 0) items.push_back(it);
  return items;
}

void InMemoryQueue::delete_item(const std::string& guid) {
  omblen::MutexLock lock(Q_LOCK);
  process_visibility_timeouts();
  Tables& t = tables();
  std::unordered_set<std::string>& accepted = t.QUEUED_ITEMS.at(name());
  auto seen = accepted.find(guid);
  if (seen == accepted.end())
    throw omblen::ValueError(fmt::format("Queue {} has never seen item guid {}", name(), guid));

  ProcessingTable& processing = t.PROCESSING_ITEMS.at(name());
  // The sweep above has already moved expired items back, so a consumer that deletes too late
  // finds its item waiting and marks it instead.
  if (processing.contains(guid)) {
    processing.take(guid);
  } else {
    try {
      t.DELETED.at(name()).insert(guid);
    } catch (const std::bad_alloc& e) {
      throw_out_of_memory(e);
    }
  }
  // Erased last, so a failed insert of the mark leaves the guid deletable. Afterwards a second
  // delete of it throws, so one item never gets two marks.
  accepted.erase(seen);
}

std::string InMemoryQueue::queue_item(const omblen::Json& item) {
  // Objects pass without copying them into the check, which throws for anything else.
  if (!item.is_object()) omblen::validator::check_argument(omblen::validator::is_mapping, item);
  omblen::MutexLock lock(Q_LOCK);
  process_visibility_timeouts();
  Tables& t = tables();
  std::deque<QueueItem>& list = t.QUEUES.at(name());
  std::unordered_set<std::string>& accepted = t.QUEUED_ITEMS.at(name());
  try {
    std::string guid = omblen::uuid1_hex();
    list.push_back(QueueItem{guid, item});
    try {
      accepted.insert(guid);
    } catch (...) {
      list.pop_back();
      throw;
    }
    signal_change(t);
    return guid;
  } catch (const std::bad_alloc& e) {
    throw_out_of_memory(e);
  }
}

void InMemoryQueue::reset_visibility_timeout(const std::string& guid) {
  omblen::MutexLock lock(Q_LOCK);
  reset_visibility_timeout_base(guid);
}

void InMemoryQueue::extend_visibility_timeout(const std::string& guid) {
  omblen::MutexLock lock(Q_LOCK);
  // An item whose expiry has passed goes back first and is not extended.
  process_visibility_timeouts();
  auto processing = tables().PROCESSING_ITEMS.find(name());
  if (processing == tables().PROCESSING_ITEMS.end() ||
      !processing->second.set_expiry(guid, clock_() + visibility_timeout()))
    throw QueueFailure(fmt::format("Failed to extend visibility for {} (not being processed)", guid));
}

void InMemoryQueue::destroy() {
  omblen::MutexLock lock(Q_LOCK);
  Tables& t = tables();
  if (t.PROCESSING_ITEMS.erase(name()) == 0)
    throw QueueFailure(fmt::format("Failed to destroy queue {}", name()));
  t.QUEUES.erase(name());
  t.DELETED.erase(name());
  t.QUEUED_ITEMS.erase(name());
  signal_change(t);
}

}  // namespace velder::datasource::aqueue
