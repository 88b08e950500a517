#include "omblen/mutex.hpp"

#include <cmath>
#include <fstream>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace omblen::detail {

namespace {

// Processors the cgroup's CPU quota grants (rounded up), or 0 when it sets
// none: cgroup v2's cpu.max ("max 100000" or "150000 100000"), else v1's
// cfs quota and period.
unsigned cgroup_cpus() {
  double quota = -1, period = 0;
  if (std::ifstream v2("/sys/fs/cgroup/cpu.max"); v2) {
    std::string q;
    if (v2 >> q >> period && q != "max") quota = std::stod(q);
  } else {
    std::ifstream q1("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p1("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    if (!(q1 >> quota && p1 >> period)) quota = -1;
  }
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>(std::ceil(quota / period));
}

unsigned affinity_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

}  // namespace

bool spinning_pays() noexcept {
  static const bool pays = [] {
    try {
      unsigned cpus = affinity_cpus();
      if (const unsigned quota = cgroup_cpus(); quota > 0 && quota < cpus) cpus = quota;
      return cpus > 1;
    } catch (...) {
      return false;
    }
  }();
  return pays;
}

}  // namespace omblen::detail
