// Internal to omblen_web (not installed): the threads that run request
// handlers apart from the event loops, and the bounded shares of slow routes.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "omblen/mutex.hpp"

namespace omblen::web::detail {

// The threads that run request handlers, so that a handler that blocks (a
// child process, a slow disk) holds up no event loop. Each connection has at
// most one request here at a time. Thread-safe; start() and stop() are the
// owner's, once each.
class HandlerPool {
 public:
  HandlerPool() = default;
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool();

  // At least one thread. Throws std::system_error when the system gives no
  // thread (those already started keep running until stop()).
  void start(unsigned threads);
  void submit(std::function<void()> task);
  // Lets the handlers that run finish; those still waiting are dropped.
  void stop();

 private:
  void work();

  omblen::Mutex mutex_;
  omblen::CondVar ready_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  std::vector<std::thread> threads_;
  bool stopping_ GUARDED_BY(mutex_) = false;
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
