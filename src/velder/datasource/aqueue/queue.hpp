// The work queue contract. Every backend answers it; the text form is
// Queue({type word})/{name}.
//
// Promises: single delivery (get_next_item never hands one item to two callers
// while it is being processed) and the visibility timeout (a taken item is never
// deleted by the queue itself; unless its consumer deletes it in time, it
// becomes available again).
//
// Errors: omblen::ValueError for a bad argument or an unknown guid,
// velder::QueueFailure when the backend cannot save or retrieve data. Each
// backend states its own thread-safety.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/time.hpp"
#include "velder/utils/text_form.hpp"

namespace velder::datasource::aqueue {

// What a consumer receives: the guid the queue gave the item and the item.
struct QueueItem {
  std::string guid;
  omblen::Json item;
  // The relational queue's listing also gives each row's state and times;
  // absent everywhere else.
  std::optional<std::string> status = std::nullopt;
  std::optional<omblen::DateTime> created = std::nullopt;
  std::optional<omblen::DateTime> modified = std::nullopt;

  friend bool operator==(const QueueItem& a, const QueueItem& b) = default;
};

// The item as a JSON object: "guid" and "item", then "created" and
// "modified" (canonical timestamp texts) and "status" when the item has them.
omblen::Json to_json(const QueueItem& qi);

class Queue {
 public:
  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // The class's type word; absent on the contract itself.
  virtual std::optional<std::string> queue_type() const { return std::nullopt; }

  // The type word the queue reports: queue_type() when set and not empty, else
  // omblen::NotImplementedError. Backends may answer differently.
  virtual std::string get_type() const;

  const std::string& name() const { return base_name_; }
  omblen::Duration visibility_timeout() const { return visibility_timeout_; }

  // "Queue({type word})/{name}".
  std::string str() const;

  // The number of items available to be taken (those being processed are not
  // counted).
  virtual long get_count() = 0;

  // Takes the next available item, hiding it for the visibility timeout; nothing
  // when none is available. Never waits.
  virtual std::optional<QueueItem> get_next_item() = 0;

  // Takes the next available item as get_next_item does, waiting up to
  // `timeout` for one: an item queued or returned meanwhile is taken as soon
  // as it arrives; nothing once the timeout has passed. An item that becomes
  // available because its visibility timeout ran out is found within
  // WAIT_RECHECK. Errors as get_next_item's. The contract's own form takes
  // again every WAIT_POLL; backends that can be woken do better.
  virtual std::optional<QueueItem> wait_next_item(omblen::Duration timeout);

  // How long a waiting take goes without looking again (for items whose
  // visibility timeout ran out, and for a wake-up that was lost).
  static constexpr omblen::Duration WAIT_RECHECK = std::chrono::seconds(1);
  // The contract's own wait between takes.
  static constexpr omblen::Duration WAIT_POLL = std::chrono::milliseconds(50);

  // Takes the next item (or nothing) and hands it to `body`. When `body` returns
  // normally and an item was taken, the item is deleted; when it throws, nothing
  // is deleted, the exception propagates and the item comes back once its
  // visibility timeout has passed. For worker services; the daemon never takes items.
  void next_item(const std::function<void(const std::optional<QueueItem>&)>& body);

  // The items waiting to be taken (backends state what else they list).
  virtual std::vector<QueueItem> get_all_items() = 0;

  // Removes an item for good, waiting or taken. omblen::ValueError when the queue
  // holds no such guid.
  virtual void delete_item(const std::string& guid) = 0;

  // Adds an item (a JSON object) and returns the new item's guid. An item that
  // is not an object throws omblen::ValueError before anything is stored.
  virtual std::string queue_item(const omblen::Json& item) = 0;

  // Makes a taken item available again at once.
  virtual void reset_visibility_timeout(const std::string& guid) = 0;

  // Keeps a taken item hidden for a full visibility timeout from now: a job
  // that runs longer than the timeout calls it in time, as often as needed.
  // QueueFailure when the item is not being processed, or when its timeout
  // has already run out (it may have been delivered again meanwhile).
  virtual void extend_visibility_timeout(const std::string& guid) = 0;

  // Removes the queue and everything in it.
  virtual void destroy() = 0;

 protected:
  Queue(std::string base_name, omblen::Duration visibility_timeout)
      : base_name_(std::move(base_name)), visibility_timeout_(visibility_timeout) {}

 private:
  std::string base_name_;
  omblen::Duration visibility_timeout_;
};

// is_queue: the argument itself when it is a queue of any backend, else
// omblen::ValueError showing the argument's text form. Accepts a
// reference or pointer to any object (a null pointer reads "None"; a JSON value
// reads as its compact text; an object with str() uses it; anything else shows
// its type name), so that a check over loosely typed collaborators (a pointer to
// some base class) needs no cast at the call site.
namespace detail {

template <class T>
std::string text_form(const T& value) {
  return utils::text_form(value, [](const omblen::Json& j) { return omblen::compact_json_str(j); });
}

}  // namespace detail

inline Queue& is_queue(Queue& queue) { return queue; }
inline const Queue& is_queue(const Queue& queue) { return queue; }

template <class T>
requires(!std::is_base_of_v<Queue, T>) Queue& is_queue(T& value) {
  if constexpr (std::is_polymorphic_v<T>) {
    if (auto* q = dynamic_cast<Queue*>(&value)) return *q;
  }
  throw omblen::ValueError(fmt::format("Not a queue: {}", detail::text_form(value)));
}

template <class T>
requires(!std::is_base_of_v<Queue, T>) const Queue& is_queue(const T& value) {
  if constexpr (std::is_polymorphic_v<T>) {
    if (auto* q = dynamic_cast<const Queue*>(&value)) return *q;
  }
  throw omblen::ValueError(fmt::format("Not a queue: {}", detail::text_form(value)));
}

template <class T>
Queue* is_queue(T* value) {
  if (value == nullptr) throw omblen::ValueError("Not a queue: None");
  return &is_queue(*value);
}

template <class T>
const Queue* is_queue(const T* value) {
  if (value == nullptr) throw omblen::ValueError("Not a queue: None");
  return &is_queue(*value);
}

}  // namespace velder::datasource::aqueue
