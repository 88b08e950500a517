#include "omblen/web/server_handler_pool.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace omblen::web::detail {

// The queues and sleepers exist before the first thread starts and stay until
// the pool goes, so submit() and the threads read the vectors without a lock.
void HandlerPool::start(unsigned threads, unsigned queues) {
  const unsigned n = std::max(1u, threads);
  for (unsigned q = 0; q < std::max(1u, queues); ++q) queues_.push_back(std::make_unique<Queue>());
  for (unsigned i = 0; i < n; ++i) sleepers_.push_back(std::make_unique<Sleeper>());
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this, i] { work(i); });
}

void HandlerPool::submit(std::function<void()> task, std::size_t queue) {
  const std::size_t q = queue % queues_.size();
  {
    Queue& into = *queues_[q];
    omblen::MutexLock g(into.mutex);
    into.tasks.push_back(std::move(task));
    into.size.fetch_add(1);
  }
  wake_one(q);
}

void HandlerPool::wake_one(std::size_t queue) {
  const std::size_t n = sleepers_.size();
  // Queue q's first home thread is q % n; the others follow it.
  for (std::size_t k = 0; k < n; ++k) {
    Sleeper& s = *sleepers_[(queue + k) % n];
    if (s.parked.load() && s.parked.exchange(false)) {
      s.wake.release();
      return;
    }
  }
}

bool HandlerPool::take_from(Queue& q, std::function<void()>& task) {
  if (q.size.load(std::memory_order_relaxed) == 0) return false;
  omblen::MutexLock g(q.mutex);
  if (q.tasks.empty() || stopping_.load()) return false;
  task = std::move(q.tasks.front());
  q.tasks.pop_front();
  q.size.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

bool HandlerPool::is_home(std::size_t self, std::size_t queue) const {
  const std::size_t nq = queues_.size(), nt = sleepers_.size();
  return nt >= nq ? queue == self % nq : queue % nt == self;
}

// A thread's home queues are those whose number is its own modulo the number
// of threads, or, with more threads than queues, the one of its number modulo
// the queues. It takes from them in turn; after a task of its own it looks at
// the others first once (in turn as well, from after the last one it took
// from), so that a flooded home queue, or another queue's home thread held up
// by a long handler, leaves no task behind.
bool HandlerPool::take(std::size_t self, Turns& turns, std::function<void()>& task) {
  const std::size_t nq = queues_.size(), nt = sleepers_.size();
  const auto take_home = [&] {
    if (nt >= nq) return take_from(*queues_[self % nq], task);
    const std::size_t homes = (nq - self + nt - 1) / nt;  // queues self, self + nt, ...
    for (std::size_t k = 0; k < homes; ++k) {
      if (take_from(*queues_[self + ((turns.home + k) % homes) * nt], task)) {
        turns.home = (turns.home + k + 1) % homes;
        return true;
      }
    }
    return false;
  };
  const auto take_other = [&] {
    for (std::size_t k = 0; k < nq; ++k) {
      const std::size_t q = (turns.other + k) % nq;
      if (!is_home(self, q) && take_from(*queues_[q], task)) {
        turns.other = (q + 1) % nq;
        return true;
      }
    }
    return false;
  };
  if (turns.others_first) {
    turns.others_first = false;
    if (take_other()) return true;
  }
  if (take_home()) {
    turns.others_first = true;
    return true;
  }
  return take_other();
}

bool HandlerPool::anything_queued() const {
  for (const auto& q : queues_)
    if (q->size.load() != 0) return true;
  return false;
}

namespace {
constexpr std::chrono::milliseconds PARK_BOUND{100};
}  // namespace

// parked is set before the queues are looked at again, and a submit counts
// its task before it looks for a sleeper (both sequentially consistent): a
// task that arrives meanwhile is either seen here or wakes this thread.
void HandlerPool::park(std::size_t self) {
  Sleeper& s = *sleepers_[self];
  s.parked.store(true);
  if (anything_queued() || stopping_.load()) {
    if (s.parked.exchange(false)) return;
    // A submit or stop() has turned it false already, and releases the
    // semaphore.
  }
  // Bounded: the C++ library's semaphore of some platforms (GCC 12's
  // atomic waits outside Linux) can miss a release, and a task must never
  // wait for the next submit because of that. After the bound the thread
  // looks at the queues again; a release that comes late stays for its next
  // park, which then returns at once and looks again too.
  if (!s.wake.try_acquire_for(PARK_BOUND)) s.parked.store(false);
}

void HandlerPool::stop() {
  stopping_.store(true);
  std::vector<std::function<void()>> dropped;
  for (auto& q : queues_) {
    omblen::MutexLock g(q->mutex);
    for (auto& t : q->tasks) dropped.push_back(std::move(t));
    q->tasks.clear();
    q->size.store(0);
  }
  for (auto& s : sleepers_)
    if (s->parked.exchange(false)) s->wake.release();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

HandlerPool::~HandlerPool() {
  if (!threads_.empty()) stop();
}

void HandlerPool::work(std::size_t self) {
  Turns turns{.other = self + 1};
  while (!stopping_.load()) {
    std::function<void()> task;
    if (take(self, turns, task))
      task();
    else
      park(self);
  }
}

}  // namespace omblen::web::detail
