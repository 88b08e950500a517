// tarvo-admin as an operator runs it: a real child process over the same
// configuration and directories as the daemon.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <set>

#include "omblen/json.hpp"
#include "support/test_support.hpp"

namespace {

using omblen::Json;
using tarvo_test::CommandResult;

// Gives a test its own temporary directory holding a work path and a configuration file, so queue
// entries and records from one test don't show up in another. The constructor lays out the
// directories, and admin() points the child process at them.
class AdminTest : public ::testing::Test {
 protected:
  AdminTest() {
    work = dir / "work";
    ::mkdir(work.c_str(), 0755);
    ::mkdir((work + "/executor").c_str(), 0755);
    // The service user and group are set to the account that runs the tests, because their default
    // is an account named tarvo. The visibility timeout is raised from its default of 2 so that an
    // entry taken by "queue next" stays hidden while a test goes on to count or race for entries.
    tarvo_test::write_file(dir / "config.ini",
                           "[config-default]\nmorva.tarvo.executor.service_user = " + run("id", "-un") +
                               "\nmorva.tarvo.executor.service_group = " + run("id", "-gn") +
                               "\nmorva.tarvo.executor.queue.visibility_timeout = 60\n");
  }

  // Trailing newlines are cut because the result becomes a value in the middle of the ini text:
  // "id -un" prints the name followed by a line end.
  static std::string run(const char* cmd, const char* arg) {
    std::string out = tarvo_test::run_command({cmd, arg}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Runs the program through env, which sets WORK_PATH for the child alone and leaves the
  // environment of the test process as it was. It only reads the fixture's members, which lets the
  // consumer threads below call it at the same time.
  CommandResult admin(std::vector<std::string> args) {
    std::vector<std::string> argv{"env", "WORK_PATH=" + work, TARVO_ADMIN_PATH, "--config",
                                  dir / "config.ini"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tarvo_test::run_command(argv);
  }

  tarvo_test::TempDir dir;
  std::string work;
};

TEST_F(AdminTest, QueueCommands) {
  CommandResult put = admin({"queue", "put", R"({"job_id":"a"})"});
  // The guid taken from the output is needed by the steps that follow, so a failed put ends the
  // test here.
  ASSERT_EQ(put.exit_code, 0) << put.err;
  // The output is the guid and a newline, 33 characters in all, so dropping the last one leaves
  // the 32 checked below.
  const std::string guid = put.out.substr(0, put.out.size() - 1);
  EXPECT_EQ(guid.size(), 32u);
  EXPECT_TRUE(tarvo_test::read_file(work + "/executor/queue/queued-" + guid + "-ext") == R"({"job_id":"a"})");
  EXPECT_EQ(admin({"queue", "count"}).out, "1\n");
  EXPECT_EQ(admin({"queue", "list"}).out, R"([{"guid":")" + guid +
                                              R"(","item":{"job_id":"a"}}])"
                                              "\n");

  CommandResult next = admin({"queue", "next"});
  EXPECT_EQ(next.out, R"({"guid":")" + guid +
                          R"(","item":{"job_id":"a"}})"
                          "\n");
  // Taking an entry hides it instead of deleting it: the count falls to 0, yet reset can bring the
  // same guid back to 1 without waiting for the visibility timeout. Delete then removes it for
  // good.
  EXPECT_EQ(admin({"queue", "count"}).out, "0\n");
  EXPECT_EQ(admin({"queue", "next"}).out, "");  // empty: nothing printed
  EXPECT_EQ(admin({"queue", "reset", guid}).exit_code, 0);
  EXPECT_EQ(admin({"queue", "count"}).out, "1\n");
  EXPECT_EQ(admin({"queue", "delete", guid}).exit_code, 0);
  EXPECT_EQ(admin({"queue", "count"}).out, "0\n");
}

TEST_F(AdminTest, FailuresAndBadUsage) {
  // Exit code 1 stands for a well-formed command that failed on its data, and 2 for a command line
  // that could not be understood. The prefixes stop early where the rest of the message isn't
  // pinned down.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_prefix;
  } cases[] = {
      {{"queue", "put", "[1,2]"}, 1, "tarvo-admin: ValueError: "},
      {{"queue", "put", "{bad"}, 1, "tarvo-admin: ValueError: "},
      {{"queue", "delete", "0123"}, 1, "tarvo-admin: ValueError: "},
      {{"job", "show", "nope"}, 1, "tarvo-admin: ValueError: No such raw data element: "},
      {{"queue"}, 2, "tarvo-admin: "},
      {{"frobnicate"}, 2, "tarvo-admin: unknown command 'frobnicate'"},
      {{"queue", "frob"}, 2, "tarvo-admin: unknown command 'frob'"},
      {{"-v", "store", "workflow", "nope"}, 2, "tarvo-admin: unknown command 'nope'"},
      {{"queue", "count", "extra"}, 2, "tarvo-admin: The following argument was not expected: extra"},
      {{"--bogus", "queue", "count"}, 2, "tarvo-admin: The following argument was not expected: --bogus"},
      {{"delay", "ready"}, 2, "tarvo-admin: "},
  };
  for (const auto& c : cases) {
    CommandResult r = admin(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << " " << r.err;
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test.
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
    // Exactly one newline means the error is a single line, with no usage text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(AdminTest, VersionAndANamedConfigurationThatCannotBeRead) {
  // No configuration or work path is passed, so --version has to answer without them.
  CommandResult version = tarvo_test::run_command({TARVO_ADMIN_PATH, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("tarvo-admin ") + TARVO_VERSION + "\n");
  EXPECT_EQ(version.err, "");

  CommandResult missing = tarvo_test::run_command(
      {"env", "WORK_PATH=" + work, TARVO_ADMIN_PATH, "--config", dir / "no.ini", "queue", "count"});
  EXPECT_EQ(missing.exit_code, 1);
  // The / operator binds tighter than +, so the path is joined before it is added to the message.
  // A file named with --config that can't be opened is an error, not a reason to fall back to
  // defaults.
  EXPECT_EQ(missing.err, "tarvo-admin: IOError: Cannot read configuration file " + dir / "no.ini" +
                             ": No such file or directory\n");
  EXPECT_EQ(missing.out, "");
}

TEST_F(AdminTest, JobShowReadsTheRecordThroughTheStore) {
  ::mkdir((work + "/executor/store").c_str(), 0755);
  tarvo_test::write_file(work + "/executor/store/raw-j1", R"({"request":{},"status":"COMPLETE","id":"j1"})");
  CommandResult r = admin({"job", "show", "j1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The keys come out in the order they were stored, not sorted, and a newline is added.
  EXPECT_EQ(r.out, "{\"request\":{},\"status\":\"COMPLETE\",\"id\":\"j1\"}\n");
}

// Records and items of any depth or size of integer: refused past the nesting
// limit with one line, never a crash; big integers printed as stored.
TEST_F(AdminTest, DeepAndBigJson) {
  ::mkdir((work + "/executor/store").c_str(), 0755);
  // The brackets balance, so depth is the only thing wrong with this text.
  tarvo_test::write_file(work + "/executor/store/raw-deep",
                         std::string(1'000'000, '[') + std::string(1'000'000, ']'));
  CommandResult deep = admin({"job", "show", "deep"});
  EXPECT_EQ(deep.exit_code, 1) << deep.err.substr(0, 200);
  EXPECT_NE(deep.err.find("nested deeper than the limit of"), std::string::npos) << deep.err.substr(0, 200);
  EXPECT_EQ(std::count(deep.err.begin(), deep.err.end(), '\n'), 1) << deep.err.substr(0, 200);

  // One argument holds at most 128 KiB.
  CommandResult put = admin({"queue", "put", std::string(100'000, '[')});
  EXPECT_EQ(put.exit_code, 1);
  // This text is never closed, yet the error is about nesting: the limit is reached before the
  // parser gets to the missing end.
  EXPECT_EQ(put.err.rfind("tarvo-admin: NestingTooDeep: JSON text nested deeper than the limit of", 0), 0u)
      << put.err;

  tarvo_test::write_file(work + "/executor/store/raw-big", R"({"n":-12345678901234567890123,"id":"big"})");
  EXPECT_EQ(admin({"job", "show", "big"}).out, "{\"n\":-12345678901234567890123,\"id\":\"big\"}\n");
  // The number is 2 to the power 64, one more than an unsigned 64-bit integer can hold, so it must
  // be kept without passing through a machine integer or a double.
  CommandResult big_put = admin({"queue", "put", R"({"job_id":"a","n":18446744073709551616})"});
  ASSERT_EQ(big_put.exit_code, 0) << big_put.err;
  EXPECT_NE(admin({"queue", "list"}).out.find(R"("item":{"job_id":"a","n":18446744073709551616}})"),
            std::string::npos);
}

TEST_F(AdminTest, DelayCommands) {
  EXPECT_EQ(admin({"delay", "put", "due", "0", "--worker-id", "w1"}).exit_code, 0);
  EXPECT_EQ(admin({"delay", "put", "later", "3600", "--worker-id", "w1"}).exit_code, 0);
  // The file name carries the job id and the delay, and the worker id names the directory.
  EXPECT_EQ(tarvo_test::list_dir(work + "/delayqueue/w1"),
            (std::vector<std::string>{"requeue_due_0_ext", "requeue_later_3600_ext"}));
  // Asking for ready jobs also takes them, so the second call prints nothing. The job with a delay
  // of 3600 stays behind until clear removes it.
  EXPECT_EQ(admin({"delay", "ready", "--worker-id", "w1"}).out, "due\n");
  EXPECT_EQ(admin({"delay", "ready", "--worker-id", "w1"}).out, "");
  EXPECT_EQ(admin({"delay", "ready", "--worker-id", "w2"}).out, "");
  EXPECT_EQ(admin({"delay", "clear", "--worker-id", "w1"}).exit_code, 0);
  EXPECT_TRUE(tarvo_test::list_dir(work + "/delayqueue/w1").empty());
}

// Several consumer processes racing on one queue directory: every entry is
// delivered to exactly one of them.
TEST_F(AdminTest, ConsumersInSeparateProcessesGetEachEntryOnce) {
  constexpr int kItems = 60, kConsumers = 6;
  std::set<std::string> queued;
  for (int i = 0; i < kItems; ++i) {
    CommandResult r = admin({"queue", "put", "{\"n\":" + std::to_string(i) + "}"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    queued.insert(r.out.substr(0, 32));
  }
  std::vector<std::future<std::vector<std::string>>> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    // The async policy forces a thread per consumer. A deferred call would run inside get(), one
    // consumer after another, and there would be no race to test.
    consumers.push_back(std::async(std::launch::async, [this] {
      std::vector<std::string> got;
      for (;;) {
        CommandResult r = admin({"queue", "next"});
        if (r.exit_code != 0) {
          // Losing the race for an entry is reported, never a double delivery.
          const bool lost_race = r.err.rfind("tarvo-admin: IOError: ", 0) == 0 ||
                                 r.err.find("does not exist or is inaccessible") != std::string::npos;
          // ADD_FAILURE records the failure and carries on. FAIL would not compile here, since it
          // returns without a value from a lambda that has to return one.
          if (!lost_race) ADD_FAILURE() << r.err;
          continue;
        }
        // Success with no output means the queue is empty and is the one way out of the loop; a
        // failed call tries again.
        if (r.out.empty()) break;
        got.push_back(omblen::loads(r.out)["guid"].get<std::string>());
      }
      return got;
    }));
  }
  std::multiset<std::string> delivered;
  for (auto& f : consumers)
    for (auto& g : f.get()) delivered.insert(g);
  // A multiset keeps duplicates, so both checks are needed. One entry delivered twice gives a size
  // of 61; if another is lost as well, the size is 60 again, but the set of guids no longer equals
  // the queued one.
  EXPECT_EQ(delivered.size(), static_cast<size_t>(kItems));
  EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()), queued);
}

}  // namespace
