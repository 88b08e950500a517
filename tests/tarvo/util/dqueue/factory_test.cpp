#include "tarvo/util/dqueue/factory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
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
    return it == table_.end() ? def : std::optional<omblen::ConfigValue>(it->second);
  }

 private:
  omblen::ConfigTable table_;
};

TEST(DelayQueueFactory, FileQueueTypesGiveTheWorkersFileDelayQueue) {
  tarvo_test::TempDir work;
  tarvo_test::ScopedEnv work_path("WORK_PATH", work.path());
  if (settings::get_work_path() != work.path())
    GTEST_SKIP() << "the work path was fixed earlier in this process";

  for (const char* type : {"LinuxExt4Queue", "WindowsQueue"}) {
    SCOPED_TRACE(type);
    auto q = delayqueue(TableConfig(omblen::ConfigTable{{"queue.type", type}}), std::string("w-") + type);
    auto* file = dynamic_cast<FileDelayQueue*>(q.get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->worker_id(), std::string("w-") + type);
    EXPECT_EQ(file->persistence_path(), work / ("delayqueue/w-" + std::string(type)));
    q->enqueue("j", Seconds(0));
  }
  EXPECT_EQ(tarvo_test::list_dir(work / "delayqueue/w-LinuxExt4Queue"),
            std::vector<std::string>{"requeue_j_0_ext"});
  EXPECT_EQ(tarvo_test::list_dir(work / "delayqueue/w-WindowsQueue"),
            std::vector<std::string>{"requeue_j_0_ext"});
}

TEST(DelayQueueFactory, PostgresQueueGivesTheDatabaseDelayQueueOfTheQueueName) {
  const TableConfig config(omblen::ConfigTable{{"queue.type", "PostgresQueue"},
                                               {"queue.name", "executor"},
                                               {"queue.server", "db"},
                                               {"queue.port", std::int64_t{5432}},
                                               {"queue.lock_timeout", "5s"}});
  if (!velder::datasource::relational_layer_available()) {
    try {
      delayqueue(config, "worker-1");
      FAIL() << "no error";
    } catch (const omblen::RuntimeError& e) {
      EXPECT_STREQ(e.what(), DATABASE_DELAY_QUEUE_UNAVAILABLE);
      EXPECT_EQ(std::string(e.what()).rfind("Database queue engine was unable to load. ", 0), 0u);
    }
    EXPECT_THROW(PostgresDelayQueue("executor", "postgresql://db/postgres"), omblen::RuntimeError);
    return;
  }
  // Made without connecting: nothing listens at db.
  auto q = delayqueue(config, "worker-1");
  auto* db = dynamic_cast<PostgresDelayQueue*>(q.get());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->table_name(), "executor_delayqueue");
  EXPECT_EQ(db->str(), "PostgresDelayQueue(executor_delayqueue)");
}

TEST(DelayQueueFactory, UnknownTypesAreLoggedAndGiveNothing) {
  for (const char* type : {"linuxext4queue", "PostgresStore", "MemoryQueue", " LinuxExt4Queue", ""}) {
    SCOPED_TRACE(type);
    omblen::log::LogCapture capture;
    EXPECT_EQ(delayqueue(TableConfig(omblen::ConfigTable{{"queue.type", type}}), "worker-1"), nullptr);
    EXPECT_TRUE(capture.contains(Level::ERROR, fmt::format("Unknown delayqueue type \"{}\"", type)));
  }
}

}  // namespace
}  // namespace tarvo::util::dqueue
