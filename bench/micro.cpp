// tarvo-micro: Google Benchmark micro benchmarks of the hot helpers of a
// request: the JSON text forms, the date-time decoder, the configuration
// lookup and the match of a client's names against a list of patterns. Each text-form case runs beside
// nlohmann's own dump of the same value, the reference that a hand-written writer should stay close to.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "omblen/config.hpp"
#include "omblen/json.hpp"
#include "omblen/log/formatters.hpp"
#include "omblen/log/handler.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/log/record.hpp"
#include "omblen/mutex.hpp"
#include "omblen/time.hpp"
#include "omblen/uuid.hpp"
#include "omblen/web/client_patterns.hpp"
#include "omblen/web/server.hpp"
#include "omblen/web/server_handler_pool.hpp"
#include "tarvo/executor/server/access_log.hpp"
#include "tarvo/executor/server/client_rules.hpp"

namespace {

// A job record as intake writes it, and as GET reads it back.
omblen::Json job_record() {
  return omblen::Json::parse(
      R"({"request":{"package":"demo-ops","method":"hello","args":{"name":"world","count":3,"ratio":0.25,)"
      R"("tags":["a","b","c"],"when":"2026-01-05T10:00:00.123456Z"}},"received":"2026-01-05T10:00:00.123456",)"
      R"("status":"QUEUED","workflow_id":"demo-workflow","id":"5fc2da9a-de73-4dea-b825-0853f8e35764"})");
}

const std::string& record_text() {
  static const std::string text = omblen::compact_json_str(job_record());
  return text;
}

void BM_CompactJson(benchmark::State& state) {
  const omblen::Json v = job_record();
  for (auto _ : state) benchmark::DoNotOptimize(omblen::compact_json_str(v));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_text().size()));
}
BENCHMARK(BM_CompactJson);

void BM_SortedJson(benchmark::State& state) {
  const omblen::Json v = job_record();
  for (auto _ : state) benchmark::DoNotOptimize(omblen::pretty_json_str(v));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_text().size()));
}
BENCHMARK(BM_SortedJson);

void BM_SpacedJson(benchmark::State& state) {
  const omblen::Json v = job_record();
  for (auto _ : state) benchmark::DoNotOptimize(omblen::spaced_json_str(v));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_text().size()));
}
BENCHMARK(BM_SpacedJson);

void BM_QueueEntryJson(benchmark::State& state) {
  const omblen::Json v{{"job_id", "5fc2da9a-de73-4dea-b825-0853f8e35764"}};
  for (auto _ : state) benchmark::DoNotOptimize(omblen::pretty_json_str(v));
}
BENCHMARK(BM_QueueEntryJson);

// Reference: nlohmann's compact dump, ASCII-escaped, of the same record.
void BM_ReferenceNlohmannDump(benchmark::State& state) {
  const omblen::Json v = job_record();
  for (auto _ : state) benchmark::DoNotOptimize(v.dump(-1, ' ', true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_text().size()));
}
BENCHMARK(BM_ReferenceNlohmannDump);

void BM_Loads(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) benchmark::DoNotOptimize(omblen::loads(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Loads);

// The GET path: parse with the date-time decoding.
void BM_LoadsWithDatetimes(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) benchmark::DoNotOptimize(omblen::loads_with_datetimes(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadsWithDatetimes);

// Intake's JSON work on a typical body: the body hook's parse and the record
// writer, beside nlohmann's own parse and dump of the same text as the
// reference measured in the same run.
const std::string& body_text() {
  static const std::string text =
      R"({"package":"demo-ops","method":"hello","args":{"name":"world","count":3,"ratio":0.25,)"
      R"("tags":["a","b","c"],"limit":9007199254740993,"when":"2026-01-05T10:00:00.123456Z"}})";
  return text;
}

void BM_IntakeParseWrite(benchmark::State& state) {
  const std::string& text = body_text();
  for (auto _ : state) benchmark::DoNotOptimize(omblen::compact_json_str(omblen::loads(text)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IntakeParseWrite);

void BM_ReferenceNlohmannParseDump(benchmark::State& state) {
  const std::string& text = body_text();
  for (auto _ : state) benchmark::DoNotOptimize(omblen::Json::parse(text).dump(-1, ' ', true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReferenceNlohmannParseDump);

// Parse cost per byte of three bodies of about 1 MB: one long string (the
// floor: a scan and a copy), one object of 90,000 members and arrays nested
// as deep as a caller may send. Every cost is linear, so the three bytes/s
// figures stay within a small factor of each other.
const std::string& flat_body() {
  static const std::string text = "\"" + std::string(1'000'000, 'x') + "\"";
  return text;
}

const std::string& wide_body() {
  static const std::string text = [] {
    std::string t = "{";
    for (int i = 0; i < 90'000; ++i)
      t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i % 10);
    return t + "}";
  }();
  return text;
}

const std::string& deep_body() {
  static const std::string text = [] {
    // Each level holds 499 numbers before the next one.
    std::string level = "[";
    for (int i = 0; i < 499; ++i) level += "0,";
    std::string t;
    for (std::size_t d = 0; d < omblen::MAX_JSON_DEPTH; ++d) t += level;
    t += "0";
    return t + std::string(omblen::MAX_JSON_DEPTH, ']');
  }();
  return text;
}

void parse_per_byte(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(omblen::loads(text, omblen::MAX_JSON_DEPTH));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_ParseFlatBody(benchmark::State& state) { parse_per_byte(state, flat_body()); }
void BM_ParseWideObject(benchmark::State& state) { parse_per_byte(state, wide_body()); }
void BM_ParseDeepArray(benchmark::State& state) { parse_per_byte(state, deep_body()); }
BENCHMARK(BM_ParseFlatBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWideObject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDeepArray)->Unit(benchmark::kMillisecond);

void BM_CanonicalShape(benchmark::State& state) {
  const std::string yes = "2026-01-05T10:00:00.123456Z";
  const std::string no = "demo-workflow";
  for (auto _ : state) {
    benchmark::DoNotOptimize(omblen::has_canonical_shape(yes));
    benchmark::DoNotOptimize(omblen::has_canonical_shape(no));
  }
}
BENCHMARK(BM_CanonicalShape);

void BM_ParseCanonical(benchmark::State& state) {
  const std::string text = "2026-01-05T10:00:00.123456Z";
  for (auto _ : state) benchmark::DoNotOptimize(omblen::parse_canonical(text));
}
BENCHMARK(BM_ParseCanonical);

void BM_CanonicalText(benchmark::State& state) {
  const omblen::DateTime t = omblen::parse_canonical("2026-01-05T10:00:00.123456Z");
  for (auto _ : state) benchmark::DoNotOptimize(omblen::canonical_text(t));
}
BENCHMARK(BM_CanonicalText);

// The record of one intake ("New job: ..." with the request's log context)
// as a structured envelope: alone, and through two handlers that share the
// formatter, as the daemon's log file and syslog handlers do.
omblen::log::LogRecord intake_record() {
  omblen::log::LogRecord r = omblen::log::make_record(
      "tarvo.executor.server.jobs", omblen::log::Level::INFO,
      "New job: 5fc2da9a-de73-4dea-b825-0853f8e35764 demo-ops:hello", nullptr,
      omblen::Json{{"data", {{"workflow_id", "demo-workflow"}, {"jobspec_id", "demo-jobspec"}}}});
  r.request_id = "0c1f6f7e-8d0a-4c43-9a0b-7f1a2b3c4d5e";
  return r;
}

void BM_EnvelopeFormat(benchmark::State& state) {
  const omblen::log::TesselServiceStructuredFormatter f;
  const omblen::log::LogRecord r = intake_record();
  for (auto _ : state) benchmark::DoNotOptimize(f.format(r));
}
BENCHMARK(BM_EnvelopeFormat);

// Emits nothing; formats as a handler does.
class FormattingHandler : public omblen::log::Handler {
 protected:
  void emit(const omblen::log::LogRecord& record) override { benchmark::DoNotOptimize(format(record)); }
};

void BM_EnvelopeTwoHandlers(benchmark::State& state) {
  auto f = std::make_shared<omblen::log::TesselServiceStructuredFormatter>();
  FormattingHandler file, syslog;
  file.set_formatter(f);
  syslog.set_formatter(f);
  omblen::log::LogRecord r = intake_record();
  for (auto _ : state) {
    ++r.lineno;  // a new record each time
    file.handle(r);
    syslog.handle(r);
  }
}
BENCHMARK(BM_EnvelopeTwoHandlers);

// Configuration lookups over the executor's four prefixes: a key found under
// the first prefix, one found under the last, and one that falls back to the
// defaults table.
class ConfigFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    if (config_) return;
    char tmpl[] = "/tmp/tarvo-micro-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) std::abort();
    ::close(fd);
    path_ = tmpl;
    std::ofstream(path_) << "[config-default]\n"
                            "morva.tarvo.executor.server.port = 2224\n"
                            "morva.tarvo.executor.server.threads = 4\n"
                            "morva.queue.type = linux_ext4\n"
                            "store.path = /opt/tarvo/executor\n";
    omblen::ConfigTable defaults{{"durable_writes", omblen::ConfigValue(true)},
                                 {"queue.visibility_timeout", omblen::ConfigValue(std::int64_t{2})}};
    config_ = new omblen::FileConfig(std::string("morva.tarvo.executor"), path_, defaults);
    std::remove(path_.c_str());
  }
  static const omblen::FileConfig& config() { return *config_; }

 private:
  static inline omblen::FileConfig* config_ = nullptr;
  std::string path_;
};

BENCHMARK_F(ConfigFixture, FirstPrefix)(benchmark::State& state) {
  const std::string key = "server.port";
  for (auto _ : state) benchmark::DoNotOptimize(config().get_int(key));
}

BENCHMARK_F(ConfigFixture, LastPrefix)(benchmark::State& state) {
  const std::string key = "store.path";
  for (auto _ : state) benchmark::DoNotOptimize(config().get(key));
}

BENCHMARK_F(ConfigFixture, Default)(benchmark::State& state) {
  const std::string key = "durable_writes";
  for (auto _ : state) benchmark::DoNotOptimize(config().get_bool(key));
}

// A client with a common name, two DNS names and a URI against ten patterns
// of which only the last matches (its common name), so that every pattern is
// tried against every name.
void BM_ClientPatternsTen(benchmark::State& state) {
  const omblen::web::ClientPatterns list = omblen::web::ClientPatterns::parse(
      "orchestrator, spiffe://fleet/orchestrator, spiffe://fleet/ops-*, mon-*.ops.example, "
      "*.monitoring.example, "
      "Fleet Operator, operator-*, *-deployer, ci-*-runner, tarvo-bench-*");
  omblen::web::Peer peer;
  peer.common_name = "tarvo-bench-client";
  peer.dns_names = {"bench-01.example", "bench.internal.example"};
  peer.uri_names = {"spiffe://bench/client"};
  for (auto _ : state) benchmark::DoNotOptimize(list.allows(&peer));
}
BENCHMARK(BM_ClientPatternsTen);

// --- ids -----------------------------------------------------------------------------
// Every request takes a random id and every intake a time-based one, on
// whichever threads serve them; beside them libuuid's calls, which the tree
// used before (a process-wide lock in the random path, a clock file and uuidd
// in the time path).
void BM_Uuid4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(omblen::uuid4_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Uuid4)->ThreadRange(1, 8)->UseRealTime();

void BM_ReferenceLibuuidRandom(benchmark::State& state) {
  for (auto _ : state) {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    benchmark::DoNotOptimize(std::string(text));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceLibuuidRandom)->ThreadRange(1, 8)->UseRealTime();

void BM_Uuid1(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(omblen::uuid1_hex());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Uuid1)->ThreadRange(1, 8)->UseRealTime();

void BM_ReferenceLibuuidTime(benchmark::State& state) {
  for (auto _ : state) {
    uuid_t id;
    (void)uuid_generate_time_safe(id);
    char text[37];
    uuid_unparse_lower(id, text);
    benchmark::DoNotOptimize(std::string(text));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceLibuuidTime)->ThreadRange(1, 8)->UseRealTime();
// --- locks -------------------------------------------------------------------------
// The tree's Mutex watches a taken lock for a bounded number of turns,
// reading before it tries, and then sleeps. These cases keep beside it the
// plain std::mutex and the form it replaced, a lock that tries again every 16
// pauses for up to 50 µs before it sleeps, so that the choice can be checked
// on the machine at hand: the CPU column is the sum over all threads
// (spinning counts), the rate is wall time. The pool hand-off keeps a pool
// that looks for work 50 µs before sleeping beside the tree's, which does not.

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

template <class Done>
bool spin_for_50us(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  do {
    for (int i = 0; i < 16; ++i) relax();
    if (done()) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

struct SpinThenSleepMutex {
  void lock() {
    if (!m.try_lock() && !spin_for_50us([this] { return m.try_lock(); })) m.lock();
  }
  void unlock() { m.unlock(); }
  std::mutex m;
};

// Each iteration holds the shared lock for range(0) pause instructions, then
// works range(1) of them outside it.
template <class M>
void BM_LockContended(benchmark::State& state) {
  static M m;
  const auto hold = state.range(0), outside = state.range(1);
  for (auto _ : state) {
    m.lock();
    for (std::int64_t i = 0; i < hold; ++i) relax();
    m.unlock();
    for (std::int64_t i = 0; i < outside; ++i) relax();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_LockContended, omblen::Mutex)
    ->Args({20, 200})
    ->Args({2000, 2000})
    ->ThreadRange(1, 8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_LockContended, std::mutex)
    ->Args({20, 200})
    ->Args({2000, 2000})
    ->ThreadRange(1, 8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_LockContended, SpinThenSleepMutex)
    ->Args({20, 200})
    ->Args({2000, 2000})
    ->ThreadRange(1, 8)
    ->UseRealTime();

// A pool of four threads waiting for tasks, fed one trivial task every
// range(0) µs: the CPU that handing a task over costs, in the tree's handler
// pool (whose threads sleep until a task comes, one queue per loop), in the
// one shared queue it replaced, and in the form before that, whose threads
// looked for the next task for 50 µs before they slept.
struct TreePool {
  explicit TreePool(unsigned threads = 4, unsigned queues = 1) { pool.start(threads, queues); }
  ~TreePool() { pool.stop(); }
  void submit(std::function<void()> task, std::size_t queue = 0) { pool.submit(std::move(task), queue); }
  omblen::web::detail::HandlerPool pool;
};

// One mutex and condition variable for every loop's tasks.
class SharedQueuePool {
 public:
  explicit SharedQueuePool(unsigned threads = 4, unsigned = 1) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~SharedQueuePool() {
    {
      omblen::MutexLock g(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void submit(std::function<void()> task, std::size_t = 0) {
    {
      omblen::MutexLock g(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        omblen::MutexLock g(mutex_);
        ready_.wait(g, [this]() REQUIRES(mutex_) { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  omblen::Mutex mutex_;
  omblen::CondVar ready_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

class SpinningPool {
 public:
  SpinningPool() {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { work(); });
  }
  ~SpinningPool() {
    {
      omblen::MutexLock g(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void submit(std::function<void()> task) {
    {
      omblen::MutexLock g(mutex_);
      tasks_.push_back(std::move(task));
      queued_.fetch_add(1, std::memory_order_relaxed);
    }
    ready_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      spin_for_50us([this] { return queued_.load(std::memory_order_relaxed) != 0; });
      std::function<void()> task;
      {
        omblen::MutexLock g(mutex_);
        ready_.wait(g, [this]() REQUIRES(mutex_) { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.fetch_sub(1, std::memory_order_relaxed);
      }
      task();
    }
  }

  omblen::Mutex mutex_;
  omblen::CondVar ready_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::atomic<std::size_t> queued_{0};
  std::vector<std::thread> threads_;
};

template <class Pool>
void BM_PoolHandOff(benchmark::State& state) {
  Pool pool;
  std::atomic<std::int64_t> done{0};
  const auto every = std::chrono::microseconds(state.range(0));
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    pool.submit([&done] { done.fetch_add(1, std::memory_order_relaxed); });
    next += every;
    std::this_thread::sleep_until(next);
  }
  while (done.load() != static_cast<std::int64_t>(state.iterations())) std::this_thread::yield();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_PoolHandOff, TreePool)->Arg(1000)->Arg(90)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_TEMPLATE(BM_PoolHandOff, SharedQueuePool)
    ->Arg(1000)
    ->Arg(90)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_PoolHandOff, SpinningPool)->Arg(1000)->Arg(90)->MeasureProcessCPUTime()->UseRealTime();

// Several loops (the benchmark's threads) handing tasks to one pool of eight
// threads at once, each loop to its own queue and with at most 32 of its
// tasks outstanding, as its connections would: the hand-off's throughput and
// the CPU it costs when the loops meet on it.
template <class Pool>
struct LoopsHandOff {
  static inline std::unique_ptr<Pool> pool;
  static void setup(const benchmark::State& state) {
    pool = std::make_unique<Pool>(8, static_cast<unsigned>(state.threads()));
  }
  static void teardown(const benchmark::State&) { pool.reset(); }
};

template <class Pool>
void BM_PoolHandOffLoops(benchmark::State& state) {
  Pool& pool = *LoopsHandOff<Pool>::pool;
  std::atomic<std::int64_t> done{0};
  std::int64_t submitted = 0;
  const auto loop = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    while (submitted - done.load(std::memory_order_relaxed) >= 32) std::this_thread::yield();
    pool.submit([&done] { done.fetch_add(1, std::memory_order_relaxed); }, loop);
    ++submitted;
  }
  while (done.load() != submitted) std::this_thread::yield();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_PoolHandOffLoops, TreePool)
    ->Setup(LoopsHandOff<TreePool>::setup)
    ->Teardown(LoopsHandOff<TreePool>::teardown)
    ->ThreadRange(1, 8)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_PoolHandOffLoops, SharedQueuePool)
    ->Setup(LoopsHandOff<SharedQueuePool>::setup)
    ->Teardown(LoopsHandOff<SharedQueuePool>::teardown)
    ->ThreadRange(1, 8)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// What an access record costs the event loop that answered (the hook's time
// on its thread), with the log's writer draining into a file meanwhile: arg
// 0 a compact file (the line alone), 1 an envelope file. "dropped" is the
// share of records the writer could not keep up with.
struct AccessBench {
  std::unique_ptr<tarvo::executor::server::AccessLog> log;
  std::shared_ptr<omblen::log::Handler> handler;
  std::string path;
};
AccessBench g_access;

void access_setup(const benchmark::State& state) {
  g_access.path = "/tmp/tarvo-micro-access-" + std::to_string(::getpid()) + ".log";
  auto h = std::make_shared<omblen::log::WatchedFileHandler>(g_access.path, "w");
  if (state.range(0) == 1)
    h->set_formatter(std::make_shared<omblen::log::TesselServiceStructuredFormatter>());
  else
    h->set_formatter(std::make_shared<omblen::log::Formatter>(
        omblen::log::FormatterOptions{"%(asctime)s.%(msecs)03dZ %(message)s", "%Y-%m-%dT%H:%M:%S"}));
  omblen::log::Logger& l = omblen::log::get_logger(tarvo::executor::server::ACCESS_LOGGER);
  l.set_level(omblen::log::Level::INFO);
  l.set_propagate(false);
  l.add_handler(h);
  g_access.handler = h;
  g_access.log = std::make_unique<tarvo::executor::server::AccessLog>();
}

void access_teardown(const benchmark::State&) {
  g_access.log.reset();
  omblen::log::get_logger(tarvo::executor::server::ACCESS_LOGGER).remove_handler(g_access.handler);
  g_access.handler.reset();
  ::unlink(g_access.path.c_str());
}

void BM_AccessRecord(benchmark::State& state) {
  auto peer = std::make_shared<omblen::web::Peer>();
  peer->address = "127.0.0.1";
  peer->port = static_cast<std::uint16_t>(40000 + state.thread_index());
  peer->subject = "CN=client";
  peer->serial = "14E7C5CE578B8D1FC02A3B4A0C56AEB877F8CF68";
  omblen::web::Exchange e;
  e.method = "GET";
  e.path = "/api/v1/tarvo/executor/jobs/0c5a5bd6-3a1e-4a5c-9a57-2d4b8f1f4e11";
  e.route = "/api/v1/tarvo/executor/jobs/{job_id}";
  e.peer = peer;
  e.request_id = "2a490677-d9c2-46f6-8c1f-c611d90ff377";
  e.status = 200;
  e.bytes = 400;
  e.duration = std::chrono::microseconds(40);
  e.facts.set(tarvo::executor::server::CLIENT_ALLOWED, true);
  const std::uint64_t dropped_before = g_access.log->dropped();
  for (auto _ : state) g_access.log->on_exchange(e);
  if (state.thread_index() == 0) {
    g_access.log->flush();
    state.counters["dropped"] = benchmark::Counter(
        static_cast<double>(g_access.log->dropped() - dropped_before) /
        static_cast<double>(state.iterations() * static_cast<std::uint64_t>(state.threads())));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccessRecord)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(4)
    ->Setup(access_setup)
    ->Teardown(access_teardown);

}  // namespace

BENCHMARK_MAIN();
