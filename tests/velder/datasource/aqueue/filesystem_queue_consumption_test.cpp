// Taking, deleting, returning and destroying entries of the filesystem queue,
// within one process and across several.

// tarvo-test-labels: tsan

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "omblen/errors.hpp"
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
using tarvo_test::read_file;
using tarvo_test::TempDir;
using tarvo_test::write_file;
using velder::QueueFailure;
using velder::datasource::aqueue::LinuxExt4Queue;
using velder::datasource::aqueue::QueueItem;

// An entry in processing expires once the test clock is more than this past its file time, so the
// tests step just over the limit with TIMEOUT + 1us.
constexpr auto TIMEOUT = std::chrono::seconds(60);
// Compared letter for letter, spelling included, with both the thrown message and the logged one,
// so it can only change together with the queue's own text.
const std::string RENAME_FAILED =
    "Failed to move item in process_visiblity_timeout -- race condition won by competitor, or no such item "
    "found";

// Splits the microsecond count into seconds and nanoseconds: 1500000 us becomes 1 s and 500000 *
// 1000 = 500000000 ns. The time must not lie before the epoch, since a negative remainder is no
// valid tv_nsec. A failed ASSERT here leaves only this helper, and the calling test runs on.
void set_mtime(const std::string& path, DateTime t) {
  auto us = t.time_since_epoch().count();
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

// Cuts the nanoseconds down to whole microseconds, the unit set_mtime writes, so a time set there
// compares equal when read back. It throws because gtest's ASSERT macros cannot be used in a
// function that returns a value.
DateTime get_mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + path);
  return DateTime(std::chrono::microseconds(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 +
                                            st.st_mtim.tv_nsec / 1000));
}

// Only an exception of type E is caught; any other kind passes through and fails the test. When
// nothing is thrown, the failure is recorded and the empty result then fails the caller's
// comparison as well.
template <class E>
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.message();
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

// The message must match in full, not in part. With with_trace set, a matching record counts only
// if it also carries a non-empty trace.
bool logged(const omblen::log::LogCapture& capture, omblen::log::Level level, const std::string& message,
            bool with_trace = false) {
  for (const auto& r : capture.records())
    if (r.level == level && r.message == message && (!with_trace || !r.trace.empty())) return true;
  return false;
}

// Restricted to the queue's own logger, so that records from other code cannot upset the exact
// counts the tests expect.
std::size_t records_at(const omblen::log::LogCapture& capture, omblen::log::Level level) {
  std::size_t n = 0;
  for (const auto& r : capture.records())
    if (r.level == level && r.logger == "velder.datasource.aqueue.filesystem_queue") ++n;
  return n;
}

// A queue on a fresh directory whose clock the test sets.
struct ConsumeFixture : ::testing::Test {
  // The order of these members matters: q is built from dir and clock, so both must be declared
  // before it, and q is destroyed before them.
  TempDir dir;
  std::string queue_dir = dir / "queue";
  tarvo_test::FakeClock clock{omblen::make_datetime(2030, 1, 2, 3, 4, 5, 678901)};
  // A reference into the clock, so a test that assigns to now moves the time the queue sees.
  DateTime& now = clock.now;
  LinuxExt4Queue q{
      "jobs",    TIMEOUT, dir.path(), false, std::nullopt, std::nullopt, omblen::FileSystem::posix(),
      clock.fn()};

  std::string entry(const std::string& state, const std::string& guid) const {
    return queue_dir + "/" + state + "-" + guid + "-ext";
  }
  // Writes the file directly instead of through queue_item, which lets a test choose guid, age and
  // content, even content that is not JSON. The time is set last because writing the file would
  // overwrite it with the real time.
  void put(const std::string& guid, DateTime mtime, const std::string& content = "{}") {
    write_file(entry("queued", guid), content);
    set_mtime(entry("queued", guid), mtime);
  }
};

// --- taking ------------------------------------------------------------------

TEST_F(ConsumeFixture, TakingRenamesTheEntryAndStartsItsTimeoutNow) {
  // An hour is far beyond the 60 s timeout, yet a waiting entry does not expire. If the take kept
  // this old time, the entry would count as expired at once, which is why the file time is
  // expected to equal now afterwards.
  put("abc", now - 1h, R"({"job_id":"x","n":[1,2]})");
  auto taken = q.get_next_item();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->guid, "abc");
  EXPECT_EQ(taken->item, Json::parse(R"({"job_id":"x","n":[1,2]})"));
  EXPECT_EQ(list_dir(queue_dir), std::vector<std::string>{"processing-abc-ext"});
  EXPECT_EQ(read_file(entry("processing", "abc")), R"({"job_id":"x","n":[1,2]})");
  EXPECT_EQ(get_mtime(entry("processing", "abc")), now);
}

// Whether a user who is neither the owner nor in the group may walk down to
// `path`.
bool others_may_reach(const std::filesystem::path& path) {
  for (auto p = std::filesystem::absolute(path);; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.root_path()) return true;
  }
}

// A rename refused for another reason than a lost race (here: no write
// permission on the queue directory) leaves the entry where it was in the
// queue, with its time unchanged.
TEST_F(ConsumeFixture, ARefusedTakeLeavesTheEntrysTime) {
  // Root renames anywhere: the take runs as an unprivileged user, who must
  // reach the queue. A private TMPDIR (0700, as pam_tmpdir makes it) would
  // refuse it at the path, not at the rename, so the queue then goes in a
  // folder of its own where that user can reach it.
  const bool root = ::geteuid() == 0;
  std::optional<TempDir> own;
  std::optional<LinuxExt4Queue> own_queue;
  if (root && !others_may_reach(std::filesystem::path(dir.path()).parent_path())) {
    for (const char* base : {"/tmp", "/var/tmp"}) {
      if (others_may_reach(base)) {
        own.emplace(base);
        break;
      }
    }
    if (!own) GTEST_SKIP() << "TMPDIR, /tmp and /var/tmp are all out of reach of an unprivileged user";
    own_queue.emplace("jobs", TIMEOUT, own->path(), false, std::nullopt, std::nullopt,
                      omblen::FileSystem::posix(), clock.fn());
  }
  const std::string top = own ? own->path() : dir.path();
  const std::string qdir = top + "/queue";
  const std::string queued = qdir + "/queued-abc-ext";
  LinuxExt4Queue& queue = own_queue ? *own_queue : q;
  write_file(queued, "{}");
  set_mtime(queued, now - 1h);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (root) {
      // The user owns the entry (so that it may set its times) but may not
      // write the directory.
      constexpr uid_t NOBODY = 65534;
      if (::chmod(top.c_str(), 0755) != 0 || ::chown(queued.c_str(), NOBODY, NOBODY) != 0 ||
          ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
        ::_exit(5);
    } else if (::chmod(qdir.c_str(), 0555) != 0) {
      ::_exit(5);
    }
    try {
      queue.get_next_item();
      ::_exit(2);
    } catch (const omblen::IOError& e) {
      ::_exit(e.error_number() == EACCES ? 0 : 3);
    } catch (...) {
      ::_exit(4);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(qdir.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: taken; 3: another error; 4: another kind; 5: set-up";
  EXPECT_EQ(list_dir(qdir), std::vector<std::string>{"queued-abc-ext"});
  EXPECT_EQ(get_mtime(queued), now - 1h);
}

// The second member of each pair is an age that is subtracted from now, so a larger number means
// an older entry.
struct OrderCase {
  const char* label;
  std::vector<std::pair<std::string, std::chrono::microseconds>> entries;  // guid, age
  std::vector<std::string> expected;
};

// gtest finds this by argument-dependent lookup and prints the label for a failing case instead of
// the raw bytes of the struct.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }

class TakeOrder : public ConsumeFixture, public ::testing::WithParamInterface<OrderCase> {};

// The loop ends because taken entries move to processing and the clock stands still, so none of
// them expires and comes back.
TEST_P(TakeOrder, OldestFirstThenByName) {
  for (const auto& [guid, age] : GetParam().entries) put(guid, now - age);
  std::vector<std::string> got;
  while (auto it = q.get_next_item()) got.push_back(it->guid);
  EXPECT_EQ(got, GetParam().expected);
}

// In MicrosecondsCount the ages differ by one microsecond, so b is older and comes first. Times
// compared in milliseconds would tie, and the name would wrongly put a first. The labels become
// part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TakeOrder,
    ::testing::Values(OrderCase{"ByTime", {{"a", 1s}, {"b", 3s}, {"c", 2s}}, {"b", "c", "a"}},
                      OrderCase{"TiesByName", {{"b", 1s}, {"c", 1s}, {"a", 1s}}, {"a", "b", "c"}},
                      OrderCase{"MicrosecondsCount", {{"a", 1000001us}, {"b", 1000002us}}, {"b", "a"}},
                      OrderCase{"TimeBeforeName", {{"z", 5s}, {"a", 1s}, {"m", 1s}}, {"z", "a", "m"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ConsumeFixture, StrayFilesAreNeverTaken) {
  write_file(queue_dir + "/tmpXYZ", "{}");
  write_file(queue_dir + "/notes", "{}");
  EXPECT_FALSE(q.get_next_item());
  EXPECT_TRUE(q.get_all_items().empty());
  EXPECT_EQ(list_dir(queue_dir), (std::vector<std::string>{"notes", "tmpXYZ"}));
}

// The three contents are plain text, a JSON string holding a byte that is not valid UTF-8, and an
// empty file. The entry is renamed before its content is parsed, so the failure leaves it in
// processing, where it blocks nobody until the timeout has passed.
TEST_F(ConsumeFixture, EntryThatIsNotJsonStaysInProcessingAndComesBack) {
  for (const std::string& content :
       {std::string("not json"), std::string("{\"a\":\"\xff\"}"), std::string()}) {
    SCOPED_TRACE(content);
    put("bad", now - 1s, content);
    EXPECT_THROW(q.get_next_item(), omblen::ValueError);
    EXPECT_EQ(list_dir(queue_dir), std::vector<std::string>{"processing-bad-ext"});
    EXPECT_EQ(q.get_count(), 0);
    EXPECT_FALSE(q.get_next_item());

    now += TIMEOUT + 1us;
    EXPECT_EQ(q.get_count(), 1);
    EXPECT_THROW(q.get_next_item(), omblen::ValueError) << "returned, taken and failing again";
    // Deleting goes by file name and never parses the content, so it works on a broken entry. It
    // also clears the directory for the next round, which reuses the guid.
    q.delete_item("bad");
    EXPECT_TRUE(list_dir(queue_dir).empty());
  }
}

// One bad entry makes the whole listing throw instead of being skipped. Nothing is taken by it, so
// the good entry is still waiting afterwards.
TEST_F(ConsumeFixture, UnreadableEntryEndsGetAllItems) {
  put("good", now - 1s, R"({"a":1})");
  put("bad", now - 1s, "{");
  EXPECT_THROW(q.get_all_items(), omblen::ValueError);
  q.delete_item("bad");
  auto all = q.get_all_items();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], (QueueItem{"good", Json{{"a", 1}}}));
}

TEST_F(ConsumeFixture, WaitingEntryGoneBeforeItsTimeIsReadIsPassedOver) {
  // A dangling link stands in for an entry another process took after the
  // listing: the queue is fine, and the take goes on to the next entry.
  std::filesystem::create_symlink(dir / "nowhere", entry("queued", "gone"));
  put("abc", now - 1s);
  const auto taken = q.get_next_item();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->guid, "abc");
  EXPECT_TRUE(std::filesystem::is_symlink(entry("queued", "gone")));
  EXPECT_EQ(q.get_next_item(), std::nullopt);
}

TEST_F(ConsumeFixture, LostRenamePassesTheFileSystemErrorThrough) {
  put("abc", now - 1s);
  // Something in the way of the processing name makes the rename fail, as a
  // competitor's rename would.
  std::filesystem::create_directory(entry("processing", "abc"));
  write_file(entry("processing", "abc") + "/blocker", "x");
  // Has to follow the blocker, since creating a file inside the directory updates the directory's
  // own time. With an expired time the sweep would try to return this name to waiting.
  set_mtime(entry("processing", "abc"), now);  // not expired itself
  try {
    q.get_next_item();
    ADD_FAILURE() << "get_next_item did not throw";
  } catch (const omblen::IOError& e) {
    // Renaming a file onto a directory gives EISDIR. The error arrives as a plain IOError, not as
    // a QueueFailure, so callers that retry lost races must catch both, as consume_in_child does.
    EXPECT_EQ(e.error_number(), EISDIR);
    EXPECT_EQ(e.message(), "[Errno 21] Is a directory: '" + entry("queued", "abc") + "' -> '" +
                               entry("processing", "abc") + "'");
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(entry("queued", "abc")));
}

// --- deleting ------------------------------------------------------------------

TEST_F(ConsumeFixture, DeleteTriesTheProcessingNameThenTheWaitingName) {
  put("waiting", now - 2s);
  put("taken", now - 3s);
  // The entry named taken is a second older than waiting, so it is the one that moves to
  // processing.
  ASSERT_EQ(q.get_next_item()->guid, "taken");
  {
    // Each delete gets a capture of its own, so the counts do not mix. The first finds the
    // processing name and logs nothing; the second misses it, logs once, and then succeeds with
    // the waiting name.
    omblen::log::LogCapture capture;
    q.delete_item("taken");
    EXPECT_EQ(records_at(capture, omblen::log::Level::INFO), 0u);
  }
  {
    omblen::log::LogCapture capture;
    q.delete_item("waiting");
    EXPECT_TRUE(
        logged(capture, omblen::log::Level::INFO, "Failed to unlink " + entry("processing", "waiting")));
    EXPECT_EQ(records_at(capture, omblen::log::Level::INFO), 1u);
  }
  EXPECT_TRUE(list_dir(queue_dir).empty());
}

TEST_F(ConsumeFixture, DeleteOfAnUnknownGuidLogsTwiceAndNamesTheQueue) {
  put("other", now - 1s);
  omblen::log::LogCapture capture;
  // This message uses the queue's name, jobs, while the failures for a missing directory use its
  // path.
  EXPECT_EQ(message_of<omblen::ValueError>([&] { q.delete_item("nope"); }),
            "Queue jobs had no such item nope");
  EXPECT_TRUE(logged(capture, omblen::log::Level::INFO, "Failed to unlink " + entry("processing", "nope")));
  EXPECT_TRUE(logged(capture, omblen::log::Level::INFO,
                     "Failed to unlink " + entry("queued", "nope") +
                         " ([Errno 2] No such file or directory: '" + entry("queued", "nope") +
                         "'), no such guid recorded at all"));
  EXPECT_EQ(records_at(capture, omblen::log::Level::INFO), 2u);
  EXPECT_EQ(list_dir(queue_dir), std::vector<std::string>{"queued-other-ext"});
}

TEST_F(ConsumeFixture, GuidWithASeparatorCannotReachOutsideTheQueue) {
  // Without the check, processing-x/../../victim-ext would resolve to a file
  // beside the queue directory.
  std::filesystem::create_directory(queue_dir + "/processing-x");
  // Both state names need a real directory, because the system resolves ".." only through a path
  // component that exists.
  std::filesystem::create_directory(queue_dir + "/queued-x");
  set_mtime(queue_dir + "/processing-x", now);  // not expired itself
  const std::string victim = dir / "victim-ext";
  write_file(victim, "keep me");
  EXPECT_THROW(q.delete_item("x/../../victim"), omblen::ValueError);
  EXPECT_THROW(q.reset_visibility_timeout("x/../../victim"), QueueFailure);
  EXPECT_EQ(read_file(victim), "keep me");
}

// --- returning -------------------------------------------------------------------

TEST_F(ConsumeFixture, ResetPutsTheEntryBehindEveryWaitingOne) {
  // With T as the starting time, first is at T-3s and second at T-2s. The reset stamps first with
  // T+1s, so second now goes ahead of it.
  put("first", now - 3s);
  put("second", now - 2s);
  ASSERT_EQ(q.get_next_item()->guid, "first");
  now += 1s;
  q.reset_visibility_timeout("first");
  EXPECT_EQ(get_mtime(entry("queued", "first")), now);
  EXPECT_EQ(q.get_next_item()->guid, "second");
  EXPECT_EQ(q.get_next_item()->guid, "first");
}

TEST_F(ConsumeFixture, ResetOfAWaitingEntryIsLoggedWithItsTraceAndChangesNothing) {
  put("waiting", now - 2s);
  omblen::log::LogCapture capture;
  // A reset looks only for the processing name, so for a waiting entry the rename finds nothing.
  // The failed call must not touch the waiting entry's time, or it would lose its place.
  EXPECT_EQ(message_of<QueueFailure>([&] { q.reset_visibility_timeout("waiting"); }), RENAME_FAILED);
  EXPECT_TRUE(logged(capture, omblen::log::Level::ERROR, RENAME_FAILED, true));
  EXPECT_EQ(get_mtime(entry("queued", "waiting")), now - 2s);
  EXPECT_EQ(list_dir(queue_dir), std::vector<std::string>{"queued-waiting-ext"});
}

// --- the queue directory -----------------------------------------------------------

TEST_F(ConsumeFixture, VanishedQueueDirectory) {
  put("abc", now - 1s);
  q.destroy();
  EXPECT_FALSE(std::filesystem::exists(queue_dir));
  EXPECT_TRUE(std::filesystem::exists(dir.path())) << "only the queue directory goes";

  const std::string no_such = "No such queue as " + queue_dir;
  EXPECT_EQ(message_of<QueueFailure>([&] { q.get_next_item(); }), no_such);
  EXPECT_EQ(message_of<QueueFailure>([&] { q.get_all_items(); }), no_such);
  EXPECT_EQ(message_of<QueueFailure>([&] { q.delete_item("abc"); }), no_such);
  // A reset reports the failed rename itself, so a missing directory gives the same message here
  // as a lost race, unlike the three calls before it.
  EXPECT_EQ(message_of<QueueFailure>([&] { q.reset_visibility_timeout("abc"); }), RENAME_FAILED);
  EXPECT_EQ(message_of<QueueFailure>([&] { q.destroy(); }), "Failed to remove " + queue_dir);
}

// Entry names are split at hyphens, so a guid has to come from the file name alone. The hyphens in
// job-queue-1 would shift the pieces if the whole path were split.
TEST(FilesystemQueuePaths, HyphensInThePathPrefixDoNotChangeGuids) {
  TempDir dir;
  const std::string prefix = dir / "job-queue-1";
  std::filesystem::create_directory(prefix);
  LinuxExt4Queue q("jobs", TIMEOUT, prefix);
  const std::string guid = q.queue_item(Json{{"a", 1}});
  ASSERT_EQ(q.get_all_items().at(0).guid, guid);
  auto taken = q.get_next_item();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->guid, guid);
  q.delete_item(guid);
  EXPECT_TRUE(list_dir(prefix + "/queue").empty());
}

// --- concurrency ---------------------------------------------------------------------

// A consumer process: takes until the queue is empty, deleting what it took, and
// writes the guids it got to `out`, one a line. Lost races are retried.
int consume_in_child(const std::string& prefix, const std::string& out) {
  try {
    // With a timeout of an hour no entry expires during the test, so a guid delivered twice is a
    // real duplicate and not an entry returned for being late.
    LinuxExt4Queue q("jobs", std::chrono::hours(1), prefix, true);
    std::string got;
    // Takes and lost races each use up one attempt. The limit lies far above the 400 entries of
    // the test and turns endless retrying into exit code 3.
    for (int attempts = 0; attempts < 100000; ++attempts) {
      std::optional<QueueItem> it;
      try {
        it = q.get_next_item();
      } catch (const QueueFailure&) {
        continue;  // an entry vanished between the listing and reading its time
      } catch (const omblen::IOError&) {
        continue;  // another process renamed the entry first
      }
      if (!it) {
        write_file(out, got);
        return 0;
      }
      got += it->guid + "\n";
      // Outside the inner try on purpose: a failure to delete an entry this process has taken is
      // no lost race, so it ends the child with code 2.
      q.delete_item(it->guid);
    }
    return 3;
  } catch (...) {
    return 2;
  }
}

// The text "a\nb\n" gives a and b, with no empty line for the final newline. Empty text gives no
// lines, so a consumer that got nothing adds nothing.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Durable writes off for a scope (nothing in these tests needs to survive a
// power loss), the process-wide default back afterwards.
struct WithoutDurableWrites {
  WithoutDurableWrites() { omblen::set_durable_writes(false); }
  // Sets the default and not the value found on entry, so an inner scope would end the effect of
  // an outer one.
  ~WithoutDurableWrites() { omblen::set_durable_writes(true); }
  WithoutDurableWrites(const WithoutDurableWrites&) = delete;
  WithoutDurableWrites& operator=(const WithoutDurableWrites&) = delete;
};

// A watchdog for a scope: the test must end by itself even if a call hangs.
struct Watchdog {
  // When the time runs out, SIGALRM ends the whole process by default. A process has a single
  // alarm, so a second Watchdog would replace the first.
  explicit Watchdog(unsigned seconds) { ::alarm(seconds); }
  ~Watchdog() { ::alarm(0); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};

TEST(FilesystemQueueProcesses, EveryEntryIsDeliveredToExactlyOneProcess) {
  constexpr int CHILDREN = 6, BEFORE = 300, DURING = 100;
  // Created before the forks so that the children inherit the setting.
  const WithoutDurableWrites fast;
  TempDir dir;
  LinuxExt4Queue producer("jobs", std::chrono::hours(1), dir.path());
  std::set<std::string> queued;
  for (int i = 0; i < BEFORE; ++i) queued.insert(producer.queue_item(Json{{"i", i}}));

  // The children wait on the pipe so that they all start taking at once.
  int start[2];
  // Closing the write end releases all children together, because read then reports end of file.
  // Each child must first close its own copy of that end, or the pipe would stay open and read
  // would never return.
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < CHILDREN; ++c) {
    const std::string out = dir / ("got-" + std::to_string(c));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
      ::close(start[1]);
      char byte;
      while (::read(start[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(consume_in_child(dir.path(), out));
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);

  // More entries while the consumers run.
  for (int i = 0; i < DURING; ++i) queued.insert(producer.queue_item(Json{{"i", BEFORE + i}}));

  std::vector<pid_t> running = children;
  tarvo_test::eventually(
      [&] {
        for (auto it = running.begin(); it != running.end();) {
          int status = 0;
          // WNOHANG returns 0 for a child still running, so one slow child does not hold up the
          // others. A child that has been reaped leaves the list and is never waited for or killed
          // again.
          const pid_t r = ::waitpid(*it, &status, WNOHANG);
          if (r == *it) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "child " << *it << " status " << status;
            it = running.erase(it);
          } else {
            ++it;
          }
        }
        return running.empty();
      },
      60s);
  // Children still running at the deadline are killed and reaped before the assertion can leave
  // the test, so none goes on working in a directory that is being removed.
  for (pid_t pid : running) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(running.empty()) << "consumers did not finish in time";

  std::map<std::string, int> deliveries;
  for (int c = 0; c < CHILDREN; ++c)
    for (const std::string& guid : lines_of(read_file(dir / ("got-" + std::to_string(c)))))
      ++deliveries[guid];
  // Consumers may have stopped before the last entries were written.
  while (auto it = producer.get_next_item()) {
    ++deliveries[it->guid];
    producer.delete_item(it->guid);
  }

  EXPECT_EQ(queued.size(), static_cast<size_t>(BEFORE + DURING));
  // Looking up a missing guid inserts it with 0, so a lost entry shows here as 0 and a duplicate
  // as 2. After this loop the map holds every queued guid, and the size check below can only fail
  // on a guid that was never queued.
  for (const std::string& guid : queued) EXPECT_EQ(deliveries[guid], 1) << guid;
  EXPECT_EQ(deliveries.size(), queued.size());
  EXPECT_TRUE(list_dir(dir / "queue").empty());
}

// A worker process as the worker guide writes one: every error ends it (exit
// 2, the error's text in `out`.err). Waits for jobs; stops when it finds
// nothing once `stop` exists.
int worker_in_child(const std::string& prefix, const std::string& out, const std::string& stop) {
  try {
    LinuxExt4Queue q("jobs", std::chrono::hours(1), prefix, true);
    std::string got;
    for (;;) {
      auto it = q.wait_next_item(std::chrono::milliseconds(200));
      if (!it) {
        if (std::filesystem::exists(stop)) break;
        continue;
      }
      got += it->guid + "\n";
      q.delete_item(it->guid);
    }
    write_file(out, got);
    return 0;
  } catch (const std::exception& e) {
    write_file(out + ".err", e.what());
    return 2;
  }
}

// Children started by fork, each running `body`, waited for (and killed if
// they overrun) within one bound.
class Children {
 public:
  ~Children() {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void start(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) ::_exit(body());
    running_.push_back(pid);
  }
  // True when every child ended within `bound`; each exit status is checked.
  bool finish(std::chrono::seconds bound) {
    return tarvo_test::eventually(
        [&] {
          for (auto it = running_.begin(); it != running_.end();) {
            int status = 0;
            if (::waitpid(*it, &status, WNOHANG) == *it) {
              EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                  << "child " << *it << " status " << status;
              it = running_.erase(it);
            } else {
              ++it;
            }
          }
          return running_.empty();
        },
        bound);
  }

 private:
  std::vector<pid_t> running_;
};

// Four workers on one directory race for every entry all the time; losing a
// race is routine and must not end a worker.
TEST(FilesystemQueueProcesses, FourWaitingWorkersSurviveTheirRacesAndShareEveryEntryOnce) {
  constexpr int WORKERS = 4, BEFORE = 1000, DURING = 1000;
  const WithoutDurableWrites fast;
  TempDir dir;
  const std::string stop = dir / "stop";
  LinuxExt4Queue producer("jobs", std::chrono::hours(1), dir.path());
  std::set<std::string> queued;
  for (int i = 0; i < BEFORE; ++i) queued.insert(producer.queue_item(Json{{"i", i}}));

  Children workers;
  for (int w = 0; w < WORKERS; ++w) {
    const std::string out = dir / ("got-" + std::to_string(w));
    workers.start([&, out] { return worker_in_child(dir.path(), out, stop); });
  }
  for (int i = 0; i < DURING; ++i) queued.insert(producer.queue_item(Json{{"i", BEFORE + i}}));
  ASSERT_TRUE(tarvo_test::eventually([&] { return producer.get_count() == 0; }, 120s));
  write_file(stop, "");
  ASSERT_TRUE(workers.finish(60s)) << "workers did not finish in time";

  std::map<std::string, int> deliveries;
  for (int w = 0; w < WORKERS; ++w) {
    const std::string out = dir / ("got-" + std::to_string(w));
    EXPECT_FALSE(std::filesystem::exists(out + ".err")) << read_file(out + ".err");
    if (std::filesystem::exists(out))
      for (const std::string& guid : lines_of(read_file(out))) ++deliveries[guid];
  }
  EXPECT_EQ(queued.size(), static_cast<size_t>(BEFORE + DURING));
  for (const std::string& guid : queued) EXPECT_EQ(deliveries[guid], 1) << guid;
  EXPECT_EQ(deliveries.size(), queued.size());
  EXPECT_TRUE(list_dir(dir / "queue").empty());
}

// A worker process blocked in wait_next_item takes an entry that another
// process queues as soon as it is written.
TEST(FilesystemQueueProcesses, AWaitingWorkerTakesANewEntryAtOnce) {
  TempDir dir;
  LinuxExt4Queue producer("jobs", std::chrono::hours(1), dir.path());
  const std::string ready = dir / "ready", out = dir / "got";
  Children worker;
  worker.start([&] {
    try {
      LinuxExt4Queue q("jobs", std::chrono::hours(1), dir.path(), true);
      write_file(ready, "");
      auto it = q.wait_next_item(std::chrono::seconds(60));
      const auto at = std::chrono::steady_clock::now().time_since_epoch();
      if (!it) return 3;
      // steady_clock is CLOCK_MONOTONIC, one clock for every process.
      write_file(out, it->guid + " " +
                          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(at).count()));
      return 0;
    } catch (...) {
      return 2;
    }
  });
  ASSERT_TRUE(tarvo_test::eventually([&] { return std::filesystem::exists(ready); }, 30s));
  // Long enough for the worker to be blocked in its wait rather than finding
  // the entry on its first take.
  std::this_thread::sleep_for(300ms);
  // From the start of the queueing call: the entry may be taken before it returns.
  const auto queued_at = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  const std::string guid = producer.queue_item(Json{{"job_id", "j"}});
  ASSERT_TRUE(worker.finish(60s));
  std::istringstream got(read_file(out));
  std::string taken;
  long long taken_at = 0;
  got >> taken >> taken_at;
  EXPECT_EQ(taken, guid);
  const long long latency = taken_at - queued_at;
  // Bounded generously for a loaded machine; the figure is in the output.
  EXPECT_LT(latency, 2000000);
  std::cout << "filesystem wake-up across processes: " << latency << " us\n";
}

TEST(FilesystemQueueThreads, ThreadsOnOneDirectoryDeliverEachEntryOnce) {
  constexpr int THREADS = 8, ROUNDS = 120;
  const Watchdog watchdog(120);
  const WithoutDurableWrites fast;
  TempDir dir;
  LinuxExt4Queue shared("jobs", std::chrono::hours(1), dir.path());
  // Guards queued, deliveries and errors. It is never held during a call to the queue, since that
  // would line the threads up and hide the races under test.
  std::mutex m;
  std::set<std::string> queued;
  std::map<std::string, int> deliveries;
  std::vector<std::string> errors;

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      try {
        // Half the threads share one object, half have their own on the same directory.
        std::optional<LinuxExt4Queue> own;
        if (t % 2) own.emplace("jobs", std::chrono::hours(1), dir.path(), true);
        LinuxExt4Queue& q = own ? *own : shared;
        for (int i = 0; i < ROUNDS; ++i) {
          std::string guid = q.queue_item(Json{{"t", t}, {"i", i}});
          {
            std::lock_guard<std::mutex> lock(m);
            queued.insert(guid);
          }
          // The entry taken is the oldest one waiting, often another thread's. Unlike the child
          // processes, the threads do not retry: any exception ends the thread and fails the test,
          // so queues within one process must not lose races to each other.
          if (auto it = q.get_next_item()) {
            q.delete_item(it->guid);
            std::lock_guard<std::mutex> lock(m);
            ++deliveries[it->guid];
          }
          // Runs the listing and the count on every tenth round, 12 times per thread, while other
          // threads take and delete the same files.
          if (i % 10 == 0) {
            q.get_all_items();
            q.get_count();
          }
        }
      } catch (const std::exception& e) {
        // An exception that left the thread function would terminate the process, so its text is
        // kept and checked after the join.
        std::lock_guard<std::mutex> lock(m);
        errors.emplace_back(e.what());
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(errors.empty()) << (errors.empty() ? std::string() : errors.front());

  // A round whose take found nothing leaves an entry over. The threads have been joined by now, so
  // the map needs no lock.
  while (auto it = shared.get_next_item()) {
    ++deliveries[it->guid];
    shared.delete_item(it->guid);
  }
  EXPECT_EQ(queued.size(), static_cast<size_t>(THREADS * ROUNDS));
  for (const std::string& guid : queued) EXPECT_EQ(deliveries[guid], 1) << guid;
  EXPECT_EQ(deliveries.size(), queued.size());
  EXPECT_TRUE(list_dir(dir / "queue").empty());
}

}  // namespace
