// Mutexes and scoped locks that carry the thread-safety attributes, which
// libstdc++'s std::mutex does not. Same semantics as the standard types they
// wrap; neither copyable nor movable. A thread that finds one taken spins for
// a moment before it sleeps (see spin_until).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

#include "omblen/thread_annotations.hpp"

namespace omblen {

namespace detail {

inline void cpu_relax() noexcept {
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
  _mm_pause();
#elif defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long a thread that waits for a lock, or for work, looks again before it
// sleeps. The locks here are held for tens of microseconds (a rename, a log
// line written), and work comes as often; putting a thread to sleep and waking
// it costs as much or more, most of all on virtual machines, where waking an
// idle processor goes through the host. With one processor nothing that we
// wait for can happen while we spin, so we never do there.
inline constexpr std::chrono::microseconds SPIN_BEFORE_SLEEP{50};

// True once `done()` held within SPIN_BEFORE_SLEEP; it is called now and then,
// not at every turn, since a try at a lock writes the cache line that its
// holder needs in order to release it.
template <class Done>
bool spin_until(Done done) {
  static const bool worth_it = std::thread::hardware_concurrency() > 1;
  if (!worth_it) return false;
  const auto deadline = std::chrono::steady_clock::now() + SPIN_BEFORE_SLEEP;
  do {
    for (int i = 0; i < 16; ++i) cpu_relax();
    if (done()) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Takes `m` (a standard mutex type): at once if it is free, else spinning
// first, and blocking only when the spin found it still taken.
template <class M>
void lock_spinning(M& m) {
  if (!m.try_lock() && !spin_until([&m] { return m.try_lock(); })) m.lock();
}

}  // namespace detail

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { detail::lock_spinning(m_); }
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

  void lock() ACQUIRE() { detail::lock_spinning(m_); }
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
