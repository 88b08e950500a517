/*
 * Decides from successive readings of process CPU time when a busy stretch has ended, and hands
 * the trimming itself to the platform layer.
 */
#include "omblen/web/memory_trim.hpp"

#include <time.h>

#include "omblen/web/server_platform.hpp"

namespace omblen::web {

bool TrimAfterBusy::tick(std::chrono::microseconds cpu_total) {
  const std::optional<std::chrono::microseconds> last = last_;
  last_ = cpu_total;
  if (!last) return false;
  const std::chrono::microseconds used = cpu_total - *last;
  // With busy 500 and quiet 50, uses of 600, 100 and 20 set the flag, leave it, then return true
  // once.
  if (used >= busy_) {
    was_busy_ = true;
    return false;
  }
  if (used <= quiet_ && was_busy_) {
    was_busy_ = false;
    return true;
  }
  return false;
}

std::chrono::microseconds process_cpu_time() noexcept {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000);
}

void trim_heap() noexcept { detail::platform::trim_memory(); }

}  // namespace omblen::web
