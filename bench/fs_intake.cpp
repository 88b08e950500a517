// tarvo-fs-intake: job intake through the library alone, without HTTP: T
// threads in a closed loop, each writing a record to a PosixFilesystemStore
// and queueing a reference to it on a PosixFilesystemQueue, as the daemon's
// POST /jobs does. Beside tarvo-fs-floor (the same file-system work with raw
// system calls) it shows what the library adds and how that changes with the
// number of waiting entries.
//
// --prefill N writes N waiting entries straight into the queue directory,
// named by the queue's own file-name module, and exits: a deep queue in
// seconds rather than through N intakes. Prints one JSON line.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "omblen/files.hpp"
#include "omblen/json.hpp"
#include "velder/datasource/aqueue/filesystem_queue.hpp"
#include "velder/datasource/aqueue/queue_file_names.hpp"
#include "velder/datasource/store/filesystem_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace aq = velder::datasource::aqueue;
namespace st = velder::datasource::store;

// Measures how fast threads can store a record and queue a reference to it, or fills the queue
// directory and leaves. In a run the threads share one store and one queue, while each writes to
// its own Result, so the figures need no lock until the threads are joined. The measuring window
// is fixed on the steady clock before the threads start, and an intake belongs to it by its start
// time. After the join the results are added up, and the latencies are sorted because
// percentile_us reads them by rank.
struct Options {
  std::string dir;
  unsigned threads = 1;
  double duration = 3;
  double warmup = 0.5;
  std::size_t prefill = 0;
  bool chown = false;
  bool durable = false;
};

struct Result {
  std::uint64_t ops = 0;
  std::uint64_t errors = 0;
  std::vector<std::uint64_t> latencies_ns;
};

// Takes 16 digits from one 64-bit draw, lowest four bits first, so n = 32 costs two draws. The
// generator belongs to the caller and is not locked here.
std::string random_hex(std::mt19937_64& gen, std::size_t n) {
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

int prefill(const Options& opt) {
  // The folder name comes from the queue class, so it is not spelled out a second time here.
  const std::string queue = omblen::path_join(opt.dir, aq::PosixFilesystemQueue::internal_path_prefix);
  // The parent comes first because mkdir makes one level at a time. A folder that is already there
  // is accepted, so a second prefill adds to the first.
  for (const std::string& d : {opt.dir, queue})
    if (::mkdir(d.c_str(), 0777) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + d);
  std::mt19937_64 gen{std::random_device{}()};
  for (std::size_t i = 0; i < opt.prefill; ++i) {
    const std::string name =
        omblen::path_join(queue, aq::entry_file_name(aq::EntryState::queued, random_hex(gen, 32)));
    const std::string content = "{\"job_id\": \"" + random_hex(gen, 32) + "\"}";
    // O_EXCL turns a name clash into an error instead of overwriting a waiting entry.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + name);
    // The outcome is kept until the descriptor is closed, then checked. A partial write counts as
    // a failure too.
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + name);
  }
  return 0;
}

// Nearest rank over values that must already be in ascending order. With 5 samples and p = 0.5,
// ceil(2.5) gives rank 3, which is sorted[2]; nanoseconds become microseconds on return.
double percentile_us(const std::vector<std::uint64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  // Keeps rank at 1 or more, so that rank - 1 cannot wrap around when p is 0.
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

int run(const Options& opt) {
  if (::mkdir(opt.dir.c_str(), 0777) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make " + opt.dir);
  // Set once, before the store and queue exist and before a thread writes.
  omblen::set_durable_writes(opt.durable);
  // Both stay empty without --chown.
  std::optional<std::string> owner, group_name;
  if (opt.chown) {
    const passwd* pw = ::getpwuid(::geteuid());
    const group* gr = ::getgrgid(::getegid());
    // An id with no entry in the account database gives a null pointer. The names are copied into
    // strings below because the library may reuse its result buffers.
    if (!pw || !gr) throw std::runtime_error("cannot name the caller's account");
    owner = pw->pw_name;
    group_name = gr->gr_name;
  }
  st::PosixFilesystemStore store(std::nullopt, opt.dir, true, owner, group_name);
  aq::PosixFilesystemQueue queue("bench", std::chrono::seconds(300), opt.dir, true, owner, group_name);

  const auto secs = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  // Taken after the store and queue are built, so their setup does not eat into the warm-up.
  const Clock::time_point from = Clock::now() + secs(opt.warmup);
  const Clock::time_point until = from + secs(opt.duration);
  // Sized before the threads start and not resized afterwards, so the reference each thread takes
  // to its slot stays valid.
  std::vector<Result> results(opt.threads);
  std::mutex first_error_lock;
  std::string first_error;
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < opt.threads; ++i)
    pool.emplace_back([&, i] {
      // One generator per thread, seeded separately, so no lock is needed for ids.
      std::mt19937_64 gen{std::random_device{}()};
      Result& out = results[i];
      out.latencies_ns.reserve(1 << 16);
      for (;;) {
        const Clock::time_point t0 = Clock::now();
        // Only the start is checked against the end of the window: an intake begun just before it
        // runs to completion and is counted.
        if (t0 >= until) break;
        try {
          const std::string id = random_hex(gen, 32);
          // The record goes in before its reference, so that a queued entry does not name a record
          // still to be written.
          store.set_raw_data_by_guid(id, R"({"package":"bench","method":"noop","id":")" + id + "\"}", true);
          queue.queue_item(omblen::Json{{"job_id", id}});
        } catch (const std::exception& e) {
          // Failures are counted from the first intake on, warm-up included, unlike ops. A failed
          // intake leaves no latency.
          ++out.errors;
          std::lock_guard lock(first_error_lock);
          if (first_error.empty()) first_error = e.what();
          continue;
        }
        const Clock::time_point t1 = Clock::now();
        if (t0 >= from) {
          ++out.ops;
          out.latencies_ns.push_back(static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
        }
      }
    });
  for (auto& t : pool) t.join();
  // The threads are joined, so the text is read without the lock. Failed intakes do not change the
  // exit code; they show in "errors".
  if (!first_error.empty()) std::fprintf(stderr, "tarvo-fs-intake: first error: %s\n", first_error.c_str());

  Result total;
  for (auto& r : results) {
    total.ops += r.ops;
    total.errors += r.errors;
    total.latencies_ns.insert(total.latencies_ns.end(), r.latencies_ns.begin(), r.latencies_ns.end());
  }
  std::sort(total.latencies_ns.begin(), total.latencies_ns.end());
  std::printf(
      "{\"threads\":%u,\"durable\":%s,\"ops\":%llu,\"errors\":%llu,\"duration\":%.3f,\"throughput\":%.1f,"
      "\"p50_us\":%.1f,\"p99_us\":%.1f}\n",
      opt.threads, opt.durable ? "true" : "false", static_cast<unsigned long long>(total.ops),
      static_cast<unsigned long long>(total.errors), opt.duration,
      static_cast<double>(total.ops) / opt.duration, percentile_us(total.latencies_ns, 0.50),
      percentile_us(total.latencies_ns, 0.99));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App cli{"tarvo-fs-intake: job intake through the filesystem store and queue, without HTTP"};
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
  cli.add_flag("--chown", opt.chown, "give each file the caller's owner and group, as service_user does");
  cli.add_flag("--durable", opt.durable, "sync data and directories (durable_writes on)");
  cli.add_option("--prefill", opt.prefill, "write this many waiting entries and exit");
  CLI11_PARSE(cli, argc, argv);
  try {
    // Prefill reads neither --durable nor --chown; those act on a run only.
    return opt.prefill > 0 ? prefill(opt) : run(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvo-fs-intake: %s\n", e.what());
    return 1;
  }
}
