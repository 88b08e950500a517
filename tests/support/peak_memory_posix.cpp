/*
 * Forks a child that runs the work and sends its memory growth back through a pipe as one raw
 * 64-bit integer. The parent reads that value, reaps the child and trusts the number only after
 * exit status 0.
 */
#include "support/peak_memory.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace tarvo_test {

std::int64_t peak_rss_growth_kib(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(fds[0]);
    // Start the peak afresh at the current resident set where the kernel lets us.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // Taken after the fork, so inherited pages are in the baseline: 40,000 KiB here and a peak of
    // 52,000 give 12,000.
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
  // The parent has closed its write end, so a child that dies early causes end of file, a short
  // read and -1, not a hang.
  std::int64_t growth = -1;
  if (::read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? growth : -1;
}

}  // namespace tarvo_test
