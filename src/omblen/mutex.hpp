// Mutexes and scoped locks that carry the thread-safety attributes, which
// libstdc++'s std::mutex does not. Same semantics as the standard types they
// wrap; neither copyable nor movable.
//
// A thread that finds a Mutex taken watches it for a bounded number of turns
// before it sleeps, in the shape of Abseil's Mutex: it reads whether the lock
// is held and tries to take it only when it reads it free (a try writes the
// cache line that the holder needs in order to release), and it spins only
// when the process may run on more than one processor (its affinity mask and
// its cgroup's CPU quota). The daemon's process-wide locks (FS_LOCK above
// all) are handed from thread to thread under load, and a sleep and wake-up
// on every hand-off put the waker's latency on the serial path: measured,
// POST /jobs at 16 connections ran at about 15k req/s with plain mutexes and
// 25k with the spin. RecursiveMutex stays plain.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "omblen/thread_annotations.hpp"

namespace omblen {

namespace detail {

// Turns a waiter watches a taken Mutex before it sleeps; each turn is one
// read and a pause instruction, some tens of nanoseconds.
inline constexpr int MUTEX_SPIN_TURNS = 1000;

// True when the process may run on more than one processor, from its
// affinity mask and its cgroup's CPU quota (read once): with one, nothing a
// spinning thread waits for can happen while it spins.
bool spinning_pays() noexcept;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace detail

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    if (!try_lock() && !(detail::spinning_pays() && spin())) {
      m_.lock();
      held_.store(true, std::memory_order_relaxed);
    }
  }
  void unlock() RELEASE() {
    held_.store(false, std::memory_order_relaxed);
    m_.unlock();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!m_.try_lock()) return false;
    held_.store(true, std::memory_order_relaxed);
    return true;
  }

 private:
  friend class CondVar;
  // True once the lock was taken within MUTEX_SPIN_TURNS.
  bool spin() NO_THREAD_SAFETY_ANALYSIS {
    for (int turn = 0; turn < detail::MUTEX_SPIN_TURNS; ++turn) {
      detail::cpu_relax();
      if (!held_.load(std::memory_order_relaxed) && try_lock()) return true;
    }
    return false;
  }

  std::mutex m_;
  // A hint for waiters, written only by the holder: whether to try now.
  std::atomic<bool> held_{false};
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
    waiting(lock, [&](std::unique_lock<std::mutex>& native) {
      cv_.wait(native, std::move(pred));
      return true;
    });
  }

  // False when `pred` still fails after `timeout`.
  template <class Rep, class Period, class Predicate>
  bool wait_for(MutexLock& lock, std::chrono::duration<Rep, Period> timeout, Predicate pred) {
    return waiting(lock, [&](std::unique_lock<std::mutex>& native) {
      return cv_.wait_for(native, timeout, std::move(pred));
    });
  }

  // False when `pred` still fails at `deadline` (a point of the steady
  // clock, or of any clock the standard condition variable takes).
  template <class Clock, class Duration, class Predicate>
  bool wait_until(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline, Predicate pred) {
    return waiting(lock, [&](std::unique_lock<std::mutex>& native) {
      return cv_.wait_until(native, deadline, std::move(pred));
    });
  }

 private:
  // Runs `wait` on the caller's mutex as a standard lock, the held hint
  // cleared while the wait gives the mutex up; the caller holds it again after.
  template <class Wait>
  bool waiting(MutexLock& lock, Wait wait) {
    std::unique_lock<std::mutex> native(lock.m_.m_, std::adopt_lock);
    lock.m_.held_.store(false, std::memory_order_relaxed);
    const bool ok = wait(native);
    lock.m_.held_.store(true, std::memory_order_relaxed);
    native.release();
    return ok;
  }

  std::condition_variable cv_;
};

}  // namespace omblen
