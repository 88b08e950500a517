/*
 * Runs the shared contract against FileDelayQueue, then checks what is particular to it: a
 * schedule in memory, mirrored by entry files in a directory per worker. A file's name carries the
 * job id and the delay, and construction schedules entries again from those names. Handing out an
 * id removes one of its files. A hand-moved clock decides what is due, and log captures show when
 * schedule and files disagree. Further tests put obstacles or injected errors in the way of the
 * files and check that the caller learns of them while the id stays scheduled.
 */
#include "tarvo/util/dqueue/file_delay_queue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/platform.hpp"
#include "support/faulty_file_system.hpp"
#include "support/test_support.hpp"
#include "tarvo/util/dqueue/delay_queue_contract.hpp"

namespace tarvo::util::dqueue {
namespace {

using omblen::log::Level;
using tarvo_test::dqueue::drain;
using tarvo_test::dqueue::Ids;

// Logged when a hand-out or load_job finds no entry file for the id. A hand-out still returns the
// id in that case. The text names j, so it only fits tests that use that id.
const std::string NOT_FOUND = "Job id j was not found at all in the persistence queue";

// A monotonic clock that moves only when told, and counts its readings.
struct FakeClock {
  // Starting at 1000 keeps a ready time, such as 1002.5, distinct from the delay of 2.5 that led
  // to it.
  Seconds now{1000.0};
  int reads = 0;
  // The returned function holds a pointer to this object, so the clock must stay in place and
  // outlive every queue that reads it.
  MonotonicClock fn() {
    return [this] {
      ++reads;
      return now;
    };
  }
};

// Each make() uses the same directory, worker id and clock, so a new queue finds the files that
// the previous one left, and time runs on across the restart. The contract's fixture declares its
// harness before its queue, so the queue is destroyed first and never outlives the clock.
class FileHarness : public tarvo_test::dqueue::DelayQueueHarness {
 public:
  std::unique_ptr<DelayQueue> make() override {
    return std::make_unique<FileDelayQueue>("worker-1", dir_.path(), clock_.fn());
  }
  void advance(Seconds by) override { clock_.now += by; }

 private:
  tarvo_test::TempDir dir_;
  FakeClock clock_;
};

using tarvo_test::dqueue::DelayQueueContract;
INSTANTIATE_TEST_SUITE_P(File, DelayQueueContract,
                         ::testing::Values(tarvo_test::dqueue::DelayQueueBackend{
                             "File", [] { return std::make_unique<FileHarness>(); }}),
                         tarvo_test::dqueue::backend_name);

// Hands the tests the concrete class together with the directory and clock behind it. Both are
// members of the fixture, so they outlive a queue held in a test body.
class FileDelayQueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<FileDelayQueue> make(const std::string& worker_id = "worker-1") {
    return std::make_unique<FileDelayQueue>(worker_id, dir.path(), clock.fn());
  }
  // Builds the expected path independently of the queue, for example delayqueue/worker-1 below the
  // temporary directory.
  std::string entry_dir(const std::string& worker_id = "worker-1") const {
    return omblen::path_join(omblen::path_join(dir.path(), "delayqueue"), worker_id);
  }
  std::vector<std::string> entry_files() const { return tarvo_test::list_dir(entry_dir()); }
  // Lays down a file as an earlier process might have left it; the default content is the "1" that
  // the queue itself writes.
  void write_entry(const std::string& name, const std::string& content = "1") {
    std::filesystem::create_directories(entry_dir());
    tarvo_test::write_file(entry_dir() + "/" + name, content);
  }

  tarvo_test::TempDir dir;
  FakeClock clock;
};

TEST_F(FileDelayQueueTest, EntryFileNamesCarryTheNormalisedDelay) {
  struct Case {
    double delay;
    const char* name;
  };
  // A whole number is written without a decimal point, so 2.0 gives 2 and 1e16 gives all its
  // digits; other values keep their short form, as 0.00001 gives 1e-05.
  const Case cases[] = {
      {2.0, "requeue_j_2_ext"},         {2.5, "requeue_j_2.5_ext"},
      {30, "requeue_j_30_ext"},         {0.1, "requeue_j_0.1_ext"},
      {0, "requeue_j_0_ext"},           {-1.5, "requeue_j_-1.5_ext"},
      {0.00001, "requeue_j_1e-05_ext"}, {1e16, "requeue_j_10000000000000000_ext"},
  };
  auto q = make();
  EXPECT_EQ(q->persistence_path(), entry_dir());
  std::set<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requeue_file_name("j", c.delay), c.name);
    // All the cases share the id j, and each still gets a file of its own because the delay is
    // part of the name.
    q->enqueue("j", Seconds(c.delay));
    expected.insert(c.name);
    EXPECT_EQ(tarvo_test::read_file(entry_dir() + "/" + c.name), "1");
  }
  const std::vector<std::string> files = entry_files();
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), expected);
}

TEST_F(FileDelayQueueTest, DelayTextMatchesTheReferenceNumberForm) {
  // The values sit where number formatting tends to differ: -0.0 must print as 0, 1e23 as the full
  // digits of the nearest double, 0.0001 in plain form but 1e-5 with an exponent.
  // 9007199254740993.0 is not representable and becomes 9007199254740992, 5e-324 is the smallest
  // positive double, and infinity is not an integer, so the reference prints inf.
  const double values[] = {2,
                           2.5,
                           0.1,
                           30,
                           -0.0,
                           1e-5,
                           0.0001,
                           0.00012345,
                           1e16,
                           1e23,
                           1e300,
                           -7,
                           -2.5,
                           123456.789,
                           1.5e-7,
                           1e-320,
                           0.3,
                           5e-324,
                           9007199254740993.0,
                           12345678901234.5,
                           std::numeric_limits<double>::infinity()};
  std::string input;
  std::string ours;
  for (double v : values) {
    input += fmt::format("{:a}\n", v);
    ours += delay_text(v) + "\n";
  }
  // Hexadecimal float text hands python3 the exact doubles.
  const std::string reference = tarvo_test::python3(
      "import sys\n"
      "for line in sys.stdin.read().split():\n"
      "    d = float.fromhex(line)\n"
      "    print(str(int(d)) if d.is_integer() else repr(d))\n",
      input);
  EXPECT_EQ(ours, reference);
}

TEST_F(FileDelayQueueTest, EntriesOnDiskAreScheduledAgainWithTheirFullDelay) {
  // Whether a file is an entry depends on its name, not its content. The first two names qualify;
  // the other two are passed over and must still be there at the end.
  write_entry("requeue_a_30_ext", "stale");
  write_entry("requeue_b_2.5_ext");
  write_entry("notes.txt", "not an entry");
  write_entry("requeue_x_ext", "no delay field, not an entry");
  auto q = make();
  // Each entry file is written again under its own name.
  EXPECT_EQ(tarvo_test::read_file(entry_dir() + "/requeue_a_30_ext"), "1");
  EXPECT_EQ(q->queue().size(), 2u);
  // Delays count from construction at 1000, which makes b due at 1002.5 and a at 1030.
  EXPECT_EQ(q->next_ready_time(), Seconds(1002.5));

  clock.now = Seconds(1002.25);
  EXPECT_EQ(drain(q->ready()), Ids{});
  clock.now = Seconds(1002.5);
  EXPECT_EQ(drain(q->ready()), (Ids{"b"}));
  clock.now = Seconds(1029.75);
  EXPECT_EQ(drain(q->ready()), Ids{});
  clock.now = Seconds(1030);
  EXPECT_EQ(drain(q->ready()), (Ids{"a"}));
  EXPECT_EQ(entry_files(), (Ids{"notes.txt", "requeue_x_ext"}));
}

TEST_F(FileDelayQueueTest, TimeWaitedBeforeARestartIsLost) {
  // The temporary queue ends with this statement and leaves only requeue_j_30_ext, a name that
  // holds the delay but no due time. The queue made at 1020 therefore schedules j for 1050 rather
  // than 1030.
  make()->enqueue("j", Seconds(30));
  clock.now += Seconds(20);
  auto q = make();
  clock.now += Seconds(29.5);
  EXPECT_EQ(drain(q->ready()), Ids{}) << "due 30 s after construction, not earlier";
  clock.now += Seconds(0.5);
  EXPECT_EQ(drain(q->ready()), (Ids{"j"}));
}

TEST_F(FileDelayQueueTest, MalformedEntryFileNameFailsConstruction) {
  // These names do look like entries, so they are errors instead of being passed over. The
  // underscore separates fields, which gives the first name one too many; the others have a delay
  // that is a word, empty, NaN or followed by a unit.
  const char* names[] = {"requeue_a_b_5_ext", "requeue_a_soon_ext", "requeue_a__ext", "requeue_a_nan_ext",
                         "requeue_a_5s_ext"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // Clears the previous name away, so that each throw is caused by the name under test;
    // write_entry makes the directory again.
    std::filesystem::remove_all(entry_dir());
    write_entry(name);
    EXPECT_THROW(make(), omblen::ValueError);
  }
}

TEST_F(FileDelayQueueTest, EqualDueTimesComeOutInJobIdOrder) {
  auto q = make();
  // Ids compare by character code, which puts the capital B ahead of the lower-case ids and a
  // ahead of the longer ab.
  for (const char* id : {"b", "c", "B", "a", "ab"}) q->enqueue(id, Seconds(1));
  clock.now += Seconds(1);
  EXPECT_EQ(drain(q->ready()), (Ids{"B", "a", "ab", "b", "c"}));
}

TEST_F(FileDelayQueueTest, ASequenceReadsTheClockOnceAtItsFirstRequest) {
  auto q = make();
  q->enqueue("a", Seconds(0));
  q->enqueue("b", Seconds(0.5));
  q->enqueue("c", Seconds(1));
  q->enqueue("d", Seconds(2));

  ReadySequence seq = q->ready();
  clock.now += Seconds(0.5);  // before the first request: counts
  // Taken after the enqueues so that their readings of the clock do not count.
  const int reads = clock.reads;
  EXPECT_EQ(seq.next(), "a");
  // The first request fixed the limit at 1000.5, which lets b through. The clock now reaches 1001,
  // when c is due, but this sequence must end without c and leave it to the next one.
  clock.now += Seconds(0.5);  // "c" comes due while the sequence is consumed
  EXPECT_EQ(seq.next(), "b");
  EXPECT_EQ(seq.next(), std::nullopt);
  EXPECT_EQ(clock.reads, reads + 1);
  EXPECT_EQ(drain(q->ready()), (Ids{"c"}));
}

TEST_F(FileDelayQueueTest, TheFileOfAnIdIsGoneOnceTheIdIsHandedOut) {
  auto q = make();
  q->enqueue("a", Seconds(0));
  q->enqueue("b", Seconds(0.5));
  clock.now += Seconds(1);
  {
    ReadySequence seq = q->ready();
    ASSERT_EQ(seq.next(), "a");
    // Both ids are due, yet only the file of the one actually requested is gone; if the process
    // stopped here, b would still be found on disk.
    EXPECT_EQ(entry_files(), (Ids{"requeue_b_0.5_ext"}));
  }
  EXPECT_EQ(q->next_ready_time(), Seconds(1000.5));
  q.reset();
  auto restarted = make();
  // The restart at 1001 schedules b afresh with its delay of 0.5, so it is due at 1001.5 and not
  // at its former 1000.5.
  clock.now += Seconds(0.5);
  EXPECT_EQ(drain(restarted->ready()), (Ids{"b"}));
}

TEST_F(FileDelayQueueTest, SameIdTwiceWithOneDelayHasOneFileAndTwoHandOuts) {
  omblen::log::LogCapture capture;
  auto q = make();
  q->enqueue("j", Seconds(0));
  // Writes the same file name again, while the schedule gains a second entry. The first hand-out
  // removes the file; the second finds none, logs that and returns the id all the same.
  q->enqueue("j", Seconds(0));
  EXPECT_EQ(entry_files(), (Ids{"requeue_j_0_ext"}));
  EXPECT_EQ(drain(q->ready()), (Ids{"j", "j"}));
  EXPECT_TRUE(capture.contains(Level::ERROR, NOT_FOUND));
  EXPECT_EQ(entry_files(), Ids{});
}

TEST_F(FileDelayQueueTest, SameIdWithTwoDelaysHasTwoFilesEachHandOutRemovingOne) {
  omblen::log::LogCapture capture;
  auto q = make();
  q->enqueue("j", Seconds(0));
  q->enqueue("j", Seconds(5));
  EXPECT_EQ(entry_files(), (Ids{"requeue_j_0_ext", "requeue_j_5_ext"}));
  EXPECT_EQ(drain(q->ready()), (Ids{"j"}));
  EXPECT_TRUE(
      capture.contains(Level::ERROR, "Job id j queued multiple times; will still remove the first entry"));
  // Files are looked up by id, so the hand-out finds two and removes one. The test fixes only how
  // many are left, not which.
  EXPECT_EQ(entry_files().size(), 1u);
  clock.now += Seconds(5);
  EXPECT_EQ(drain(q->ready()), (Ids{"j"}));
  EXPECT_EQ(entry_files(), Ids{});
  // Two files served two hand-outs, so neither came up short.
  EXPECT_FALSE(capture.contains(Level::ERROR, NOT_FOUND));
}

TEST_F(FileDelayQueueTest, IdsAreMatchedLiterallyNotAsPatterns) {
  auto q = make();
  q->enqueue("ab", Seconds(5));
  // Read as a wildcard, either of these ids would also match the file of ab, and handing them out
  // could delete an entry that is still waiting.
  q->enqueue("a*", Seconds(0));
  q->enqueue("a?", Seconds(0));
  EXPECT_EQ(drain(q->ready()), (Ids{"a*", "a?"}));
  EXPECT_EQ(entry_files(), (Ids{"requeue_ab_5_ext"}));
}

TEST_F(FileDelayQueueTest, LoadJobSchedulesAPersistedIdOnceMore) {
  omblen::log::LogCapture capture;
  write_entry("requeue_j_2.5_ext");
  auto q = make();
  // Construction has already scheduled j from its file, and load_job adds a second entry without
  // adding a file. The second of the two hand-outs below therefore finds nothing to remove.
  q->load_job("j");
  EXPECT_EQ(q->queue().size(), 2u);
  EXPECT_EQ(entry_files(), (Ids{"requeue_j_2.5_ext"}));
  clock.now += Seconds(2.5);
  EXPECT_EQ(drain(q->ready()), (Ids{"j", "j"}));
  EXPECT_TRUE(capture.contains(Level::ERROR, NOT_FOUND));

  // The file is gone by now, so there is no delay to read: load_job logs that and schedules
  // nothing.
  q->load_job("j");
  EXPECT_TRUE(q->is_empty());
  EXPECT_EQ(capture.records().back().message, NOT_FOUND);
}

TEST_F(FileDelayQueueTest, ClearQueueRemovesEveryEntryFile) {
  // One entry from before construction and one file that is no entry: clearing must remove the
  // first and leave the second alone.
  write_entry("requeue_old_7_ext");
  write_entry("keep.txt");
  auto q = make();
  q->enqueue("a", Seconds(0));
  q->enqueue("b", Seconds(60));
  EXPECT_TRUE(q->clear_queue());
  EXPECT_TRUE(q->is_empty());
  // An empty schedule reports infinity as its next ready time.
  EXPECT_EQ(q->next_ready_time(), Seconds(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(entry_files(), (Ids{"keep.txt"}));
  clock.now += Seconds(100);
  EXPECT_EQ(drain(q->ready()), Ids{});
}

TEST_F(FileDelayQueueTest, WithoutAnEntryDirectoryTheQueueWorksInMemory) {
  // A file where the directory should be: not even root can create it.
  tarvo_test::write_file(dir / "delayqueue", "in the way");
  omblen::log::LogCapture capture;
  auto q = make();
  EXPECT_EQ(q->persistence_path(), std::nullopt);
  const auto records = capture.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().level, Level::ERROR);
  EXPECT_EQ(records.front().message,
            "Failed to create persistence path in DelayQueue, running without persistence");
  // The trace has to mention the path, so that the log shows which directory could not be made.
  EXPECT_NE(records.front().trace.find("delayqueue"), std::string::npos) << records.front().trace;

  q->enqueue("j", Seconds(0));
  q->enqueue("k", Seconds(1));
  // Without a directory there is no file to load from, so this adds nothing: k is handed out once
  // below, not twice.
  q->load_job("k");
  EXPECT_EQ(drain(q->ready()), (Ids{"j"}));
  clock.now += Seconds(1);
  EXPECT_EQ(drain(q->ready()), (Ids{"k"}));
  EXPECT_EQ(tarvo_test::list_dir(dir.path()), (Ids{"delayqueue"}));
  EXPECT_EQ(tarvo_test::read_file(dir / "delayqueue"), "in the way");
  // When the queue runs without persistence, a missing entry file is the normal state and must not
  // be logged as an error.
  EXPECT_FALSE(capture.contains(Level::ERROR, "Job id j was not found at all in the persistence queue"));
  EXPECT_TRUE(q->clear_queue());
}

TEST_F(FileDelayQueueTest, AFailedWriteReachesTheCallerAndTheIdStaysScheduled) {
  omblen::log::LogCapture capture;
  auto q = make();
  // A directory under the entry file's name cannot be opened for writing.
  ASSERT_TRUE(std::filesystem::create_directory(tarvo_test::utf8_path(entry_dir() + "/requeue_j_0_ext")));
  try {
    q->enqueue("j", Seconds(0));
    FAIL() << "enqueue did not throw";
  } catch (const omblen::IOError& e) {
    EXPECT_EQ(e.error_number(), EISDIR);
  }
  // The id is scheduled although enqueue threw. A caller that simply enqueues it again would get
  // it handed out twice.
  EXPECT_FALSE(q->is_empty());
  EXPECT_EQ(q->next_ready_time(), Seconds(1000));

  // Neither can it be removed: the id stays scheduled and nothing is lost.
  EXPECT_THROW(drain(q->ready()), omblen::IOError);
  EXPECT_EQ(q->queue().size(), 1u);
  // The entry keeps its original ready time after the failed removal, so a later drain can try
  // again.
  EXPECT_EQ(q->next_ready_time(), Seconds(1000));

  // With the obstacle gone there is no file at all, which is only logged, unlike a removal that
  // fails; the id now comes out.
  ASSERT_EQ(::rmdir((entry_dir() + "/requeue_j_0_ext").c_str()), 0);
  EXPECT_EQ(drain(q->ready()), (Ids{"j"}));
  EXPECT_TRUE(capture.contains(Level::ERROR, NOT_FOUND));
}

TEST_F(FileDelayQueueTest, AnEntryDirectoryRemovedLaterFailsWritesButNotHandOuts) {
  omblen::log::LogCapture capture;
  auto q = make();
  // The queue found its directory at construction and does not make it again, so a write fails
  // with ENOENT. A hand-out and clear_queue treat the absent directory like an absent file and go
  // on.
  std::filesystem::remove_all(entry_dir());
  try {
    q->enqueue("j", Seconds(0));
    FAIL() << "enqueue did not throw";
  } catch (const omblen::IOError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  EXPECT_EQ(drain(q->ready()), (Ids{"j"}));
  EXPECT_TRUE(capture.contains(Level::ERROR, NOT_FOUND));
  EXPECT_TRUE(q->clear_queue());
}

TEST_F(FileDelayQueueTest, IdsAndWorkerIdsThatCannotBeStoredAreRefused) {
  auto q = make();
  // An underscore would add a field to the entry's name, which construction refuses to read back,
  // and a slash would place the file outside the worker's own directory.
  for (const char* id : {"a_b", "_", "../x", "a/b"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(q->enqueue(id, Seconds(0)), InvalidJobIdError);
  }
  // NaN compares with nothing, so it has no place in the order of ready times; it is refused
  // before the schedule or the directory changes.
  EXPECT_THROW(q->enqueue("j", Seconds(std::nan(""))), omblen::ValueError);
  EXPECT_TRUE(q->is_empty());
  EXPECT_EQ(entry_files(), Ids{});
  EXPECT_EQ(tarvo_test::list_dir(dir / "delayqueue"), (Ids{"worker-1"}));

  // A worker id has to be one plain path component, since it names a directory. The listing
  // afterwards shows that the refused ids left nothing behind next to delayqueue.
  for (const char* worker : {"", ".", "..", "../w", "a/b", "/abs"}) {
    SCOPED_TRACE(worker);
    EXPECT_THROW(make(worker), omblen::ValueError);
  }
  EXPECT_EQ(tarvo_test::list_dir(dir.path()), (Ids{"delayqueue"}));
}

TEST_F(FileDelayQueueTest, EachWorkerHasItsOwnDirectory) {
  auto one = make("w1");
  auto two = make("w2");
  one->enqueue("j", Seconds(0));
  EXPECT_EQ(tarvo_test::list_dir(entry_dir("w1")), (Ids{"requeue_j_0_ext"}));
  EXPECT_EQ(tarvo_test::list_dir(entry_dir("w2")), Ids{});
  EXPECT_EQ(drain(two->ready()), Ids{});
  EXPECT_EQ(one->worker_id(), "w1");
  one.reset();
  // The undelivered j is still in w1's directory, so a new queue for that worker schedules it
  // again.
  EXPECT_EQ(make("w1")->queue().size(), 1u);
}

}  // namespace
// A full disk fails the entry's write and a failing one its removal; the id
// stays scheduled either way, as with the real faults above.
TEST_F(FileDelayQueueTest, DiskFaultsOnEntryFilesKeepTheIdScheduled) {
  using Call = tarvo_test::FaultyFileSystem::Call;
  omblen::log::LogCapture capture;
  tarvo_test::FaultyFileSystem fs;
  // The queue does its file work through fs, which is declared first and so outlives it.
  FileDelayQueue q("worker-1", dir.path(), clock.fn(), fs);
  fs.fail(Call::write, ENOSPC);
  try {
    q.enqueue("j", Seconds(0));
    FAIL() << "enqueue did not throw";
  } catch (const omblen::IOError& e) {
    EXPECT_EQ(e.error_number(), ENOSPC);
  }
  EXPECT_EQ(q.queue().size(), 1u);

  // The armed error hit one call only, so this write succeeds without any reset.
  q.enqueue("k", Seconds(0));
  fs.fail(Call::unlink, EIO);
  EXPECT_THROW(drain(q.ready()), omblen::IOError);
  // Both ids are due at 1000 and j sorts first, so the removal failed on j before anything was
  // handed out; the repeated drain then delivers both.
  EXPECT_EQ(q.queue().size(), 2u);
  EXPECT_EQ(drain(q.ready()), (Ids{"j", "k"}));
  EXPECT_TRUE(entry_files().empty());
}

}  // namespace tarvo::util::dqueue
