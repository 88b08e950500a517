// Helpers for the daemon's fault tests: a bounded load of intake requests, a
// check of the queue and store directories after a fault, child processes with
// their own environment, and a small filesystem mounted for one test.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"

namespace tarvo_test {

// Intake requests from `threads` clients, each on its own keep-alive
// connection, until stop() or `limit` passes. A broken connection is opened
// again unless the load is stopping. Thread-safe counters; the ids answered
// 201 are kept.
class IntakeLoad {
 public:
  IntakeLoad(unsigned short port, ClientTls tls, int threads,
             std::string body = R"({"package":"p","method":"m"})",
             std::chrono::milliseconds limit = std::chrono::seconds(20));
  ~IntakeLoad();
  IntakeLoad(const IntakeLoad&) = delete;
  IntakeLoad& operator=(const IntakeLoad&) = delete;

  void stop();  // joins the clients
  void wait();  // joins the clients once their time limit has passed
  long posted() const { return posted_.load(); }
  long acknowledged() const { return acknowledged_.load(); }
  long connection_errors() const { return connection_errors_.load(); }
  std::map<int, long> statuses() const;
  std::set<std::string> ids() const;

 private:
  void client(int index);

  unsigned short port_;
  ClientTls tls_;
  std::string body_;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> posted_{0}, acknowledged_{0}, connection_errors_{0};
  mutable std::mutex mutex_;
  std::map<int, long> statuses_;
  std::set<std::string> ids_;
  TestThreads threads_;  // last: joined before the members the clients use go
};

// What the queue and store directories hold after a fault.
struct DiskState {
  std::map<std::string, std::vector<std::string>> entries_by_job;  // job id -> queued-/processing- names
  std::set<std::string> records;                                   // job ids with a raw- file
  std::vector<std::string> broken;     // record or entry files that do not read whole
  std::vector<std::string> leftovers;  // names of neither pattern (tmp files of cut writes)
};
DiskState inspect(const std::string& queue_dir, const std::string& store_dir);

// Failures of the promise of a 201: each id has its whole record (it parses,
// names its id, says QUEUED) and exactly one queue entry naming it. Empty when
// all hold.
std::vector<std::string> check_acknowledged(const DiskState& disk, const std::set<std::string>& ids,
                                            const std::string& store_dir);

// Runs `argv` with the environment of this process plus `env`, waits (at most
// `timeout_ms`, then SIGKILL) and returns its exit code and output.
CommandResult run_with_env(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, int timeout_ms = 20000);

// tarvo-admin over a daemon's configuration and work path.
CommandResult admin(const DaemonEnv& env, const std::vector<std::string>& args);

// This process in a mount namespace of its own (children inherit it), so that
// mounts made by the test vanish with it. Empty when that is allowed, else the
// reason (for GTEST_SKIP).
std::string enter_private_mount_namespace();

// A tmpfs of `size` (mount's syntax, "2m") on `dir`, unmounted on destruction.
class Tmpfs {
 public:
  Tmpfs(std::string dir, const std::string& size);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  // Empty when mounted, else the reason.
  const std::string& error() const { return error_; }
  // Remounts read-only or read-write; false with errno on failure.
  bool set_read_only(bool ro);
  // Free bytes on the filesystem.
  long long free_bytes() const;

 private:
  std::string dir_;
  std::string size_;
  std::string error_;
  bool mounted_ = false;
};

// Fills the filesystem holding `dir` with one file until writing fails with
// ENOSPC; returns the file's path.
std::string fill_disk(const std::string& dir);

// Milliseconds since `t`.
inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace tarvo_test
