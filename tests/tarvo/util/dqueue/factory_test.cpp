/*
 * Checks how delayqueue() turns queue.type into a backend: two type texts give a FileDelayQueue,
 * PostgresQueue gives a PostgresDelayQueue, and an unknown text gives a logged error and a null
 * pointer. Configuration comes from a table in memory. The file case does its work in a death
 * test's child process, which reports through its exit code, and the database case has two
 * outcomes, depending on whether the relational layer is available.
 */
#include "tarvo/util/dqueue/factory.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/platform.hpp"
#include "support/test_support.hpp"
#include "tarvo/settings/settings.hpp"
#include "tarvo/util/dqueue/database_delay_queue.hpp"
#include "tarvo/util/dqueue/file_delay_queue.hpp"
#include "velder/datasource/engine.hpp"

namespace tarvo::util::dqueue {
namespace {

using omblen::log::Level;

// Configuration from a plain table.
class TableConfig : public omblen::Config {
 public:
  explicit TableConfig(omblen::ConfigTable table) : table_(std::move(table)) {}
  std::optional<omblen::ConfigValue> get_value(const std::string& key,
                                               std::optional<omblen::ConfigValue> def) const override {
    auto it = table_.find(key);
    // A missing key yields the caller's default, which may itself be nullopt; a stored value wins
    // over the default.
    return it == table_.end() ? def : std::optional<omblen::ConfigValue>(it->second);
  }

 private:
  omblen::ConfigTable table_;
};

// The work path is fixed once per process, so the checks run in a fresh child
// process; a failed check exits with a message that the parent shows.
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    std::exit(1);
  }
}

TEST(DelayQueueFactoryDeathTest, FileQueueTypesGiveTheWorkersFileDelayQueue) {
  // In this style the child starts the test program afresh and runs this test from its beginning,
  // instead of carrying on from a fork. It therefore sets WORK_PATH itself before the work path is
  // first read, whatever earlier tests in the parent have fixed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tarvo_test::TempDir work;
  tarvo_test::ScopedEnv work_path("WORK_PATH", work.path());
  EXPECT_EXIT(
      {
        check(settings::get_work_path() == work.path(), "the work path comes from WORK_PATH");
        for (const std::string type : {"LinuxExt4Queue", "WindowsQueue"}) {
          // Each type gets its own worker id, so the two queues write to separate directories and
          // each listing below must show exactly one entry.
          auto q = delayqueue(TableConfig(omblen::ConfigTable{{"queue.type", type}}), "w-" + type);
          auto* file = dynamic_cast<FileDelayQueue*>(q.get());
          check(file != nullptr, type + " gives a file delay queue");
          check(file->worker_id() == "w-" + type, type + ": the worker's id");
          check(file->persistence_path() ==
                    omblen::path_join(omblen::path_join(work.path(), "delayqueue"), "w-" + type),
                type + ": under the work path");
          q->enqueue("j", Seconds(0));
        }
        const std::vector<std::string> one{"requeue_j_0_ext"};
        check(tarvo_test::list_dir(work / "delayqueue/w-LinuxExt4Queue") == one, "LinuxExt4Queue: one entry");
        check(tarvo_test::list_dir(work / "delayqueue/w-WindowsQueue") == one, "WindowsQueue: one entry");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(DelayQueueFactory, PostgresQueueGivesTheDatabaseDelayQueueOfTheQueueName) {
  const TableConfig config(omblen::ConfigTable{{"queue.type", "PostgresQueue"},
                                               {"queue.name", "executor"},
                                               {"queue.server", "db"},
                                               {"queue.port", std::int64_t{5432}},
                                               {"queue.lock_timeout", "5s"}});
  // Without the relational layer, both the factory and the direct constructor must throw; the rest
  // of the test needs the layer and is skipped by the return.
  if (!velder::datasource::relational_layer_available()) {
    try {
      delayqueue(config, "worker-1");
      FAIL() << "no error";
    } catch (const omblen::RuntimeError& e) {
      EXPECT_STREQ(e.what(), DATABASE_DELAY_QUEUE_UNAVAILABLE);
      // A search backwards from position 0 can only match at the start, so a result of 0 means
      // that the message begins with this text.
      EXPECT_EQ(std::string(e.what()).rfind("Database queue engine was unable to load. ", 0), 0u);
    }
    EXPECT_THROW(PostgresDelayQueue("executor", "postgresql://db/postgres"), omblen::RuntimeError);
    return;
  }
  // Made without connecting: nothing listens at db.
  auto q = delayqueue(config, "worker-1");
  auto* db = dynamic_cast<PostgresDelayQueue*>(q.get());
  ASSERT_NE(db, nullptr);
  // The table name comes from queue.name, "executor" plus a suffix; the worker id passed to the
  // factory does not appear in it.
  EXPECT_EQ(db->table_name(), "executor_delayqueue");
  EXPECT_EQ(db->str(), "PostgresDelayQueue(executor_delayqueue)");
}

TEST(DelayQueueFactory, UnknownTypesAreLoggedAndGiveNothing) {
  // Types are matched as exact text: another case, a store's type, a leading space and the empty
  // text must all miss.
  for (const char* type : {"linuxext4queue", "PostgresStore", "MemoryQueue", " LinuxExt4Queue", ""}) {
    SCOPED_TRACE(type);
    omblen::log::LogCapture capture;
    EXPECT_EQ(delayqueue(TableConfig(omblen::ConfigTable{{"queue.type", type}}), "worker-1"), nullptr);
    EXPECT_TRUE(capture.contains(Level::ERROR, fmt::format("Unknown delayqueue type \"{}\"", type)));
  }
}

}  // namespace
}  // namespace tarvo::util::dqueue
