// Disk faults met by the filesystem queue, made by a file system that fails
// chosen calls, so that they run without root or a mount of their own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "support/fake_clock.hpp"
#include "support/faulty_file_system.hpp"
#include "support/test_support.hpp"
#include "velder/datasource/aqueue/filesystem_queue.hpp"
#include "velder/errors.hpp"

namespace {

using namespace std::chrono_literals;
using Call = tarvo_test::FaultyFileSystem::Call;
using omblen::DateTime;
using tarvo_test::list_dir;
using tarvo_test::TempDir;
using velder::QueueFailure;
using velder::datasource::aqueue::LinuxExt4Queue;

DateTime mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + path);
  return DateTime(std::chrono::microseconds(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 +
                                            st.st_mtim.tv_nsec / 1000));
}

struct QueueFaults : ::testing::Test {
  TempDir dir;
  std::string queue_dir = dir / "queue";
  tarvo_test::FaultyFileSystem fs;
  tarvo_test::FakeClock clock{omblen::make_datetime(2030, 1, 2, 3, 4, 5, 678901)};
  DateTime& now = clock.now;
  LinuxExt4Queue q{"jobs", 60s, dir.path(), false, std::nullopt, std::nullopt, fs, clock.fn()};
  std::string entry(const std::string& state, const std::string& guid) const {
    return queue_dir + "/" + state + "-" + guid + "-ext";
  }
};

// A write refused part-way, or a sync that fails, leaves no entry and no
// temporary file behind, and the caller learns of it.
TEST_F(QueueFaults, ARefusedWriteQueuesNothingAndLeavesNothing) {
  struct Case {
    const char* name;
    void (*arm)(tarvo_test::FaultyFileSystem&);
    int err;
  };
  const Case cases[] = {
      {"ENOSPC in the middle of an entry",
       [](auto& f) {
         f.short_write(1, 3);
         f.fail(Call::write, ENOSPC, 2);
       },
       ENOSPC},
      {"EIO on the data sync", [](auto& f) { f.fail(Call::sync, EIO); }, EIO},
      {"EACCES on the rename", [](auto& f) { f.fail(Call::rename, EACCES); }, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs.heal();
    c.arm(fs);
    try {
      q.queue_item({{"job_id", "x"}});
      ADD_FAILURE() << "queued";
    } catch (const QueueFailure& e) {
      try {
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "nothing nested";
      } catch (const omblen::IOError& inner) {
        EXPECT_EQ(inner.error_number(), c.err);
      }
    }
    EXPECT_EQ(list_dir(queue_dir), std::vector<std::string>{});
    fs.heal();
    EXPECT_EQ(q.get_count(), 0);
  }
}

// A take whose rename is refused (not lost to a competitor) keeps the entry
// in its place: waiting, with the time it had.
TEST_F(QueueFaults, ATakeRefusedWithEaccesPutsTheEntrysTimeBack) {
  q.queue_item({{"job_id", "x"}});
  const std::vector<std::string> names = list_dir(queue_dir);
  ASSERT_EQ(names.size(), 1u);
  const std::string path = queue_dir + "/" + names.front();
  const DateTime before = mtime_of(path);
  now += 1h;
  fs.fail(Call::rename, EACCES);
  try {
    q.get_next_item();
    ADD_FAILURE() << "taken";
  } catch (const omblen::IOError& e) {
    EXPECT_EQ(e.error_number(), EACCES);
  }
  EXPECT_EQ(list_dir(queue_dir), names);
  EXPECT_EQ(mtime_of(path), before);
  // Taken once the file system lets it.
  const auto taken = q.get_next_item();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->item["job_id"], "x");
}

// Another process taking or deleting the entry a take chose, at any step
// between the listing and the rename, is no failure of the queue: the take
// goes on to the next entry, or answers nothing when none is left. Only other
// errors reach the caller.
TEST_F(QueueFaults, AnEntryGoneUnderATakeIsPassedOver) {
  struct Case {
    const char* name;
    Call call;
    int err;
    bool second_entry;
    // What the take gives: the second entry, nothing, or the error.
    enum { second, nothing, queue_failure } outcome;
  };
  const Case cases[] = {
      {"gone before its time is read", Call::stat, ENOENT, true, Case::second},
      {"gone before it is touched", Call::set_times, ENOENT, true, Case::second},
      {"gone before it is renamed", Call::rename, ENOENT, true, Case::second},
      {"the only entry, gone before it is renamed", Call::rename, ENOENT, false, Case::nothing},
      {"its time unreadable for another reason", Call::stat, EACCES, true, Case::queue_failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs.heal();
    for (const std::string& name : list_dir(queue_dir)) ::unlink((queue_dir + "/" + name).c_str());
    const std::string first = q.queue_item({{"n", 1}});
    std::string second;
    if (c.second_entry) second = q.queue_item({{"n", 2}});
    // The first is the older.
    const timespec older[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, entry("queued", first).c_str(), older, 0), 0);
    fs.fail(c.call, c.err, 1, false, "queued-" + first);
    switch (c.outcome) {
      case Case::second: {
        const auto taken = q.get_next_item();
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->guid, second);
        break;
      }
      case Case::nothing:
        EXPECT_EQ(q.get_next_item(), std::nullopt);
        break;
      case Case::queue_failure:
        EXPECT_THROW(q.get_next_item(), QueueFailure);
        break;
    }
    // The fault stood for another process: the entry itself is untouched.
    struct stat st {};
    EXPECT_EQ(::stat(entry("queued", first).c_str(), &st), 0);
  }
}

// The sweep cannot return an expired entry: it says so and the entry stays
// in processing. Its time was set for the return already, so it comes back
// one visibility timeout later.
TEST_F(QueueFaults, ASweepWhoseReturnIsRefusedLeavesTheEntryInProcessing) {
  const std::string guid = q.queue_item({{"job_id", "x"}});
  ASSERT_TRUE(q.get_next_item());
  now += 2min;
  fs.fail(Call::rename, EACCES);
  EXPECT_THROW(q.get_count(), QueueFailure);
  EXPECT_EQ(list_dir(queue_dir), std::vector<std::string>{"processing-" + guid + "-ext"});
  EXPECT_EQ(q.get_count(), 0);
  now += 2min;
  EXPECT_EQ(q.get_count(), 1);
  EXPECT_EQ(list_dir(queue_dir), std::vector<std::string>{"queued-" + guid + "-ext"});
}

// An expired entry that its late consumer deletes while a sweep returns it is
// no failure of the sweep: there is nothing left to return.
TEST_F(QueueFaults, AnExpiredEntryDeletedUnderTheSweepIsNoFailure) {
  const std::string guid = q.queue_item({{"job_id", "x"}});
  ASSERT_TRUE(q.get_next_item());
  now += 2min;
  // The rename finds no entry, as after the consumer's unlink.
  fs.fail(Call::rename, ENOENT);
  const int renames = fs.calls(Call::rename);
  EXPECT_NO_THROW(q.get_count());
  EXPECT_EQ(fs.calls(Call::rename), renames + 1) << "the sweep did try to return it";
}

// Writes that come back short are carried on: the entry is whole.
TEST_F(QueueFaults, ShortWritesStillQueueTheWholeEntry) {
  fs.short_write(1, 1);
  fs.short_write(2, 2);
  q.queue_item({{"job_id", "a long enough job id"}});
  const auto taken = q.get_next_item();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->item["job_id"], "a long enough job id");
}

// A failed listing is the consuming operations' "inaccessible" failure.
TEST_F(QueueFaults, AFailedListingIsAQueueFailure) {
  q.queue_item({{"job_id", "x"}});
  fs.fail(Call::list, EIO);
  EXPECT_THROW(q.get_next_item(), QueueFailure);
  EXPECT_EQ(q.get_count(), 1);
}

// A queue over a directory of waiting entries follows it from when it is built:
// its first intake sweeps without listing them all (a long wait under the
// queue's lock for a deep queue), and a sweep still finds an entry that expires.
TEST(QueueDepth, TheFirstIntakeOnAFullDirectoryListsNothing) {
  TempDir dir;
  struct statfs sfs {};
  ASSERT_EQ(::statfs(dir.path().c_str(), &sfs), 0);
  constexpr long EXT4 = 0xEF53, XFS = 0x58465342, BTRFS = 0x9123683E, TMPFS = 0x01021994;
  if (sfs.f_type != EXT4 && sfs.f_type != XFS && sfs.f_type != BTRFS && sfs.f_type != TMPFS)
    GTEST_SKIP() << "changes on this file system are not followed";
  const std::string queue_dir = dir / "queue";
  ASSERT_EQ(::mkdir(queue_dir.c_str(), 0777), 0);
  for (int i = 0; i < 50; ++i)
    tarvo_test::write_file(queue_dir + "/queued-" + std::to_string(1000 + i) + "-ext", "{}");
  tarvo_test::write_file(queue_dir + "/processing-taken-ext", "{\"job_id\": \"t\"}");
  tarvo_test::FaultyFileSystem fs;
  tarvo_test::FakeClock clock{omblen::make_datetime(2030, 1, 2, 3, 4, 5, 678901)};
  // Taken just now, by the queue's clock.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now.time_since_epoch()).count();
  const timespec taken_at[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (queue_dir + "/processing-taken-ext").c_str(), taken_at, 0), 0);
  LinuxExt4Queue q{"jobs", 60s, dir.path(), true, std::nullopt, std::nullopt, fs, clock.fn()};
  // Every listing from here on fails: intake must not need one.
  fs.fail(Call::list, EIO, 1, true);
  q.queue_item({{"job_id", "a"}});
  q.queue_item({{"job_id", "b"}});
  EXPECT_EQ(list_dir(queue_dir).size(), 53u);
  struct stat st {};
  EXPECT_EQ(::stat((queue_dir + "/processing-taken-ext").c_str(), &st), 0);
  // The processing entry known from the start comes back once expired.
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (queue_dir + "/processing-taken-ext").c_str(), old, 0), 0);
  q.queue_item({{"job_id", "c"}});
  EXPECT_NE(::stat((queue_dir + "/processing-taken-ext").c_str(), &st), 0);
  EXPECT_EQ(::stat((queue_dir + "/queued-taken-ext").c_str(), &st), 0);
}

}  // namespace
