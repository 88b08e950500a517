// Keyed intake over the PostgreSQL store: a repeat is answered from the
// binding made in the record's transaction, and a queue failure after that
// transaction takes the key back, so that the retry makes a new job.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "omblen/json.hpp"
#include "omblen/web/http.hpp"
#include "support/test_support.hpp"
#include "tarvo/executor/job_store.hpp"
#include "tarvo/executor/server/jobs.hpp"
#include "velder/datasource/aqueue/filesystem_queue.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/pg_test_support.hpp"
#include "velder/datasource/session.hpp"
#include "velder/datasource/store/database_store.hpp"
#include "velder/datasource/tables.hpp"

namespace {

namespace vd = velder::datasource;
using omblen::Json;

class KeyedIntakePg : public tarvo_test::pg::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    exec_admin("CREATE SCHEMA \"" + schema + "\"");
    const std::string db = tarvo_test::pg::with_query(url, "options=-c+search_path%3D" + schema);
    vd::store::create_store_tables(db);
    vd::create_tables(vd::get_engine_for_settings(db), {&vd::store::idempotency_key_table()});
    store = std::make_shared<vd::store::PostgresStore>("jobs", db);
    job_store = std::make_unique<tarvo::executor::JobStore>(store);
    queue = std::make_unique<vd::aqueue::LinuxExt4Queue>("executor", std::chrono::seconds(2), dir.path());
    jobs = std::make_unique<tarvo::executor::server::Jobs>(queue.get(), job_store.get());
  }
  void TearDown() override {
    if (!IsSkipped()) exec_admin("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE");
  }
  void exec_admin(const std::string& sql) {
    vd::Session s = vd::get_session_for_settings(url);
    s.exec(sql);
    s.commit();
  }

  std::pair<int, std::string> post(const std::string& key) {
    omblen::web::Request rq;
    rq.media = Json{{"package", "p"}, {"method", "m"}};
    rq.headers.add("Idempotency-Key", key);
    omblen::web::Response rs;
    try {
      jobs->on_post(rq, rs);
    } catch (const omblen::web::HttpError& e) {
      return {e.status(), ""};
    }
    return {rs.status, rs.headers.get("Location").value_or("")};
  }

  std::string schema = tarvo_test::pg::unique_name("s");
  tarvo_test::TempDir dir;
  std::shared_ptr<vd::store::PostgresStore> store;
  std::unique_ptr<tarvo::executor::JobStore> job_store;
  std::unique_ptr<vd::aqueue::Queue> queue;
  std::unique_ptr<tarvo::executor::server::Jobs> jobs;
};

TEST_F(KeyedIntakePg, ARepeatIsAnsweredFromTheBindingOfTheRecordsTransaction) {
  const auto first = post("k");
  ASSERT_EQ(first.first, 201);
  const auto again = post("k");
  EXPECT_EQ(again.first, 201);
  EXPECT_EQ(again.second, first.second);
  EXPECT_EQ(store->get_key_binding("k")->guid, first.second.substr(6));
  EXPECT_EQ(queue->get_count(), 1u);
}

TEST_F(KeyedIntakePg, AQueueFailureTakesTheKeyBackSoTheRetryMakesANewJob) {
  std::filesystem::remove_all(dir.path() + "/queue");
  EXPECT_EQ(post("k").first, 507);
  EXPECT_FALSE(store->get_key_binding("k"));

  std::filesystem::create_directory(dir.path() + "/queue");
  const auto retry = post("k");
  EXPECT_EQ(retry.first, 201);
  EXPECT_EQ(store->get_key_binding("k")->guid, retry.second.substr(6));
  EXPECT_EQ(queue->get_count(), 1u);
}

}  // namespace
