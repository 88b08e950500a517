/*
 * Answers the measured figures with one Win32 query each on the current process and keeps no state
 * between calls. A query that fails gives NaN, or nullopt for the start time, while the handle
 * limit is a constant.
 */
#include "omblen/win32.hpp"
// after the Windows headers
#include <psapi.h>

#include <cmath>
#include <cstdint>
#include <optional>

#include "omblen/web/metrics_process.hpp"

namespace omblen::web::detail::process {

namespace {
double nan() { return std::nan(""); }

// A FILETIME in 100 ns steps.
std::uint64_t ticks(const FILETIME& t) {
  // The high half is widened first, because shifting a 32-bit value by 32 is undefined; high 1 and
  // low 5 give 4294967301.
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
}  // namespace

double cpu_seconds() {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return nan();
  // 15,000,000 kernel steps plus 5,000,000 user steps read as 2.0 seconds.
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

double resident_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return nan();
  return static_cast<double>(counters.WorkingSetSize);
}

double open_fds() {
  DWORD handles = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &handles)) return nan();
  return static_cast<double>(handles);
}

// A process may hold some 16 million handles (the kernel's per-process bound).
double max_fds() { return static_cast<double>(1u << 24); }

std::optional<double> start_time_seconds() {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
  // 100 ns steps since 1601.
  constexpr std::uint64_t kEpoch = 116444736000000000;
  // Subtracting as integers keeps the difference exact; only the smaller result is rounded to a
  // double.
  return static_cast<double>(ticks(created) - kEpoch) / 1e7;
}

}  // namespace omblen::web::detail::process
