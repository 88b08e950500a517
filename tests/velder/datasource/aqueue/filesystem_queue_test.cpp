// tarvo-test-labels: tsan

#include "velder/datasource/aqueue/filesystem_queue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "omblen/access_control.hpp"
#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "velder/errors.hpp"

namespace {

using namespace std::chrono_literals;
using omblen::DateTime;
using omblen::Json;
using tarvo_test::list_dir;
using tarvo_test::read_file;
using tarvo_test::TempDir;
using tarvo_test::write_file;
using velder::QueueFailure;
using velder::datasource::aqueue::LinuxExt4Queue;
using velder::datasource::aqueue::PosixFilesystemQueue;
using velder::datasource::aqueue::WindowsQueue;

// Tests age an entry by setting its modification time back, so nothing has to sleep for a minute,
// and entries written during a test stay fresh.
constexpr auto TIMEOUT = std::chrono::seconds(60);
const std::regex QUEUED_NAME("queued-[0-9a-f]{32}-ext");

// DateTime counts microseconds, so 1,500,000 becomes 1 second plus 500,000,000 nanoseconds. The
// time must not lie before 1970, as a negative remainder is no valid nanosecond value. A failed
// ASSERT leaves only this helper; the calling test runs on.
void set_mtime(const std::string& path, DateTime t) {
  auto us = t.time_since_epoch().count();
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

// Nanoseconds are cut down to whole microseconds, so a time stored by set_mtime reads back exactly
// equal. Failure throws because a gtest ASSERT cannot be used in a function that returns a value.
DateTime get_mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + path);
  return DateTime(std::chrono::microseconds(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 +
                                            st.st_mtim.tv_nsec / 1000));
}

// The first nested IOError's errno in an exception chain, if any.
std::optional<int> nested_errno(const std::exception& e) {
  // An IOError that carries no error number does not end the search; the exceptions nested inside
  // it are still examined.
  if (auto* io = dynamic_cast<const omblen::IOError*>(&e); io && io->error_number())
    return io->error_number();
  try {
    // Does nothing when no exception is nested, and control then reaches the empty result below.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return nested_errno(inner);
  }
  return std::nullopt;
}

// Each test gets its own temporary directory. The queue's constructor creates queue_dir, so a test
// must build a queue before it writes entries there by hand. The member order matters: queue_dir
// is computed from dir.
struct QueueFixture : ::testing::Test {
  TempDir dir;
  std::string queue_dir = dir / "queue";
};

// --- queuing -----------------------------------------------------------------

struct ContentCase {
  const char* item;
  // The exact bytes expected in the entry's file, not merely equivalent JSON.
  const char* content;
};

// gtest finds this by overload and shows the item in failure output instead of the raw bytes of
// the struct.
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.item; }

class QueueContent : public QueueFixture, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(QueueContent, WritesOneEntryWithSortedCompactJson) {
  LinuxExt4Queue q("jobs", TIMEOUT, dir.path());
  std::string guid = q.queue_item(Json::parse(GetParam().item));

  // Fatal on mismatch, because the file name checked next is built from this guid.
  ASSERT_TRUE(std::regex_match(guid, std::regex("[0-9a-f]{32}"))) << guid;
  std::string name = "queued-" + guid + "-ext";
  // Comparing the whole listing also catches a temporary file left beside the entry.
  EXPECT_EQ(list_dir(queue_dir), std::vector<std::string>{name});
  EXPECT_EQ(read_file(queue_dir + "/" + name), GetParam().content);
}

// The second case has its keys out of order at both levels, so sorting must reach nested objects.
// The third shows that an empty object is a valid item.
INSTANTIATE_TEST_SUITE_P(Items, QueueContent,
                         ::testing::Values(ContentCase{R"({"job_id": "abc"})", R"({"job_id":"abc"})"},
                                           ContentCase{R"({"b": 1, "a": {"d": 2, "c": 3}})",
                                                       R"({"a":{"c":3,"d":2},"b":1})"},
                                           ContentCase{R"({})", R"({})"}));

// The items are all valid JSON, so parsing succeeds and the refusal comes from queue_item itself.
// The directory must stay empty after all five attempts.
TEST_F(QueueFixture, NonObjectItemIsRefusedAndNothingWritten) {
  LinuxExt4Queue q("jobs", TIMEOUT, dir.path());
  for (const char* text : {"[1, 2]", "\"job\"", "7", "null", "true"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(q.queue_item(Json::parse(text)), omblen::ValueError);
  }
  EXPECT_TRUE(list_dir(queue_dir).empty());
}

TEST_F(QueueFixture, ConcurrentQueuingLeavesEveryEntryAndNoTemporaryFiles) {
  constexpr int THREADS = 16, PER_THREAD = 50;
  LinuxExt4Queue q("jobs", TIMEOUT, dir.path());
  // Sized before the threads start, and each thread appends only to its own inner vector, so the
  // results need no lock.
  std::vector<std::vector<std::string>> guids(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      // The thread number t is captured by value, since the loop goes on changing its own t while
      // the threads run.
      for (int i = 0; i < PER_THREAD; ++i) guids[t].push_back(q.queue_item(Json{{"t", t}, {"i", i}}));
    });
  for (auto& th : threads) th.join();

  std::set<std::string> expected;
  for (const auto& g : guids)
    for (const auto& id : g) expected.insert("queued-" + id + "-ext");
  // A set drops duplicates, so a size of 16 * 50 = 800 proves that no two calls returned the same
  // guid.
  ASSERT_EQ(expected.size(), static_cast<size_t>(THREADS * PER_THREAD));
  auto names = list_dir(queue_dir);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_EQ(names.size(), expected.size());
  EXPECT_EQ(q.get_count(), THREADS * PER_THREAD);
}

// --- counting and the visibility timeout ---------------------------------------

TEST_F(QueueFixture, CountSkipsProcessingAndStrayFilesUntilTheTimeoutRunsOut) {
  LinuxExt4Queue q("jobs", TIMEOUT, dir.path());
  for (int i = 0; i < 3; ++i) q.queue_item(Json{{"n", i}});
  const std::string guid = "0123456789abcdef0123456789abcdef";
  const std::string processing = queue_dir + "/processing-" + guid + "-ext";
  write_file(processing, R"({"n":3})");
  // This name starts with neither queued- nor processing-, so it must be left out of both counts
  // and still be there at the end.
  write_file(queue_dir + "/tmpleftover", "partial");

  EXPECT_EQ(q.get_count(), 3);
  EXPECT_TRUE(std::filesystem::exists(processing));

  // Backdated by 120 seconds against a timeout of 60, so the next count returns the entry first
  // and gives 3 + 1 = 4.
  set_mtime(processing, omblen::utcnow() - 2 * TIMEOUT);
  const DateTime before = omblen::utcnow();
  EXPECT_EQ(q.get_count(), 4);
  const std::string queued = queue_dir + "/queued-" + guid + "-ext";
  EXPECT_FALSE(std::filesystem::exists(processing));
  ASSERT_TRUE(std::filesystem::exists(queued));
  EXPECT_EQ(read_file(queued), R"({"n":3})");
  // The rename alone would keep the backdated time. The returned entry must instead carry the time
  // of its return.
  EXPECT_GE(get_mtime(queued), before);
  EXPECT_TRUE(std::filesystem::exists(queue_dir + "/tmpleftover"));
}

struct BoundaryCase {
  const char* label;
  std::chrono::microseconds age;  // how long before "now" the entry was last touched
  // True if the sweep must rename the entry from processing to queued.
  bool returned;
};

void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.label; }

class VisibilityBoundary : public QueueFixture, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(VisibilityBoundary, OnlyStrictlyOlderEntriesReturn) {
  // A frozen clock makes ages exact to the microsecond, which a running one could not. The
  // non-zero fraction would expose any rounding to whole seconds.
  tarvo_test::FakeClock clock(omblen::make_datetime(2024, 5, 6, 7, 8, 9, 123456));
  const DateTime now = clock.now;
  LinuxExt4Queue q("jobs", TIMEOUT, dir.path(), false, std::nullopt, std::nullopt,
                   omblen::FileSystem::posix(), clock.fn());
  const std::string processing = queue_dir + "/processing-abc-ext";
  const std::string queued = queue_dir + "/queued-abc-ext";
  write_file(processing, "{}");
  set_mtime(processing, now - GetParam().age);

  EXPECT_EQ(q.get_count(), GetParam().returned ? 1 : 0);
  EXPECT_EQ(std::filesystem::exists(queued), GetParam().returned);
  EXPECT_EQ(std::filesystem::exists(processing), !GetParam().returned);
  if (GetParam().returned) {
    // Exact equality shows that the stamp comes from the clock handed to the queue, not from the
    // system time.
    EXPECT_EQ(get_mtime(queued), now);
  }
}

// With a timeout of 60 s the ages are 59.999999 s, 60 s, 60.000001 s and 600 s; an age equal to
// the timeout still counts as processing. The labels become test names, so they must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Ages, VisibilityBoundary,
                         ::testing::Values(BoundaryCase{"Younger", TIMEOUT - 1us, false},
                                           BoundaryCase{"ExactlyTheTimeout", TIMEOUT, false},
                                           BoundaryCase{"OneMicrosecondOlder", TIMEOUT + 1us, true},
                                           BoundaryCase{"MuchOlder", 10 * TIMEOUT, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(QueueFixture, SweepRunsBeforeQueuingToo) {
  LinuxExt4Queue q("jobs", TIMEOUT, dir.path());
  const std::string processing = queue_dir + "/processing-abc-ext";
  write_file(processing, "{}");
  set_mtime(processing, omblen::utcnow() - 2 * TIMEOUT);
  // No count is taken in this test, so only queue_item can have moved the expired entry.
  q.queue_item(Json{{"x", 1}});
  EXPECT_TRUE(std::filesystem::exists(queue_dir + "/queued-abc-ext"));
  EXPECT_FALSE(std::filesystem::exists(processing));
}

TEST_F(QueueFixture, EntryGoneBeforeItsTimeIsReadIsSkipped) {
  LinuxExt4Queue q("jobs", TIMEOUT, dir.path());
  // A dangling link stands in for an entry deleted between listing and stat.
  std::filesystem::create_symlink(dir / "nowhere", queue_dir + "/processing-gone-ext");
  // A second, truly expired entry shows that the sweep carries on past the one it cannot stat,
  // which adds nothing to the count.
  const std::string processing = queue_dir + "/processing-abc-ext";
  write_file(processing, "{}");
  set_mtime(processing, omblen::utcnow() - 2 * TIMEOUT);
  EXPECT_EQ(q.get_count(), 1);
  EXPECT_TRUE(std::filesystem::exists(queue_dir + "/queued-abc-ext"));
}

// The directory disappears after construction, so both operations must notice it on their own and
// report the same message.
TEST_F(QueueFixture, VanishedQueueDirectoryIsAQueueFailure) {
  LinuxExt4Queue q("jobs", TIMEOUT, dir.path());
  std::filesystem::remove_all(queue_dir);
  const std::string expected = "No such queue as " + queue_dir;
  try {
    q.get_count();
    ADD_FAILURE() << "get_count did not throw";
  } catch (const QueueFailure& e) {
    EXPECT_EQ(e.message(), expected);
  }
  try {
    q.queue_item(Json{{"a", 1}});
    ADD_FAILURE() << "queue_item did not throw";
  } catch (const QueueFailure& e) {
    EXPECT_EQ(e.message(), expected);
  }
}

TEST_F(QueueFixture, FailedMoveInTheSweepIsLoggedAndThrown) {
  LinuxExt4Queue q("jobs", TIMEOUT, dir.path());
  const std::string processing = queue_dir + "/processing-abc-ext";
  write_file(processing, "{}");
  set_mtime(processing, omblen::utcnow() - 2 * TIMEOUT);
  // The rename has to fail for every user who runs the test, which takes a different obstacle for
  // root than for others.
  if (::geteuid() == 0) {
    // Root ignores directory permissions; a non-empty directory in the way
    // makes the rename fail instead.
    std::filesystem::create_directory(queue_dir + "/queued-abc-ext");
    write_file(queue_dir + "/queued-abc-ext/blocker", "x");
  } else {
    // Read and search permission still let the sweep list the directory and stat the entry;
    // without write permission only the rename is refused.
    std::filesystem::permissions(queue_dir,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }

  const std::string text =
      "Failed to move item in process_visiblity_timeout -- race condition won by competitor, or no such item "
      "found";
  // Started after the setup, so it holds only what the sweep logs.
  omblen::log::LogCapture capture;
  try {
    q.get_count();
    ADD_FAILURE() << "get_count did not throw";
  } catch (const QueueFailure& e) {
    EXPECT_EQ(e.message(), text);
  }
  bool found = false;
  // Other records may be present, so the test looks for one error with this text and requires that
  // it carries a trace.
  for (const auto& r : capture.records())
    if (r.level == omblen::log::Level::ERROR && r.message == text) {
      found = true;
      EXPECT_FALSE(r.trace.empty());
    }
  EXPECT_TRUE(found) << "no error record";
  // A failed move must not lose the entry: it stays under its processing name.
  EXPECT_TRUE(std::filesystem::exists(processing));
}

// --- construction --------------------------------------------------------------

TEST_F(QueueFixture, ConstructionCreatesTheQueueDirectoryAndRefusesAnExistingOne) {
  const std::string prefix = dir.path();
  {
    // The inner scope destroys this queue before the next is built. Its directory and the queued
    // item must outlive it, as the count at the end relies on both.
    PosixFilesystemQueue q("jobs", TIMEOUT, prefix);
    EXPECT_TRUE(std::filesystem::is_directory(queue_dir));
    EXPECT_EQ(q.internal_path(), queue_dir);
    EXPECT_EQ(q.path_prefix(), prefix);
    EXPECT_EQ(q.visibility_timeout(), TIMEOUT);
    q.queue_item(Json{{"keep", true}});
  }
  try {
    // Without the reconnect flag an existing directory is an error, and the system's errno 17 text
    // is carried inside the message.
    PosixFilesystemQueue again("jobs", TIMEOUT, prefix);
    ADD_FAILURE() << "second construction succeeded";
  } catch (const omblen::ValueError& e) {
    EXPECT_EQ(e.message(),
              "No permissions to create " + prefix + " ([Errno 17] File exists: '" + prefix + "/queue')");
  }
  // The fourth argument allows an existing directory. A count of 1 shows that the earlier item was
  // kept.
  PosixFilesystemQueue reconnected("jobs", TIMEOUT, prefix, true);
  EXPECT_EQ(reconnected.get_count(), 1);
}

TEST_F(QueueFixture, ConstructionErrors) {
  const std::string missing = dir / "missing";
  const std::string file = dir / "plain-file";
  write_file(file, "");
  struct Case {
    std::string prefix;
    bool reconnect;
    std::string message;
  };
  // A missing prefix gives the same message whether or not reconnecting is asked for. A plain file
  // does exist, so it gets past that check and fails only when the directory is made below it,
  // with errno 20.
  const std::vector<Case> cases = {
      {missing, false, "Cannot set up a queue on " + missing + ", path doesn't exist"},
      {missing, true, "Cannot set up a queue on " + missing + ", path doesn't exist"},
      {file, false,
       "No permissions to create " + file + " ([Errno 20] Not a directory: '" + file + "/queue')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    try {
      LinuxExt4Queue q("jobs", TIMEOUT, c.prefix, c.reconnect);
      ADD_FAILURE() << "construction succeeded";
    } catch (const omblen::ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // The failed constructors must not have created the missing prefix as a side effect.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(QueueFixture, OwnerAndGroupApplyToTheDirectoryAndEntries) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ownership";
  LinuxExt4Queue q("jobs", TIMEOUT, dir.path(), false, "nobody", "nogroup");
  std::string guid = q.queue_item(Json{{"a", 1}});
  for (const std::string& p : {queue_dir, queue_dir + "/queued-" + guid + "-ext"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The test relies on nobody and nogroup both having the id 65534 on the host.
    EXPECT_EQ(st.st_uid, 65534u) << p;
    EXPECT_EQ(st.st_gid, 65534u) << p;
  }
}

// An unknown account name reaches the caller as a LookupError from the constructor.
TEST_F(QueueFixture, UnknownOwnerPassesThroughTheConstructor) {
  EXPECT_THROW(LinuxExt4Queue("jobs", TIMEOUT, dir.path(), false, "no-such-user-qq"), omblen::LookupError);
}

// --- names -----------------------------------------------------------------------

TEST(QueueGuidFromFilename, SecondFieldOfTheBaseName) {
  // The directory part is dropped before splitting at hyphens. Splitting the whole of
  // /srv/job-queue/queue/queued-abc-ext would give "queue/queue/queued" as the second field
  // instead of "abc". Names without a second field give an empty string, not an exception.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"queued-abc-ext", "abc"},
      {"processing-0123abcd-ext", "0123abcd"},
      {"/srv/queue/queued-abc-ext", "abc"},
      {"/srv/job-queue/queue/queued-abc-ext", "abc"},
      {"/srv/job-queue/queue/processing-def-ext", "def"},
      {"queued-abc", "abc"},
      {"queued", ""},
      {"/srv/job-queue/queue/tmpfile", ""},
      {"", ""},
  };
  for (const auto& [name, guid] : cases)
    EXPECT_EQ(PosixFilesystemQueue::get_guid_from_filename(name), guid) << name;
}

TEST_F(QueueFixture, TypeWordAndText) {
  LinuxExt4Queue linux_q("jobs", TIMEOUT, dir.path());
  EXPECT_EQ(linux_q.get_type(), "linux_ext4");
  EXPECT_EQ(linux_q.str(), "Queue(linux_ext4)/jobs");
  // Both queues would use the same "queue" subdirectory under one prefix, and the second
  // constructor would refuse it, so each gets its own.
  TempDir other;
  WindowsQueue win_q("wq", TIMEOUT, other.path());
  EXPECT_EQ(win_q.get_type(), "linux_ext4");
  EXPECT_EQ(win_q.str(), "Queue(linux_ext4)/wq");
}

// --- the Windows queue -------------------------------------------------------------

class RecordingAccessControl : public omblen::AccessControl {
 public:
  // Records the request and changes nothing, so the test needs neither root nor file system
  // support for access lists.
  void add_all_access(const std::string& path, const std::string& account) override {
    calls.emplace_back(path, account);
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

TEST_F(QueueFixture, WindowsQueueGrantsTheUserAccessToEachEntry) {
  // Passed to the queues as a plain pointer and declared before them, so it is destroyed after
  // they are.
  RecordingAccessControl acl;
  WindowsQueue q("wq", TIMEOUT, dir.path(), false, "nobody", &acl);
  EXPECT_TRUE(acl.calls.empty()) << "the queue directory is not re-owned";
  std::string guid = q.queue_item(Json{{"a", 1}});
  const std::string entry = queue_dir + "/queued-" + guid + "-ext";
  EXPECT_EQ(read_file(entry), R"({"a":1})");
  ASSERT_EQ(acl.calls.size(), 1u);
  // The grant must name the entry's final queued path, not a temporary one.
  EXPECT_EQ(acl.calls[0], std::make_pair(entry, std::string("nobody")));

  // Reconnects because the directory already exists. With no user given, queuing must add no
  // grant, so the number of calls stays at 1.
  WindowsQueue no_user("wq", TIMEOUT, dir.path(), true, std::nullopt, &acl);
  no_user.queue_item(Json{{"b", 2}});
  EXPECT_EQ(acl.calls.size(), 1u);
}

TEST_F(QueueFixture, WindowsQueueReplacesAnExistingTargetWithARealAcl) {
  // No access control object is passed here, so the queue's default one does the work.
  WindowsQueue q("wq", TIMEOUT, dir.path(), false, "nobody");
  const std::string target = queue_dir + "/queued-fixed-ext";
  // Longer than the new text, so overwriting in place without truncation would leave a visible
  // tail.
  write_file(target, "old contents that are longer");
  try {
    q.atomically_write_file(target, R"({"new":1})");
  } catch (const QueueFailure& e) {
    // Only a "not supported" errno somewhere in the exception chain skips the test; any other
    // failure is thrown on unchanged.
    if (auto err = nested_errno(e); err && *err == EOPNOTSUPP) GTEST_SKIP() << "no ACL support here";
    throw;
  }
  EXPECT_EQ(read_file(target), R"({"new":1})");

  // POSIX ACL xattr: 4-byte header, then 8-byte entries {u16 tag, u16 perm, u32 id}.
  std::vector<char> buf(4096);
  ssize_t n = ::getxattr(target.c_str(), "system.posix_acl_access", buf.data(), buf.size());
  // Covers both a failed call, which returns -1, and a value that holds nothing beyond its header.
  ASSERT_GT(n, 4) << std::strerror(errno);
  bool nobody_entry = false;
  // The bound admits complete entries only. A value of 44 bytes gives offsets 4, 12, 20, 28 and
  // 36, which is five entries.
  for (ssize_t off = 4; off + 8 <= n; off += 8) {
    std::uint16_t tag;
    std::uint32_t id;
    // Copying avoids reading integers through a char buffer that may not be aligned for them. The
    // permission bits at off + 2 are not checked.
    std::memcpy(&tag, buf.data() + off, 2);
    std::memcpy(&id, buf.data() + off + 4, 4);
    // The tag must match too, because the id has meaning only in entries for a named user or
    // group.
    if (tag == 0x02 /* ACL_USER */ && id == 65534) nobody_entry = true;
  }
  EXPECT_TRUE(nobody_entry);
}

}  // namespace
