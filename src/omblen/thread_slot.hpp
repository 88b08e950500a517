// A per-thread object that no thread-exit destructor touches. mingw-w64's
// C++ runtime (emulated TLS over winpthreads) frees a thread's thread_local
// storage before it runs the destructors of its thread_local objects, so an
// object with a destructor (a vector, a string) corrupts the heap when its
// thread ends. The objects live in a process-wide list instead, never
// destroyed: one per thread that used the slot.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace omblen {

template <class T>
T& thread_slot() {
  thread_local T* slot = nullptr;
  if (!slot) {
    static auto* const mutex = new std::mutex;
    static auto* const kept = new std::vector<std::unique_ptr<T>>;
    auto made = std::make_unique<T>();
    slot = made.get();
    std::lock_guard lock(*mutex);
    kept->push_back(std::move(made));
  }
  return *slot;
}

}  // namespace omblen
