// Giving the heap's free memory back to the system once a busy period ends.
// The C library keeps what a long load freed in its arenas (one per thread
// that allocated), resident after the load; trimming releases the free pages
// of every arena, for a few milliseconds paid once a busy period, when the
// server has little else to do.
#pragma once

#include <chrono>
#include <optional>

namespace omblen::web {

// When to trim, from the process's CPU time read once a period: at the first
// quiet period after a busy one. Not thread-safe: one caller.
class TrimAfterBusy {
 public:
  // A period with at least `busy` CPU time marks the process busy; one with
  // at most `quiet` ends a busy stretch.
  TrimAfterBusy(std::chrono::microseconds busy, std::chrono::microseconds quiet)
      : busy_(busy), quiet_(quiet) {}
  // `cpu_total`: the process's CPU time so far. True when the heap is to be
  // trimmed now.
  bool tick(std::chrono::microseconds cpu_total);

 private:
  std::chrono::microseconds busy_, quiet_;
  std::optional<std::chrono::microseconds> last_;
  bool was_busy_ = false;
};

// The CPU time of the whole process (all threads, user and system).
std::chrono::microseconds process_cpu_time() noexcept;

// Returns the free memory of the heap to the system where the C library can.
void trim_heap() noexcept;

}  // namespace omblen::web
