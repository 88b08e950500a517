// The peak resident memory that a piece of work adds, measured in a child
// process so that nothing the test process holds or frees counts.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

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

// Runs `work` in a forked child and returns how far its peak resident set
// rose above the resident set it started with, in KiB; -1 when the child
// failed (it exits 1 on an exception from `work`). Call it from a test
// process that runs no other threads.
inline std::int64_t peak_rss_growth_kib(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(fds[0]);
    // Start the peak afresh at the current resident set where the kernel lets us.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::int64_t before = proc_status_kib("VmRSS");
    int code = 0;
    std::int64_t growth = -1;
    try {
      work();
      growth = proc_status_kib("VmHWM") - before;
    } catch (...) {
      code = 1;
    }
    const ssize_t ignored = ::write(fds[1], &growth, sizeof growth);
    (void)ignored;
    ::_exit(code);
  }
  ::close(fds[1]);
  std::int64_t growth = -1;
  if (::read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? growth : -1;
}

}  // namespace tarvo_test
