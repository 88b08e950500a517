// The daemon with both backends in PostgreSQL (queue.type PostgresQueue,
// store.type PostgresStore): a job taken in lands in the database, where the
// job lookup, the store and the queue all find it. Skips without a test
// database (TARVO_TEST_DB_URL).

// tarvo-test-labels: postgres

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "omblen/json.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"
#include "velder/datasource/aqueue/database_queue.hpp"
#include "velder/datasource/database_url.hpp"
#include "velder/datasource/pg_test_support.hpp"
#include "velder/datasource/session.hpp"
#include "velder/datasource/store/database_store.hpp"
#include "velder/datasource/tables.hpp"

namespace tarvo_test {
namespace {

namespace vd = velder::datasource;
using namespace std::chrono_literals;
using omblen::Json;

// Given to the configuration; the test server trusts its clients and never
// asks for it, so it only has to stay out of every log line.
constexpr const char* PASSWORD = "s3cr3t-pw";

class PostgresBackends : public pg::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    exec("CREATE SCHEMA " + schema);
    db = pg::with_query(url, "options=-c+search_path%3D" + schema);
    // The tables as `tarvo-admin db init` makes them, in the test's schema.
    vd::create_tables(vd::get_engine_for_settings(db), {&vd::queue_class(queue_name + "_queue")});
    vd::store::create_store_tables(db);
    use_postgres_backends(env, url, PASSWORD, schema, queue_name);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    daemon.reset();
    exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  }
  void exec(const std::string& sql) {
    vd::Session s = vd::get_session_for_settings(url);
    s.exec(sql);
    s.commit();
  }

  std::string schema = pg::unique_name("s");
  std::string queue_name = pg::unique_name("q");
  std::string db;
  DaemonEnv env;
  std::unique_ptr<Daemon> daemon;
};

TEST_F(PostgresBackends, AJobTakenInIsInTheStoreAndOnTheQueue) {
  // The status answer asks the service script about the worker.
  ::mkdir((env.work_path + "/bin").c_str(), 0755);
  write_file(env.work_path + "/bin/service.sh", "#!/bin/sh\nexit 0\n");
  ::chmod((env.work_path + "/bin/service.sh").c_str(), 0755);
  daemon = env.start();
  ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  HttpsClient c(env.port, env.client());
  auto a = c.request("POST", std::string(BASE) + "/jobs", R"({"package":"ops","method":"run"})",
                     {{"tarvo-workflow-id", "w1"}});
  ASSERT_EQ(a.status, 201) << a.body << "\n" << daemon->log();
  const Json record = omblen::loads(a.body);
  const std::string id = record["id"];
  EXPECT_EQ(record["status"], "QUEUED");
  EXPECT_EQ(record["workflow_id"], "w1");

  auto g = c.request("GET", std::string(BASE) + "/jobs/" + id);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, a.body);

  vd::store::PostgresStore store("jobs", db);
  EXPECT_EQ(store.get_raw_data(id), a.body) << "the record is not the store's raw element";
  vd::aqueue::PostgresQueue queue(queue_name, 30s, db);
  const auto items = queue.get_all_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].item, (Json{{"job_id", id}}));

  auto status = c.request("GET", std::string(BASE) + "/status");
  ASSERT_EQ(status.status, 200) << status.body;
  const Json doc = omblen::loads(status.body);
  EXPECT_EQ(doc["queue"]["type"], "postgres");
  EXPECT_EQ(doc["queue"]["length"], 1);

  EXPECT_EQ(c.request("GET", std::string(BASE) + "/jobs/no-such-job").status, 404);
  EXPECT_EQ(daemon->log().find(PASSWORD), std::string::npos) << daemon->log();
}

// The PostgreSQL driver is a module the daemon loads for its database
// backends: mapped, with libpq and libpqxx, once a job has gone through them.
TEST_F(PostgresBackends, TheDaemonMapsTheDriverModuleForItsDatabaseBackends) {
  daemon = env.start();
  ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  HttpsClient c(env.port, env.client());
  const auto a = c.request("POST", std::string(BASE) + "/jobs", R"({"package":"ops","method":"run"})");
  ASSERT_EQ(a.status, 201) << a.body << "\n" << daemon->log();
  const std::string maps = read_file("/proc/" + std::to_string(daemon->pid()) + "/maps");
  for (const char* name : {"velder-postgres.so", "/libpq.so", "/libpqxx"})
    EXPECT_NE(maps.find(name), std::string::npos) << name << " is not mapped\n" << maps;
}

// Ids no row can have (far longer than the guid column, or bytes that are no
// UTF-8 text) are looked up like any missing id: 404, no error line.
TEST_F(PostgresBackends, IdsThatNameNoRecordAnswer404WithoutAnErrorLine) {
  daemon = env.start();
  ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  HttpsClient c(env.port, env.client());
  const auto missing = c.request("GET", std::string(BASE) + "/jobs/no-such-job");
  ASSERT_EQ(missing.status, 404);
  const std::size_t log_before = daemon->log().size();
  for (const std::string& id :
       {std::string(300, 'a'), std::string(5000, '7'), std::string("%FF%FE"), std::string("a%00b")}) {
    SCOPED_TRACE(id.substr(0, 16) + "... (" + std::to_string(id.size()) + " characters)");
    const auto a = c.request("GET", std::string(BASE) + "/jobs/" + id);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, missing.body);
  }
  const std::string log = daemon->log().substr(log_before);
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log.substr(0, 2000);
}

// Without the store tables (no `db init`) intake fails with 500 and queues
// nothing, and the error lines do not show the password.
TEST_F(PostgresBackends, WithoutTheStoreTablesIntakeFailsAndQueuesNothing) {
  vd::store::drop_store_tables(db);
  daemon = env.start();
  ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  HttpsClient c(env.port, env.client());
  auto a = c.request("POST", std::string(BASE) + "/jobs", R"({"package":"ops","method":"run"})");
  EXPECT_EQ(a.status, 500) << a.body;
  vd::aqueue::PostgresQueue queue(queue_name, 30s, db);
  EXPECT_EQ(queue.get_count(), 0);
  EXPECT_EQ(daemon->log().find(PASSWORD), std::string::npos) << daemon->log();
}

}  // namespace
}  // namespace tarvo_test
