// tarvo-admin over a PostgresQueue configuration: `db init` makes the tables
// the daemon and the worker use, and the queue and delay commands work on
// them, also from two processes at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "velder/datasource/database_url.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/pg_test_support.hpp"
#include "velder/datasource/tables.hpp"

namespace {

namespace vd = velder::datasource;
using tarvo_test::CommandResult;

class AdminDbTest : public tarvo_test::pg::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    work = dir / "work";
    ::mkdir(work.c_str(), 0755);
    // The daemon's configuration keys, from the parts of the test URL.
    std::string ini = "[config-default]\n";
    const auto set = [&ini](const std::string& key, const std::string& value) {
      ini += "morva.tarvo.executor." + key + " = " + value + "\n";
    };
    set("queue.type", "PostgresQueue");
    set("queue.name", name);
    set("queue.visibility_timeout", "60");
    set("queue.lock_timeout", "5s");
    for (const auto& [keyword, value] : vd::parse_database_url(url)) {
      if (keyword == "host") set("queue.server", value);
      if (keyword == "port") set("queue.port", value);
      if (keyword == "user") set("queue.username", value);
      if (keyword == "password") set("queue.password", value);
      if (keyword == "dbname") set("queue.database", value);
    }
    tarvo_test::write_file(dir / "config.ini", ini);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    const vd::Table delay =
        vd::Table(name + "_delayqueue", {{.name = "guid", .sql_type = vd::VARCHAR_64, .primary_key = true}});
    vd::drop_tables(vd::get_engine_for_settings(url), {&vd::queue_class(name + "_queue"), &delay});
  }

  CommandResult admin(std::vector<std::string> args, const std::string& config = "config.ini") {
    std::vector<std::string> argv{"env", "WORK_PATH=" + work, TARVO_ADMIN_PATH, "--config", dir / config};
    argv.insert(argv.end(), args.begin(), args.end());
    return tarvo_test::run_command(argv);
  }

  std::string name = tarvo_test::pg::unique_name("admin");
  tarvo_test::TempDir dir;
  std::string work;
};

TEST_F(AdminDbTest, DbInitCreatesTheQueueAndDelayQueueTablesOnce) {
  CommandResult first = admin({"db", "init"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, name + "_queue created\n" + name + "_delayqueue created\n");
  CommandResult again = admin({"db", "init"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, name + "_queue exists\n" + name + "_delayqueue exists\n");

  vd::Session s = vd::get_session_for_settings(url);
  const vd::Result cols = s.exec_params(
      "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = current_schema() "
      "AND "
      "table_name = $1 ORDER BY ordinal_position",
      name + "_delayqueue");
  std::vector<std::string> described;
  for (const vd::Row& r : cols) described.push_back(r.text("column_name") + " " + r.text("data_type"));
  EXPECT_EQ(described, (std::vector<std::string>{
                           "guid character varying", "runat timestamp without time zone",
                           "created timestamp without time zone", "modified timestamp without time zone"}));
}

TEST_F(AdminDbTest, QueueAndDelayCommandsWorkOnThePostgresQueue) {
  ASSERT_EQ(admin({"db", "init"}).exit_code, 0);
  CommandResult put = admin({"queue", "put", R"({"job_id":"a"})"});
  ASSERT_EQ(put.exit_code, 0) << put.err;
  const std::string guid = put.out.substr(0, put.out.size() - 1);
  EXPECT_EQ(guid.size(), 32u);
  EXPECT_EQ(admin({"queue", "count"}).out, "1\n");
  EXPECT_EQ(admin({"queue", "next"}).out, R"({"guid":")" + guid +
                                              R"(","item":{"job_id":"a"}})"
                                              "\n");
  EXPECT_EQ(admin({"queue", "count"}).out, "0\n");
  EXPECT_EQ(admin({"queue", "reset", guid}).exit_code, 0);
  EXPECT_EQ(admin({"queue", "count"}).out, "1\n");
  EXPECT_EQ(admin({"queue", "delete", guid}).exit_code, 0);
  CommandResult gone = admin({"queue", "delete", guid});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "ValueError: No such item to delete: " + guid + "\n");

  EXPECT_EQ(admin({"delay", "put", "job-1", "0", "--worker-id", "w"}).exit_code, 0);
  EXPECT_EQ(admin({"delay", "put", "job-2", "3600", "--worker-id", "w"}).exit_code, 0);
  EXPECT_EQ(admin({"delay", "ready", "--worker-id", "other"}).out, "job-1\n") << "the table is shared";
  EXPECT_EQ(admin({"delay", "ready", "--worker-id", "w"}).out, "");
}

TEST_F(AdminDbTest, TwoAdminProcessesTakingTheOneItemGetItOnce) {
  ASSERT_EQ(admin({"db", "init"}).exit_code, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(admin({"queue", "put", R"({"job_id":"x"})"}).exit_code, 0);
    auto a = std::async(std::launch::async, [&] { return admin({"queue", "next"}); });
    auto b = std::async(std::launch::async, [&] { return admin({"queue", "next"}); });
    const CommandResult ra = a.get(), rb = b.get();
    EXPECT_EQ(ra.exit_code, 0) << ra.err;
    EXPECT_EQ(rb.exit_code, 0) << rb.err;
    EXPECT_EQ(ra.out.empty() + rb.out.empty(), 1) << ra.out << " / " << rb.out;
    const std::string taken = (ra.out.empty() ? rb.out : ra.out);
    const std::string guid = taken.substr(9, 32);  // {"guid":"...
    ASSERT_EQ(admin({"queue", "delete", guid}).exit_code, 0);
  }
}

TEST_F(AdminDbTest, DbInitWithoutAPostgresBackendIsAnError) {
  tarvo_test::write_file(dir / "files.ini",
                         "[config-default]\nmorva.tarvo.executor.queue.type = LinuxExt4Queue\n");
  CommandResult r = admin({"db", "init"}, "files.ini");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ValueError: The configuration names no PostgreSQL backend (queue.type PostgresQueue)\n");
}

}  // namespace
