#include "omblen/web/metrics_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace omblen::web::detail::process {

namespace {

// A small file of /proc read whole; nullopt when it cannot be read.
std::optional<std::string> read_proc(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The fields of /proc/self/stat after the command name, which may itself hold
// blanks and parentheses: the first is the state (field 3 of proc(5)).
std::vector<std::string> stat_fields() {
  std::vector<std::string> out;
  std::optional<std::string> text = read_proc("/proc/self/stat");
  if (!text) return out;
  std::size_t close = text->rfind(')');
  if (close == std::string::npos) return out;
  std::size_t i = close + 1;
  while (i < text->size()) {
    while (i < text->size() && (*text)[i] == ' ') ++i;
    std::size_t j = text->find_first_of(" \n", i);
    if (j == std::string::npos) j = text->size();
    if (j > i) out.push_back(text->substr(i, j - i));
    i = j + 1;
  }
  return out;
}

constexpr std::size_t STARTTIME = 22 - 3;

double nan() { return std::nan(""); }

}  // namespace

double cpu_seconds() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return nan();
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double resident_bytes() {
  std::optional<std::string> text = read_proc("/proc/self/statm");
  if (!text) return nan();
  std::size_t blank = text->find(' ');
  if (blank == std::string::npos) return nan();
  const long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<double>(std::strtoull(text->c_str() + blank + 1, nullptr, 10)) *
         static_cast<double>(page);
}

double open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return nan();
  long n = 0;
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  // The listing saw the descriptor it was read through.
  return static_cast<double>(std::max(0L, n - 1));
}

double max_fds() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return nan();
  return rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                      : static_cast<double>(rl.rlim_cur);
}

// The boot time comes from the clocks rather than /proc/stat, which a
// service's sandbox may hide (systemd's ProcSubset=pid): the start time in
// /proc/self/stat counts from boot, as CLOCK_BOOTTIME does.
std::optional<double> start_time_seconds() {
  std::vector<std::string> f = stat_fields();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  timespec real{}, since_boot{};
  if (f.size() <= STARTTIME || ticks <= 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0)
    return std::nullopt;
  const auto seconds = [](const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; };
  const double boot = seconds(real) - seconds(since_boot);
  return boot +
         static_cast<double>(std::strtoull(f[STARTTIME].c_str(), nullptr, 10)) / static_cast<double>(ticks);
}

}  // namespace omblen::web::detail::process
