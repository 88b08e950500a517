// tarvo-db-queue-bench: the PostgreSQL work queue driven by T threads in a
// closed loop, each doing what a producer or a worker does with the library:
//   put   queue_item of one job-sized item;
//   take  get_next_item, then delete_item of the guid it gave (one take).
// All threads share one PostgresQueue: the queue holds no per-call state and
// every operation runs in its own session on the process's engine for the URL.
//
// The queue's table is made with create_queue_tables (--fresh drops it first).
// --prefill N queues N items before the clock starts, so that takes never find
// the queue empty (with --prefill-only it stops there, so that the table can be
// copied or vacuumed before the run); a take that finds nothing is counted in
// "empty", not as an operation. --max-ops N ends the run after N attempts
// (one exact operation, e.g. to record the statements it sends). Prints one
// JSON line, with the connections the engine opened while measuring.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "omblen/json.hpp"
#include "velder/datasource/aqueue/database_queue.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/tables.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace ds = velder::datasource;
namespace aq = velder::datasource::aqueue;

struct Options {
  std::string url;
  std::string queue = "bench";
  unsigned threads = 1;
  double duration = 3;
  double warmup = 0.5;
  std::string op = "put";
  std::size_t prefill = 0;
  bool fresh = false;
  bool prefill_only = false;
  long visibility = 300;
  std::uint64_t max_ops = 0;
};

struct Result {
  std::uint64_t ops = 0;
  std::uint64_t errors = 0;
  std::uint64_t empty = 0;
  std::vector<std::uint64_t> latencies_ns;
};

// The same item the pgbench reference inserts.
const omblen::Json& bench_item() {
  static const omblen::Json item{{"package", "bench"}, {"method", "noop"}};
  return item;
}

std::mutex REPORT_LOCK;
bool g_reported = false;

void report_error(const std::exception& e) {
  std::lock_guard lock(REPORT_LOCK);
  if (g_reported) return;
  g_reported = true;
  std::string text = e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    text += ": ";
    text += inner.what();
  } catch (...) {
  }
  std::fprintf(stderr, "tarvo-db-queue-bench: first error: %s\n", text.c_str());
}

void worker(aq::DatabaseQueue& queue, bool take, Clock::time_point from, Clock::time_point until,
            std::atomic<std::int64_t>& budget, Result& out) {
  out.latencies_ns.reserve(1 << 16);
  for (;;) {
    const Clock::time_point t0 = Clock::now();
    if (t0 >= until) break;
    if (budget.fetch_sub(1) <= 0) break;
    bool done = false;
    try {
      if (take) {
        std::optional<aq::QueueItem> item = queue.get_next_item();
        if (item) {
          queue.delete_item(item->guid);
          done = true;
        } else if (t0 >= from) {
          ++out.empty;
        }
      } else {
        queue.queue_item(bench_item());
        done = true;
      }
    } catch (const std::exception& e) {
      if (t0 >= from) ++out.errors;
      report_error(e);
    }
    const Clock::time_point t1 = Clock::now();
    if (done && t0 >= from) {
      ++out.ops;
      out.latencies_ns.push_back(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    }
  }
}

// Queues `count` items over a few threads; returns the failures.
constexpr unsigned PREFILL_THREADS = 8;
std::uint64_t prefill(aq::DatabaseQueue& queue, std::size_t count) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> failures{0};
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < PREFILL_THREADS; ++i)
    pool.emplace_back([&] {
      while (next.fetch_add(1) < count) {
        try {
          queue.queue_item(bench_item());
        } catch (const std::exception& e) {
          ++failures;
          report_error(e);
        }
      }
    });
  for (auto& t : pool) t.join();
  return failures.load();
}

double percentile_us(const std::vector<std::uint64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

int run(const Options& opt) {
  // A connection per thread, as a worker's configured pool would have it.
  ds::configure_engine(opt.url, ds::Engine::Options{.pool_size = std::max(opt.threads, PREFILL_THREADS)});
  aq::PostgresQueue queue(opt.queue, std::chrono::seconds(opt.visibility), opt.url);
  if (opt.fresh) ds::drop_queue_tables(opt.url);
  ds::create_queue_tables(opt.url);
  if (opt.prefill > 0) {
    const std::uint64_t failed = prefill(queue, opt.prefill);
    if (failed > 0) {
      std::fprintf(stderr, "tarvo-db-queue-bench: %llu of %zu prefill items failed\n",
                   static_cast<unsigned long long>(failed), opt.prefill);
      return 1;
    }
  }
  if (opt.prefill_only) return 0;
  ds::Engine& engine = ds::get_engine_for_settings(opt.url);
  const std::uint64_t opened_before = engine.connections_opened();

  const auto secs = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  const bool take = opt.op == "take";
  const Clock::time_point from = Clock::now() + secs(opt.warmup);
  const Clock::time_point until = from + secs(opt.duration);
  std::atomic<std::int64_t> budget{opt.max_ops > 0 ? static_cast<std::int64_t>(opt.max_ops) : INT64_MAX};
  std::vector<Result> results(opt.threads);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < opt.threads; ++i)
    pool.emplace_back([&, i] { worker(queue, take, from, until, budget, results[i]); });
  for (auto& t : pool) t.join();

  Result total;
  for (auto& r : results) {
    total.ops += r.ops;
    total.errors += r.errors;
    total.empty += r.empty;
    total.latencies_ns.insert(total.latencies_ns.end(), r.latencies_ns.begin(), r.latencies_ns.end());
  }
  std::sort(total.latencies_ns.begin(), total.latencies_ns.end());
  std::printf(
      "{\"op\":\"%s\",\"threads\":%u,\"ops\":%llu,\"duration\":%.3f,\"throughput\":%.1f,\"p50_us\":%.1f,"
      "\"p99_us\":%.1f,\"errors\":%llu,\"empty\":%llu,\"prefill\":%zu,\"connections_opened\":%llu}\n",
      opt.op.c_str(), opt.threads, static_cast<unsigned long long>(total.ops), opt.duration,
      static_cast<double>(total.ops) / opt.duration, percentile_us(total.latencies_ns, 0.50),
      percentile_us(total.latencies_ns, 0.99), static_cast<unsigned long long>(total.errors),
      static_cast<unsigned long long>(total.empty), opt.prefill,
      static_cast<unsigned long long>(engine.connections_opened() - opened_before));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App cli{"tarvo-db-queue-bench: the PostgreSQL work queue in a closed loop"};
  cli.add_option("--url", opt.url, "the queue's database URL (postgresql://...)")->required();
  cli.add_option("--queue", opt.queue, "queue name; its table is {name}_queue")->capture_default_str();
  cli.add_option("--threads", opt.threads, "concurrent clients")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1024u));
  cli.add_option("--duration", opt.duration, "measured seconds")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--warmup", opt.warmup, "seconds before measuring")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--op", opt.op, "put: queue_item; take: get_next_item then delete_item")
      ->capture_default_str()
      ->check(CLI::IsMember({"put", "take"}));
  cli.add_option("--prefill", opt.prefill, "items queued before the clock starts")->capture_default_str();
  cli.add_flag("--prefill-only", opt.prefill_only, "make the table, queue the --prefill items and exit");
  cli.add_flag("--fresh", opt.fresh, "drop the queue's table before making it");
  cli.add_option("--visibility-timeout", opt.visibility, "seconds a taken item stays hidden")
      ->capture_default_str()
      ->check(CLI::Range(1L, 86400L));
  cli.add_option("--max-ops", opt.max_ops, "stop after this many operations (0: none)")
      ->capture_default_str();
  CLI11_PARSE(cli, argc, argv);
  try {
    return run(opt);
  } catch (const std::exception& e) {
    report_error(e);
    std::fprintf(stderr, "tarvo-db-queue-bench: %s\n", e.what());
    return 1;
  }
}
