// Internal to omblen_web (not installed): the threads that run request
// handlers apart from the event loops, and the bounded shares of slow routes.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include "omblen/mutex.hpp"

namespace omblen::web::detail {

// The threads that run request handlers, so that a handler that blocks (a
// child process, a slow disk) holds up no event loop. Each connection has at
// most one request here at a time. Thread-safe; start() and stop() are the
// owner's, once each.
//
// Tasks wait in one queue per event loop, each with its own lock, so loops
// that hand work over at once never meet on one lock or one wake-up. Every
// queue has a home thread (or several, when there are more threads than
// queues) that takes from its home queues first; a thread takes from the
// others when its own are empty, and once after each task of its own, so no
// task waits while a thread is idle, and a loop that floods its queue delays
// another's task by a few tasks of any thread that runs, not by the flood. A thread with nothing
// to do sleeps on a semaphore of its own, and a submit wakes one sleeping
// thread, a home thread of its queue first.
class HandlerPool {
 public:
  HandlerPool() = default;
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool();

  // At least one thread and one queue. Throws std::system_error when the
  // system gives no thread (those already started keep running until
  // stop()).
  void start(unsigned threads, unsigned queues = 1);
  // Queues `task` on queue `queue` (taken modulo the number of queues): the
  // submitting loop's own. Only once start() has returned.
  void submit(std::function<void()> task, std::size_t queue = 0);
  // Lets the handlers that run finish; those still waiting are dropped.
  void stop();

 private:
  struct alignas(64) Queue {
    omblen::Mutex mutex;
    std::deque<std::function<void()>> tasks GUARDED_BY(mutex);
    // tasks.size(), read without the lock to pass over empty queues and to
    // see, before sleeping, whether anything arrived.
    std::atomic<std::size_t> size{0};
  };
  struct alignas(64) Sleeper {
    // True while the thread sleeps or is about to; whoever turns it false
    // owes the thread one release of `wake`.
    std::atomic<bool> parked{false};
    std::binary_semaphore wake{0};
  };

  void work(std::size_t self);
  // A thread's places in its rounds of the queues.
  struct Turns {
    std::size_t home = 0;   // among its home queues
    std::size_t other = 0;  // among all queues
    bool others_first = false;
  };
  bool is_home(std::size_t self, std::size_t queue) const;
  bool take(std::size_t self, Turns& turns, std::function<void()>& task);
  bool take_from(Queue& q, std::function<void()>& task);
  bool anything_queued() const;
  void park(std::size_t self);
  void wake_one(std::size_t queue);

  std::vector<std::unique_ptr<Queue>> queues_;
  std::vector<std::unique_ptr<Sleeper>> sleepers_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
};

// The threads of one Router::Runs::slow route, and how many of its requests
// it holds (running or waiting for one of them): a bound, so that callers
// who pile up on a resource that hangs are told to come back instead of
// waiting without end.
struct SlowShare {
  HandlerPool pool;
  std::size_t bound = 0;
  std::atomic<std::size_t> held{0};

  // True when the request is taken; the caller then gives it back
  // (held.fetch_sub) once its handler has run.
  bool admit() {
    if (held.fetch_add(1, std::memory_order_relaxed) < bound) return true;
    held.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
};

}  // namespace omblen::web::detail
