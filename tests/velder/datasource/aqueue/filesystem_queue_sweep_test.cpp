// The expired-entry sweep must see every change another process makes to the
// queue directory between two sweeps of this one: entries that appear in
// processing, entries that leave it, a directory replaced at its path, more
// changes than the kernel queues notifications for, and a forked child that
// sweeps the same directory.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "omblen/files.hpp"
#include "omblen/log/logger.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "velder/datasource/aqueue/filesystem_queue.hpp"
#include "velder/errors.hpp"

namespace {

using namespace std::chrono_literals;
using omblen::DateTime;
using omblen::Json;
using tarvo_test::list_dir;
using tarvo_test::TempDir;
using velder::datasource::aqueue::LinuxExt4Queue;

constexpr auto TIMEOUT = std::chrono::hours(1);
const std::string GUID = "0123456789abcdef0123456789abcdef";

// Runs a shell command in a child process; the queue's own process does not
// make the change.
void sh(const std::string& command) {
  const auto r = tarvo_test::run_command({"sh", "-c", command});
  ASSERT_EQ(r.exit_code, 0) << command << ": " << r.err;
}

class SweepFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    omblen::set_durable_writes(false);
    queue_ = std::make_unique<LinuxExt4Queue>("jobs", TIMEOUT, dir_.path(), false, std::nullopt, std::nullopt,
                                              omblen::FileSystem::posix(), clock_.fn());
  }
  void TearDown() override { omblen::set_durable_writes(true); }

  std::string qdir() const { return dir_ / "queue"; }
  std::string processing() const { return qdir() + "/processing-" + GUID + "-ext"; }
  std::string queued() const { return qdir() + "/queued-" + GUID + "-ext"; }
  // Every later sweep sees the processing entries as long expired.
  void jump_past_timeout() { clock_.now = omblen::utcnow() + TIMEOUT + 1h; }
  // Back to the time of the entries the shell writes.
  void back_to_now() { clock_.now = omblen::utcnow(); }

  TempDir dir_;
  tarvo_test::FakeClock clock_{omblen::utcnow()};
  std::unique_ptr<LinuxExt4Queue> queue_;
};

TEST_F(SweepFixture, AProcessingEntryThatAppearsAfterASweepIsReturnedWhenExpired) {
  const struct {
    const char* how;
    std::string command;
  } cases[] = {
      {"written", "printf '{\"job_id\":\"a\"}' > " + processing()},
      {"renamed into place",
       "printf '{\"job_id\":\"a\"}' > " + qdir() + "/tmpx && mv " + qdir() + "/tmpx " + processing()},
      {"taken from waiting",
       "printf '{\"job_id\":\"a\"}' > " + queued() + " && mv " + queued() + " " + processing()},
      {"linked", "printf '{\"job_id\":\"a\"}' > " + dir_.path() + "/outside && ln " + dir_.path() +
                     "/outside " + processing()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    back_to_now();
    EXPECT_EQ(queue_->get_count(), 0);  // a sweep of the empty directory first
    sh(c.command);
    EXPECT_EQ(queue_->get_count(), 0);  // fresh: still processing
    jump_past_timeout();
    EXPECT_EQ(queue_->get_count(), 1);
    EXPECT_EQ(list_dir(qdir()), std::vector<std::string>{"queued-" + GUID + "-ext"});
    ::unlink(queued().c_str());
  }
}

TEST_F(SweepFixture, AnEntryThatLeftProcessingMeanwhileIsNotReturnedAgain) {
  const struct {
    const char* how;
    std::string command;
    long count;
  } cases[] = {
      {"deleted by its consumer", "rm " + processing(), 0},
      {"returned by another process", "mv " + processing() + " " + queued() + " && touch " + queued(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    back_to_now();
    sh("printf '{}' > " + processing());
    EXPECT_EQ(queue_->get_count(), 0);  // the sweep has seen it processing
    sh(c.command);
    jump_past_timeout();
    omblen::log::LogCapture capture;
    // No rename of a vanished entry is attempted, so no race is reported.
    EXPECT_EQ(queue_->get_count(), c.count);
    EXPECT_TRUE(capture.records().empty());
    ::unlink(queued().c_str());
  }
}

TEST_F(SweepFixture, ADirectoryReplacedAtItsPathIsSweptAsItIsNow) {
  EXPECT_EQ(queue_->get_count(), 0);
  sh("rm -r " + qdir() + " && mkdir " + qdir() + " && printf '{}' > " + processing());
  jump_past_timeout();
  EXPECT_EQ(queue_->get_count(), 1);
  EXPECT_EQ(list_dir(qdir()), std::vector<std::string>{"queued-" + GUID + "-ext"});

  // Its parent moved away and a new one made in its place: no notification
  // reaches the old directory's watch, yet the path names another directory.
  const std::string old_parent = dir_.path() + ".old";
  sh("mv " + dir_.path() + " " + old_parent + " && mkdir -p " + qdir() + " && printf '{}' > " + processing());
  EXPECT_EQ(queue_->get_count(), 1);
  EXPECT_EQ(list_dir(qdir()), std::vector<std::string>{"queued-" + GUID + "-ext"});
  std::filesystem::remove_all(old_parent);

  sh("rm -r " + qdir());
  try {
    queue_->get_count();
    FAIL() << "no exception";
  } catch (const velder::QueueFailure& e) {
    EXPECT_EQ(e.message(), "No such queue as " + qdir());
  }
}

TEST_F(SweepFixture, MoreChangesThanTheKernelQueuesLeaveNothingUnseen) {
  EXPECT_EQ(queue_->get_count(), 0);
  long limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // Other files (temporary ones, say) changing in bulk, then the entry.
  for (long i = 0; i < limit + 1000; ++i) {
    const std::string name = qdir() + "/tmp" + std::to_string(i);
    std::ofstream(name) << "x";
  }
  tarvo_test::write_file(processing(), "{}");
  jump_past_timeout();
  EXPECT_EQ(queue_->get_count(), 1);
  EXPECT_TRUE(std::filesystem::exists(queued()));
}

TEST_F(SweepFixture, AForkedChildSweepingTheSameDirectoryHidesNothingFromItsParent) {
  EXPECT_EQ(queue_->get_count(), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    // A fresh entry, then a sweep of the child's own: nothing has expired yet.
    int rc = 0;
    try {
      tarvo_test::write_file(processing(), "{}");
      if (queue_->get_count() != 0) rc = 2;
    } catch (...) {
      rc = 3;
    }
    ::_exit(rc);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  jump_past_timeout();
  EXPECT_EQ(queue_->get_count(), 1);
  EXPECT_TRUE(std::filesystem::exists(queued()));
}

}  // namespace

// Between looking at an expired entry and renaming it, another process's
// sweep could return it and a consumer take it afresh; the rename would then
// take it from that consumer. Returns are therefore decided under an
// exclusive lock on the directory that every process's sweep takes, and only
// when there is something to return.
TEST_F(SweepFixture, ReturnsWaitForTheSweepOfAnotherProcessAndNothingElseDoes) {
  const std::string ready = dir_.path() + "/locked";
  // Another process holds the directory's lock for a while.
  std::thread holder([&] { sh("flock -x " + qdir() + " -c 'touch " + ready + "; sleep 0.8'"); });
  ASSERT_TRUE(tarvo_test::eventually([&] { return std::filesystem::exists(ready); }, 10s));

  sh("printf '{}' > " + processing());
  const auto ms_of = [](auto f) {
    const auto t = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
        .count();
  };
  // Fresh: nothing to return, no waiting.
  EXPECT_LT(ms_of([&] { EXPECT_EQ(queue_->get_count(), 0); }), 300);
  jump_past_timeout();
  // Expired: returned once the other process lets go.
  EXPECT_GE(ms_of([&] { EXPECT_EQ(queue_->get_count(), 1); }), 300);
  EXPECT_EQ(list_dir(qdir()), (std::vector<std::string>{"queued-" + GUID + "-ext"}));
  holder.join();
}
