// The peak resident memory that a piece of work adds, measured in a child
// process so that nothing the test process holds or frees counts.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

namespace tarvo_test {

// VmHWM or VmRSS of this process in KiB, -1 when /proc does not tell.
inline std::int64_t proc_status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

// Runs `work` in a child process and returns how far its peak resident set
// rose above the resident set it started with, in KiB; -1 when the child
// failed (it exits 1 on an exception from `work`), and always on Windows,
// where no child shares the test's memory (peak_memory_posix.cpp,
// peak_memory_windows.cpp). Call it from a test process that runs no other
// threads.
std::int64_t peak_rss_growth_kib(const std::function<void()>& work);

}  // namespace tarvo_test
