// Mutexes and scoped locks that carry the thread-safety attributes, which
// libstdc++'s std::mutex does not. Same semantics as the standard types they
// wrap; neither copyable nor movable.
#pragma once

#include <condition_variable>
#include <mutex>

#include "omblen/thread_annotations.hpp"

namespace omblen {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

// Re-entrant: the thread that holds it may take it again.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

// Holds `M` for its scope, as std::lock_guard does.
template <class M>
class SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~BasicLock() RELEASE() { m_.unlock(); }
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

 private:
  friend class CondVar;
  M& m_;
};

using MutexLock = BasicLock<Mutex>;
using RecursiveLock = BasicLock<RecursiveMutex>;

// A condition variable over omblen::Mutex; the waits take the caller's lock,
// give the mutex up while blocked and hold it again when they return.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  template <class Predicate>
  void wait(MutexLock& lock, Predicate pred) {
    std::unique_lock<std::mutex> native(lock.m_.m_, std::adopt_lock);
    cv_.wait(native, std::move(pred));
    native.release();
  }

  // False when `pred` still fails after `timeout`.
  template <class Duration, class Predicate>
  bool wait_for(MutexLock& lock, Duration timeout, Predicate pred) {
    std::unique_lock<std::mutex> native(lock.m_.m_, std::adopt_lock);
    const bool ok = cv_.wait_for(native, timeout, std::move(pred));
    native.release();
    return ok;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace omblen
