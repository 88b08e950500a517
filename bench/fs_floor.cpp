// tarvo-fs-floor: the file-system work of one job intake done with raw system
// calls in a closed loop over T threads, as the floor that no HTTP service
// doing the same work can beat. One intake here is:
//   1. the record: a temporary file in the store directory, its bytes, (fsync),
//      fstat for the size check, close, rename to raw-{id}, (chown with
//      --chown), (fsync of the directory);
//   2. under the process-wide lock, the sweep: one listing of the queue
//      directory (getdents64 with a large buffer), fstatat of processing
//      entries only; or with --sweep notify what a sweep costs that keeps the
//      processing entries from inotify events: a stat of the directory and a
//      read of the pending events;
//   3. the entry: the same write to queued-{guid}-ext in the queue directory;
//      the rename happens under the lock (with the whole write there when
//      --write-under-lock is given).
// Durable writes (--durable) sync as the daemon does when durable_writes is on.
//
// --prefill N writes N waiting entries into the queue directory and exits, so
// that the daemon's queue and this one start at the same depth.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string dir;
  unsigned threads = 1;
  double duration = 3;
  double warmup = 0.5;
  bool durable = false;
  bool write_under_lock = false;
  bool touch_under_lock = true;
  std::string sweep = "listing";
  bool chown = false;
  std::size_t prefill = 0;
  std::size_t record_bytes = 200;
};

std::mutex FLOOR_LOCK;  // stands for the queue's process-wide lock

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Rng {
  std::mt19937_64 gen{std::random_device{}()};
  std::string hex(std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s(n, '0');
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 16 == 0) bits = gen();
      s[i] = digits[bits & 0xF];
      bits >>= 4;
    }
    return s;
  }
  std::string uuid4() {
    std::string h = hex(32);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" +
           h.substr(20, 12);
  }
};

void sync_dir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) fail("open " + dir);
  if (::fsync(dfd) != 0 && errno != EINVAL) fail("fsync " + dir);
  ::close(dfd);
}

// Steps before the rename: a new temporary file with the data, synced when
// durable, its size checked. Returns the temporary path.
std::string stage(const std::string& dir, const std::string& data, bool durable) {
  std::string tmp = dir + "/tmpXXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) fail("mkostemp in " + dir);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write " + tmp);
    }
    done += static_cast<std::size_t>(n);
  }
  if (durable && ::fsync(fd) != 0) fail("fsync " + tmp);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("fstat " + tmp);
  if (static_cast<std::size_t>(st.st_size) != data.size()) throw std::runtime_error("short write " + tmp);
  if (::close(fd) != 0) fail("close " + tmp);
  return tmp;
}

bool g_chown = false;

void publish(const std::string& tmp, const std::string& target, bool touch) {
  // The entry's time is its place in the queue: set when it becomes visible.
  if (touch && ::utimensat(AT_FDCWD, tmp.c_str(), nullptr, 0) != 0) fail("utimensat " + tmp);
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail("rename " + tmp);
  // The daemon gives every file the configured owner and group.
  if (g_chown && ::chown(target.c_str(), ::geteuid(), ::getegid()) != 0) fail("chown " + target);
}

// One pass over the directory in large reads, no allocation per entry; only
// processing entries are stat'ed. Returns the number of names seen.
std::size_t sweep_listing(const std::string& dir, std::vector<char>& buf) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) fail("open " + dir);
  std::size_t names = 0;
  for (;;) {
    long n = ::syscall(SYS_getdents64, dfd, buf.data(), buf.size());
    if (n < 0) fail("getdents64 " + dir);
    if (n == 0) break;
    for (long off = 0; off < n;) {
      const char* rec = buf.data() + off;
      unsigned short reclen;
      std::memcpy(&reclen, rec + 16, sizeof reclen);
      const char* name = rec + 19;
      ++names;
      if (std::strncmp(name, "processing-", 11) == 0) {
        struct stat st {};
        if (::fstatat(dfd, name, &st, 0) != 0 && errno != ENOENT) fail("fstatat");
      }
      off += reclen;
    }
  }
  ::close(dfd);
  return names;
}

// The sweep of a queue that follows its directory through inotify: nothing to
// list, only the events that came since the last sweep.
int g_notify_fd = -1;

void sweep_notify(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fail("stat " + dir);
  alignas(inotify_event) static char events[64 * 1024];
  while (::read(g_notify_fd, events, sizeof events) > 0) {
  }
}

struct Result {
  std::uint64_t ops = 0;
  std::vector<std::uint64_t> latencies_ns;
};

void worker(const Options& opt, const std::string& store, const std::string& queue, Clock::time_point from,
            Clock::time_point until, Result& out) {
  Rng rng;
  std::vector<char> buf(1 << 20);
  std::string record(opt.record_bytes, 'x');
  record.front() = '{';
  record.back() = '}';
  out.latencies_ns.reserve(1 << 16);
  for (;;) {
    const Clock::time_point t0 = Clock::now();
    if (t0 >= until) break;
    const std::string id = rng.uuid4();
    // The record (no lock).
    const std::string rtmp = stage(store, record, opt.durable);
    publish(rtmp, store + "/raw-" + id, false);
    if (opt.durable) sync_dir(store);
    // The sweep.
    {
      std::lock_guard<std::mutex> g(FLOOR_LOCK);
      if (g_notify_fd >= 0)
        sweep_notify(queue);
      else
        sweep_listing(queue, buf);
    }
    // The entry.
    const std::string entry = queue + "/queued-" + rng.hex(32) + "-ext";
    const std::string content = "{\"job_id\":\"" + id + "\"}";
    if (opt.write_under_lock) {
      std::lock_guard<std::mutex> g(FLOOR_LOCK);
      publish(stage(queue, content, opt.durable), entry, false);
      if (opt.durable) sync_dir(queue);
    } else {
      const std::string qtmp = stage(queue, content, opt.durable);
      {
        std::lock_guard<std::mutex> g(FLOOR_LOCK);
        publish(qtmp, entry, opt.touch_under_lock);
      }
      if (opt.durable) sync_dir(queue);
    }
    const Clock::time_point t1 = Clock::now();
    if (t0 >= from) {
      ++out.ops;
      out.latencies_ns.push_back(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    }
  }
}

double percentile_us(const std::vector<std::uint64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) fail("mkdir " + path);
}

int prefill(const Options& opt) {
  const std::string queue = opt.dir + "/queue";
  make_dir(opt.dir);
  make_dir(queue);
  Rng rng;
  for (std::size_t i = 0; i < opt.prefill; ++i) {
    const std::string name = queue + "/queued-" + rng.hex(32) + "-ext";
    const std::string content = "{\"job_id\":\"" + rng.uuid4() + "\"}";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("open " + name);
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      fail("write " + name);
    ::close(fd);
  }
  return 0;
}

int run(const Options& opt) {
  const std::string store = opt.dir + "/store";
  const std::string queue = opt.dir + "/queue";
  make_dir(opt.dir);
  make_dir(store);
  make_dir(queue);
  std::vector<char> buf(1 << 20);
  const std::size_t depth = sweep_listing(queue, buf) - 2;  // less "." and ".."
  if (opt.sweep == "notify") {
    g_notify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_notify_fd < 0) fail("inotify_init1");
    if (::inotify_add_watch(g_notify_fd, queue.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR) < 0)
      fail("inotify_add_watch " + queue);
  }

  const auto secs = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  const Clock::time_point from = Clock::now() + secs(opt.warmup);
  const Clock::time_point until = from + secs(opt.duration);
  std::vector<Result> results(opt.threads);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < opt.threads; ++i)
    pool.emplace_back([&, i] { worker(opt, store, queue, from, until, results[i]); });
  for (auto& t : pool) t.join();

  Result total;
  for (auto& r : results) {
    total.ops += r.ops;
    total.latencies_ns.insert(total.latencies_ns.end(), r.latencies_ns.begin(), r.latencies_ns.end());
  }
  std::sort(total.latencies_ns.begin(), total.latencies_ns.end());
  std::printf(
      "{\"threads\":%u,\"durable\":%s,\"sweep\":\"%s\",\"write_under_lock\":%s,\"depth\":%zu,\"ops\":%llu,"
      "\"duration\":%.3f,"
      "\"throughput\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,\"p999_us\":%.1f}\n",
      opt.threads, opt.durable ? "true" : "false", opt.sweep.c_str(), opt.write_under_lock ? "true" : "false",
      depth, static_cast<unsigned long long>(total.ops), opt.duration,
      static_cast<double>(total.ops) / opt.duration, percentile_us(total.latencies_ns, 0.50),
      percentile_us(total.latencies_ns, 0.99), percentile_us(total.latencies_ns, 0.999));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App cli{"tarvo-fs-floor: the file-system work of job intake with raw system calls"};
  cli.add_option("--dir", opt.dir, "work folder; store/ and queue/ are made inside")->required();
  cli.add_option("--threads", opt.threads, "concurrent intakes")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1024u));
  cli.add_option("--duration", opt.duration, "measured seconds")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--warmup", opt.warmup, "seconds before measuring")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_flag("--durable", opt.durable, "sync data and directories as durable writes do");
  cli.add_option("--sweep", opt.sweep, "listing: list the queue directory; notify: follow it through inotify")
      ->capture_default_str()
      ->check(CLI::IsMember({"listing", "notify"}));
  cli.add_flag("--chown", opt.chown,
               "give each file an owner and group, as the daemon does with service_user");
  cli.add_flag("--write-under-lock", opt.write_under_lock, "hold the lock for the entry's whole write");
  cli.add_option("--record-bytes", opt.record_bytes, "size of the job record")
      ->capture_default_str()
      ->check(CLI::Range(2u, 1u << 20));
  cli.add_option("--prefill", opt.prefill, "write this many waiting entries and exit");
  CLI11_PARSE(cli, argc, argv);
  g_chown = opt.chown;
  try {
    return opt.prefill > 0 ? prefill(opt) : run(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvo-fs-floor: %s\n", e.what());
    return 1;
  }
}
