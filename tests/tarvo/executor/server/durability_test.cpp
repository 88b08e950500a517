// What a 201 promises when the daemon dies: the record and its queue entry are
// on disk, whole, under their names, and nothing a cut write leaves behind is
// taken for a record or an entry.

// tarvo-test-labels: tsan

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <numeric>

#include "omblen/json.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"
#include "tarvo/executor/server/fault_support.hpp"

namespace tarvo_test {
namespace {

using omblen::Json;

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Pages of a file that are in the page cache but not yet on the device, by
// the cachestat system call (Linux 6.5); absent when the kernel lacks it.
struct CacheState {
  std::uint64_t dirty = 0, writeback = 0;
};
std::optional<CacheState> cache_state(const std::string& path) {
#ifndef SYS_cachestat
  constexpr long SYS_cachestat = 451;  // x86_64 and the generic table
#endif
  struct Range {
    std::uint64_t off, len;
  } range{0, 0};
  struct Stat {
    std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
  } st{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  long rc = ::syscall(SYS_cachestat, fd, &range, &st, 0);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  return CacheState{st.nr_dirty, st.nr_writeback};
}

bool on_tmpfs(const std::string& path) {
  struct statfs st {};
  return ::statfs(path.c_str(), &st) == 0 && st.f_type == 0x01021994;  // TMPFS_MAGIC
}

struct IntakeCost {
  double mean_ms = 0, median_ms = 0, p99_ms = 0;
  int unsynced_files = 0;  // of the files checked right after their 201
  int checked_files = 0;
};

// Sequential intakes on one connection; the first `checked` records and
// entries are looked at in the page cache right after their answer.
IntakeCost measure_intake(bool durable, int count, int checked, bool& have_cachestat) {
  DaemonEnv env;
  if (!durable) env.options["durable_writes"] = "false";
  auto d = env.start();
  EXPECT_TRUE(d->wait_serving()) << d->log();
  HttpsClient c(env.port, env.client());
  std::vector<double> ms;
  IntakeCost cost;
  std::set<std::string> seen_entries;
  for (int i = 0; i < count; ++i) {
    auto t = std::chrono::steady_clock::now();
    auto a = c.request("POST", std::string(BASE) + "/jobs", R"({"package":"p","method":"m"})");
    ms.push_back(ms_since(t));
    EXPECT_EQ(a.status, 201);
    if (i >= checked || a.status != 201) continue;
    const std::string id = omblen::loads(a.body)["id"];
    std::vector<std::string> files{env.store_dir() + "/raw-" + id};
    for (const auto& n : list_dir(env.queue_dir()))
      if (seen_entries.insert(n).second) files.push_back(env.queue_dir() + "/" + n);
    EXPECT_EQ(files.size(), 2u);
    for (const auto& f : files) {
      auto s = cache_state(f);
      if (!s) {
        have_cachestat = false;
        continue;
      }
      ++cost.checked_files;
      if (s->dirty + s->writeback > 0) ++cost.unsynced_files;
    }
  }
  std::sort(ms.begin(), ms.end());
  cost.mean_ms = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  cost.median_ms = ms[ms.size() / 2];
  cost.p99_ms = ms[ms.size() * 99 / 100];
  return cost;
}

TEST(DaemonDurability, AnAcknowledgedJobIsSyncedToDiskAndTheSettingTurnsThatOff) {
  {
    TempDir probe;
    if (on_tmpfs(probe.path())) GTEST_SKIP() << "temporary files are on tmpfs, where nothing reaches a disk";
  }
  constexpr int kCount = 300, kChecked = 25;
  bool have_cachestat = true;
  IntakeCost on = measure_intake(true, kCount, kChecked, have_cachestat);
  IntakeCost off = measure_intake(false, kCount, kChecked, have_cachestat);
  std::cout << "intake per request, durable_writes on:  mean " << on.mean_ms << " ms, median " << on.median_ms
            << " ms, p99 " << on.p99_ms << " ms\n"
            << "intake per request, durable_writes off: mean " << off.mean_ms << " ms, median "
            << off.median_ms << " ms, p99 " << off.p99_ms << " ms\n"
            << "files still unsynced right after their 201: on " << on.unsynced_files << "/"
            << on.checked_files << ", off " << off.unsynced_files << "/" << off.checked_files << "\n";
  RecordProperty("durable_on_median_ms", std::to_string(on.median_ms));
  RecordProperty("durable_off_median_ms", std::to_string(off.median_ms));
  if (!have_cachestat) GTEST_SKIP() << "the kernel has no cachestat; only the costs were measured";
  // With syncs on, nothing of an answered job waits in the page cache.
  EXPECT_EQ(on.unsynced_files, 0);
  EXPECT_EQ(on.checked_files, 2 * kChecked);
  // With them off, the kernel writes the files back later (seconds): right
  // after the answer most of them are still only in memory.
  EXPECT_GT(off.unsynced_files, 0);
}

TEST(DaemonCrash, KillNineUnderLoadLosesNoAcknowledgedJob) {
  DaemonEnv env;
  auto d = env.start();
  ASSERT_TRUE(d->wait_serving()) << d->log();

  IntakeLoad load(env.port, env.client(), 16);
  // Let the load run, then kill the daemon in the middle of it.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(tarvo_test::eventually([&] { return ms_since(started) >= 1500 && load.acknowledged() >= 50; },
                                     std::chrono::seconds(60), std::chrono::milliseconds(20)))
      << "the daemon acknowledged only " << load.acknowledged() << "\n"
      << d->log();
  EXPECT_EQ(d->stop(SIGKILL), -1);
  load.stop();
  const int serving_lines = count_of(d->log(), "Serving on");
  const std::set<std::string> ids = load.ids();
  ASSERT_FALSE(ids.empty());

  DiskState disk = inspect(env.queue_dir(), env.store_dir());
  EXPECT_TRUE(disk.broken.empty()) << join(disk.broken);
  const auto problems = check_acknowledged(disk, ids, env.store_dir());
  EXPECT_TRUE(problems.empty()) << problems.size() << " of " << ids.size() << " acknowledged jobs:\n"
                                << join(problems);
  // An entry is written only after its record, so none can name a job
  // without one, answered or not.
  for (const auto& [job, names] : disk.entries_by_job) {
    EXPECT_TRUE(disk.records.count(job)) << "entry " << names.front() << " names a job without a record";
    EXPECT_EQ(names.size(), 1u) << job;
  }
  for (const auto& n : disk.leftovers) EXPECT_NE(n.find("/tmp"), std::string::npos) << n;

  // Leftovers of cut writes, also ones that look like a whole entry, are no
  // entries and no records for any operation.
  write_file(env.queue_dir() + "/tmpCUTOFF", R"({"job_id":"cut-off"})");
  write_file(env.store_dir() + "/tmpCUTOFF", R"({"request":)");
  long queued = 0;
  for (const auto& n : list_dir(env.queue_dir())) queued += n.rfind("queued-", 0) == 0;
  auto count = admin(env, {"queue", "count"});
  ASSERT_EQ(count.exit_code, 0) << count.err;
  EXPECT_EQ(std::stol(count.out), queued);
  auto listed = admin(env, {"queue", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  Json items = omblen::loads(listed.out);
  EXPECT_EQ(static_cast<long>(items.size()), queued);
  for (const auto& it : items) EXPECT_NE(it["item"]["job_id"], "cut-off");
  auto next = admin(env, {"queue", "next"});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  Json taken = omblen::loads(next.out);
  const std::string taken_job = taken["item"]["job_id"];
  EXPECT_TRUE(disk.records.count(taken_job)) << next.out;
  EXPECT_TRUE(
      std::filesystem::exists(env.queue_dir() + "/processing-" + taken["guid"].get<std::string>() + "-ext"));

  // The restarted daemon reattaches to the same directories and serves at once.
  const auto restart = std::chrono::steady_clock::now();
  d = env.start();
  ASSERT_TRUE(d->wait_serving(serving_lines + 1)) << d->log();
  const double serving_ms = ms_since(restart);
  HttpsClient c(env.port, env.client());
  auto a = c.request("POST", std::string(BASE) + "/jobs", "{}");
  EXPECT_EQ(a.status, 201) << a.body;
  const double first_201_ms = ms_since(restart);
  const std::string some_id = *ids.begin();
  auto g = c.request("GET", std::string(BASE) + "/jobs/" + some_id);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, read_file(env.store_dir() + "/raw-" + some_id));

  const auto statuses = load.statuses();
  std::cout << "kill -9 under load: posted " << load.posted() << ", acknowledged " << ids.size() << ", lost "
            << problems.size() << ", other answers " << (statuses.size() - statuses.count(201))
            << ", broken connections " << load.connection_errors() << ", records on disk "
            << disk.records.size() << ", entries " << disk.entries_by_job.size() << ", tmp leftovers "
            << disk.leftovers.size() << "; restart serving after " << serving_ms << " ms, first 201 after "
            << first_201_ms << " ms\n";
  RecordProperty("acknowledged", static_cast<int>(ids.size()));
  RecordProperty("lost", static_cast<int>(problems.size()));
}

}  // namespace
}  // namespace tarvo_test
