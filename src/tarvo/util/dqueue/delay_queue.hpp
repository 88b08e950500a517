// The delay queue contract: job ids that are to come back only after a delay.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace tarvo::util::dqueue {

// Delays and monotonic clock readings, in seconds with fraction. Whole-second
// and microsecond durations convert implicitly.
using Seconds = std::chrono::duration<double>;

// A monotonic clock reading in seconds; replaceable so that delays can be
// tested without waiting for them.
using MonotonicClock = std::function<Seconds()>;

// The process's monotonic clock (std::chrono::steady_clock).
Seconds monotonic_now();

// One backend's producer of ready job ids. Asking for the next id is what tells
// the backend that the consumer has finished with the previous one; a backend
// that holds an id until then (a database row lock) commits on that call and
// gives the id back when the source is destroyed before it.
class ReadySource {
 public:
  virtual ~ReadySource() = default;
  // The next ready job id, or nullopt at the end. Backend errors pass through.
  virtual std::optional<std::string> next() = 0;
};

// The lazy sequence that `DelayQueue::ready` returns: pull ids with next() or
// iterate with a range-for. Once it has ended, or a step has thrown, it stays
// ended. It refers to the queue that made it, which must outlive it. Movable,
// not copyable; for the thread that made it.
class ReadySequence {
 public:
  explicit ReadySequence(std::unique_ptr<ReadySource> source) : source_(std::move(source)) {}
  ReadySequence(ReadySequence&&) noexcept = default;
  ReadySequence& operator=(ReadySequence&&) noexcept = default;
  ReadySequence(const ReadySequence&) = delete;
  ReadySequence& operator=(const ReadySequence&) = delete;

  // The next ready job id, or nullopt when the sequence has ended.
  std::optional<std::string> next();

  // An input iterator over the rest of the sequence; each increment asks for
  // the next id.
  class iterator {
   public:
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using reference = const std::string&;
    using iterator_concept = std::input_iterator_tag;

    iterator() = default;
    reference operator*() const { return *current_; }
    const std::string* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = seq_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.current_; }

   private:
    friend class ReadySequence;
    explicit iterator(ReadySequence* seq) : seq_(seq), current_(seq->next()) {}
    ReadySequence* seq_ = nullptr;
    std::optional<std::string> current_;
  };

  // Asks for the first id of what remains.
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::unique_ptr<ReadySource> source_;
};

// The contract. Implementations state their own thread-safety and errors.
class DelayQueue {
 public:
  virtual ~DelayQueue() = default;

  // Brings one persisted job into this instance. Does nothing here, for
  // backends that always read their persistent store.
  virtual void load_job(const std::string& job_id);

  // The job id is to be handed out only once `delay` has passed.
  virtual void enqueue(const std::string& job_id, Seconds delay) = 0;

  // The job ids whose delay has passed, one at a time.
  virtual ReadySequence ready() = 0;

  // Empties the queue; true when it is empty afterwards.
  virtual bool clear_queue() = 0;

  virtual bool is_empty() = 0;
};

}  // namespace tarvo::util::dqueue
