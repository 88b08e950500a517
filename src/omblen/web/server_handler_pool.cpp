#include "omblen/web/server_handler_pool.hpp"

#include <algorithm>
#include <utility>

namespace omblen::web::detail {

void HandlerPool::start(unsigned threads) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { work(); });
}

void HandlerPool::submit(std::function<void()> task) {
  {
    omblen::MutexLock g(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void HandlerPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    omblen::MutexLock g(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

HandlerPool::~HandlerPool() {
  if (!threads_.empty()) stop();
}

void HandlerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      omblen::MutexLock g(mutex_);
      ready_.wait(g, [this]() REQUIRES(mutex_) { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace omblen::web::detail
