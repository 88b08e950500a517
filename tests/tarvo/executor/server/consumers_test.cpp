// One queue directory, the daemon under load as the producer and several
// consumer processes, as a worker service would run: forked processes on the
// queue library, tarvo-admin runs, and one consumer killed while it holds
// entries. Every job is delivered, none to two consumers at once, none lost,
// and what the killed one held comes back after the visibility timeout.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "omblen/files.hpp"
#include "omblen/json.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"
#include "tarvo/executor/server/fault_support.hpp"
#include "velder/datasource/aqueue/filesystem_queue.hpp"
#include "velder/errors.hpp"

namespace tarvo_test {
namespace {

using velder::datasource::aqueue::LinuxExt4Queue;

constexpr int kVisibilitySeconds = 2;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One line per event, appended and flushed at once so a killed consumer's
// takes are on record: "T {guid} {job} {ns} {since}" taken, "D {guid} {job}
// {ns} {since}" done; {ns} is when the event was logged, {since} when the call
// that led to it began.
class EventLog {
 public:
  explicit EventLog(const std::string& path) : f_(std::fopen(path.c_str(), "a")) {}
  ~EventLog() {
    if (f_) std::fclose(f_);
  }
  void add(char kind, const std::string& guid, const std::string& job, std::int64_t since) {
    std::fprintf(f_, "%c %s %s %lld %lld\n", kind, guid.c_str(), job.c_str(),
                 static_cast<long long>(now_ns()), static_cast<long long>(since));
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
};

// A worker process: takes, "processes" and deletes entries until the stop
// file exists and the queue gives nothing. With `hold`, it takes that many
// entries without deleting them and then waits to be killed.
[[noreturn]] void consume(const std::string& prefix, const std::string& log_path,
                          const std::string& stop_file, int hold) {
  // Bounded even when the test that forked it has died.
  ::alarm(90);
  int code = 0;
  try {
    omblen::set_durable_writes(false);
    LinuxExt4Queue q("executor", std::chrono::seconds(kVisibilitySeconds), prefix, true);
    EventLog log(log_path);
    int held = 0;
    for (;;) {
      std::optional<velder::datasource::aqueue::QueueItem> qi;
      const std::int64_t take_began = now_ns();
      try {
        qi = q.get_next_item();
      } catch (const std::exception&) {
        continue;  // another process won a race; the entry is theirs
      }
      if (!qi) {
        if (::access(stop_file.c_str(), F_OK) == 0) break;
        ::usleep(2000);
        continue;
      }
      const std::string job = qi->item.at("job_id").get<std::string>();
      log.add('T', qi->guid, job, take_began);
      if (hold > 0) {
        if (++held == hold) pause();
        continue;
      }
      // The delete's sweep may lose a race to return an expired entry of
      // another consumer; the delete itself is then still to be done.
      for (int attempt = 0;; ++attempt) {
        try {
          q.delete_item(qi->guid);
          break;
        } catch (const velder::QueueFailure&) {
          if (attempt == 20) throw;
        }
      }
      log.add('D', qi->guid, job, now_ns());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "consumer: %s\n", e.what());
    code = 1;
  }
  std::fflush(nullptr);
  _exit(code);
}

struct Event {
  char kind;
  std::string guid, job;
  std::int64_t ns;
  std::int64_t since;
  std::string who;
};

std::vector<Event> read_events(const std::string& path, const std::string& who) {
  std::vector<Event> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    Event e;
    s >> e.kind >> e.guid >> e.job >> e.ns >> e.since;
    e.who = who;
    if (s) out.push_back(e);
  }
  return out;
}

// Ends the consumers however the test ends: the stop file, then SIGKILL for
// any that is still there after a while.
struct Consumers {
  std::string stop_file;
  std::vector<pid_t> pids;
  tarvo_test::TestThreads admin;
  // Reaps one child and forgets it (its pid may then be reused); its status.
  int wait(pid_t pid) {
    int status = -1;
    ::waitpid(pid, &status, 0);
    pids.erase(std::find(pids.begin(), pids.end(), pid));
    return status;
  }
  ~Consumers() {
    write_file(stop_file, "");
    admin.join();
    for (pid_t pid : pids) {
      if (!tarvo_test::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) != 0; },
                                  std::chrono::seconds(5), std::chrono::milliseconds(10))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
};

TEST(QueueAcrossProcesses, EveryJobDeliveredOnceAndExpiredEntriesComeBack) {
  DaemonEnv env;
  env.options["queue.visibility_timeout"] = std::to_string(kVisibilitySeconds);
  env.write_ini();
  ::mkdir(env.queue_dir().c_str(), 0755);  // so consumers may start before the daemon
  const std::string stop_file = env.dir / "stop";

  // Forked while this process has no other thread.
  constexpr int kWorkers = 3;
  Consumers consumers{stop_file, {}, {}};
  std::vector<std::string> logs;
  for (int i = 0; i < kWorkers + 1; ++i) {
    logs.push_back(env.dir / ("consumer-" + std::to_string(i) + ".log"));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) consume(env.prefix_dir, logs.back(), stop_file, i == kWorkers ? 5 : 0);
    consumers.pids.push_back(pid);
  }
  const pid_t crasher = consumers.pids.back();
  const std::vector<pid_t> workers(consumers.pids.begin(), consumers.pids.end() - 1);

  auto d = env.start();
  ASSERT_TRUE(d->wait_serving()) << d->log();

  // tarvo-admin as a consumer as well, one process per step.
  const std::string admin_log = env.dir / "admin.log";
  std::atomic<int> admin_errors{0};
  consumers.admin.start([&] {
    EventLog log(admin_log);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      const std::int64_t take_began = now_ns();
      auto next = admin(env, {"queue", "next"});
      if (next.exit_code != 0) {
        // A lost race, as for any consumer.
        if (++admin_errors > 500) break;
        continue;
      }
      if (next.out.empty()) {
        if (::access(stop_file.c_str(), F_OK) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      omblen::Json qi = omblen::loads(next.out);
      const std::string guid = qi["guid"];
      log.add('T', guid, qi["item"]["job_id"].get<std::string>(), take_began);
      CommandResult del;
      for (int attempt = 0; attempt < 5; ++attempt)
        if ((del = admin(env, {"queue", "delete", guid})).exit_code == 0) break;
      EXPECT_EQ(del.exit_code, 0) << del.err;
      log.add('D', guid, qi["item"]["job_id"].get<std::string>(), now_ns());
    }
  });

  IntakeLoad load(env.port, env.client(), 8, R"({"package":"p","method":"m"})", std::chrono::seconds(2));
  // The crashing consumer dies holding its entries.
  tarvo_test::eventually([&] { return read_events(logs.back(), "crasher").size() >= 5; },
                         std::chrono::seconds(10), std::chrono::milliseconds(10));
  ::kill(crasher, SIGKILL);
  load.wait();
  const std::set<std::string> ids = load.ids();
  ASSERT_FALSE(ids.empty());
  std::string answers;
  for (const auto& [status, n] : load.statuses())
    answers += std::to_string(status) + ": " + std::to_string(n) + " ";
  EXPECT_EQ(load.statuses().size(), 1u) << "every intake answered 201; got " << answers << "\n" << d->log();

  // Wait until every entry is gone (the held ones after their timeout), then
  // let the consumers finish.
  const auto drain = std::chrono::steady_clock::now();
  tarvo_test::eventually([&] { return list_dir(env.queue_dir()).empty(); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(50));
  const double drained_ms = ms_since(drain);
  write_file(stop_file, "");
  for (pid_t pid : workers) {
    const int status = consumers.wait(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  consumers.admin.join();
  {
    std::string left;
    for (const auto& n : list_dir(env.queue_dir())) left += " " + n;
    EXPECT_TRUE(left.empty()) << "entries left:" << left << "\n" << d->log();
  }

  std::vector<Event> events = read_events(logs.back(), "crasher");
  const std::size_t crasher_takes = events.size();
  for (int i = 0; i < kWorkers; ++i) {
    auto e = read_events(logs[i], "worker " + std::to_string(i));
    events.insert(events.end(), e.begin(), e.end());
  }
  auto e = read_events(admin_log, "tarvo-admin");
  const std::size_t admin_takes =
      std::count_if(e.begin(), e.end(), [](const Event& x) { return x.kind == 'T'; });
  events.insert(events.end(), e.begin(), e.end());

  std::map<std::string, std::vector<const Event*>> takes, dones;
  for (const auto& ev : events) (ev.kind == 'T' ? takes : dones)[ev.job].push_back(&ev);
  std::set<std::string> done_jobs;
  for (const auto& [job, v] : dones) done_jobs.insert(job);
  for (const auto& id : ids) EXPECT_TRUE(done_jobs.count(id)) << id << " was acknowledged but never finished";
  // A request whose answer the client gave up on may still have been
  // accepted: such a job is delivered too, and has its record.
  for (const auto& job : done_jobs) {
    if (ids.count(job)) continue;
    EXPECT_TRUE(std::filesystem::exists(env.store_dir() + "/raw-" + job))
        << job << " was delivered but never accepted";
  }
  int redelivered = 0;
  for (const auto& [job, v] : dones) EXPECT_EQ(v.size(), 1u) << job << " finished more than once";
  for (const auto& [job, v] : takes) {
    if (v.size() == 1) continue;
    // Only what the killed consumer held is handed out again, and only once
    // its visibility timeout has passed.
    ASSERT_EQ(v.size(), 2u) << job;
    const Event* first = v[0]->ns < v[1]->ns ? v[0] : v[1];
    const Event* second = first == v[0] ? v[1] : v[0];
    EXPECT_EQ(first->who, "crasher") << job;
    // The entry's time is set inside the first take, so after that call
    // began; allow for the file system's coarse clock.
    EXPECT_GE(second->ns - first->since, std::int64_t{kVisibilitySeconds} * 1000000000 - 50000000) << job;
    ++redelivered;
  }
  EXPECT_EQ(redelivered, 5);
  EXPECT_EQ(crasher_takes, 5u);
  std::cout << "producer and consumers: acknowledged " << ids.size() << ", delivered " << done_jobs.size()
            << ", lost " << (ids.size() - done_jobs.size()) << ", taken by tarvo-admin " << admin_takes
            << " (lost races " << admin_errors << "), held by the killed consumer and delivered again "
            << redelivered << ", queue empty " << drained_ms << " ms after the load\n";
}

}  // namespace
}  // namespace tarvo_test
