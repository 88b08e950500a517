// Keyed intake over the PostgreSQL store: the key is written pending in the
// record's transaction and bound after the queue entry; a repeat is answered
// from a bound key only, a pending one is waited for (another daemon's
// request in flight) or, once abandoned, taken over; a queue failure takes
// the key back, so that the retry makes a new job.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "omblen/json.hpp"
#include "omblen/web/http.hpp"
#include "support/test_support.hpp"
#include "tarvo/executor/idempotency.hpp"
#include "tarvo/executor/job_store.hpp"
#include "tarvo/executor/server/jobs.hpp"
#include "tarvo/executor/server/metrics.hpp"
#include "velder/datasource/aqueue/filesystem_queue.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/pg_test_support.hpp"
#include "velder/datasource/session.hpp"
#include "velder/datasource/store/database_store.hpp"
#include "velder/datasource/tables.hpp"

namespace {

namespace vd = velder::datasource;
using omblen::Json;

// Runs Jobs in-process with its records and keys in PostgreSQL and its queue in a temporary
// folder. Each test works in a schema of its own: url is the plain connection used to create and
// drop that schema, while db has search_path set to it, so unqualified names such as raw resolve
// there.
class KeyedIntakePg : public tarvo_test::pg::PgTest {
 protected:
  // The base class may skip the test, and then nothing below may run. The schema has to exist
  // before tables are created through db, and make_jobs comes last because Jobs is handed bare
  // pointers to the queue and the job store.
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    exec_admin("CREATE SCHEMA \"" + schema + "\"");
    // URL-encoded: + stands for a space and %3D for =, so the server receives the option -c
    // search_path= followed by the schema name.
    db = tarvo_test::pg::with_query(url, "options=-c+search_path%3D" + schema);
    vd::store::create_store_tables(db);
    vd::create_tables(vd::get_engine_for_settings(db), {&vd::store::idempotency_key_table()});
    store = std::make_shared<vd::store::PostgresStore>("jobs", db);
    job_store = std::make_unique<tarvo::executor::JobStore>(store);
    queue = std::make_unique<vd::aqueue::LinuxExt4Queue>("executor", std::chrono::seconds(2), dir.path());
    make_jobs();
  }
  // Builds Jobs anew from the present options; a test that changes them calls it again, since
  // SetUp has already built one with the defaults.
  void make_jobs() {
    jobs = std::make_unique<tarvo::executor::server::Jobs>(queue.get(), job_store.get(), counters, options);
  }
  void TearDown() override {
    if (!IsSkipped()) exec_admin("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE");
  }
  // Goes over url, as the schema may not exist yet, and commits so that sessions opened later over
  // db see the change.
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

  std::size_t raw_rows() {
    vd::Session s = vd::get_session_for_settings(db);
    return static_cast<std::size_t>(s.exec("SELECT count(*) AS n FROM raw")[0].integer("n"));
  }
  // The pending row a request of another daemon (or one that died) leaves,
  // with its record, `age` old.
  vd::store::KeyBinding leave_pending(const std::string& key, std::chrono::milliseconds age) {
    // Cut to whole microseconds, the finest step of PostgreSQL's own timestamps; a test compares
    // the returned binding with the one read back.
    const omblen::DateTime created =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - age);
    Json record{{"request", {{"package", "p"}, {"method", "m"}}}, {"status", "QUEUED"}, {"id", "other-job"}};
    // The digest equals that of post(), so a request with this key counts as the same request and
    // not as a reuse for another one. The last field marks the row pending.
    vd::store::KeyBinding b{key, "other-job", digest_of_post(), created, true};
    EXPECT_FALSE(store->set_raw_data_for_key(b, omblen::compact_json_str(record), created, created));
    return b;
  }
  // The digest post() gives its requests.
  static std::string digest_of_post() {
    // Covers the request member alone, without status or id, and must change together with the
    // body in post().
    return tarvo::executor::request_digest(Json{{"request", {{"package", "p"}, {"method", "m"}}}});
  }

  std::string schema = tarvo_test::pg::unique_name("s");
  std::string db;
  // The short wait keeps the 409 test quick, while 60 s is far above the age of a row left just
  // now, so a takeover needs a test to lower it.
  tarvo::executor::server::IdempotencyOptions options{.in_flight_wait = std::chrono::milliseconds(300),
                                                      .abandon_after = std::chrono::seconds(60)};
  tarvo_test::TempDir dir;
  std::shared_ptr<vd::store::PostgresStore> store;
  std::unique_ptr<tarvo::executor::JobStore> job_store;
  std::unique_ptr<vd::aqueue::Queue> queue;
  tarvo::executor::server::IntakeCounters counters;
  // Declared last so that it is destroyed first, while the queue and the job store it points to
  // still exist.
  std::unique_ptr<tarvo::executor::server::Jobs> jobs;
};

TEST_F(KeyedIntakePg, ARepeatIsAnsweredFromTheBindingOfTheRecordsTransaction) {
  const auto first = post("k");
  ASSERT_EQ(first.first, 201);
  const auto again = post("k");
  EXPECT_EQ(again.first, 201);
  EXPECT_EQ(again.second, first.second);
  // "/jobs/" is 6 characters long, so substr(6) leaves the job id.
  EXPECT_EQ(store->get_key_binding("k")->guid, first.second.substr(6));
  EXPECT_FALSE(store->get_key_binding("k")->pending) << "answered 201 before the key was bound";
  EXPECT_EQ(queue->get_count(), 1u);
}

// A key written with its record but not yet bound may name a job that has no
// queue entry (its daemon killed in between): answering it as a repeat would
// acknowledge a job that never runs.
TEST_F(KeyedIntakePg, AYoungPendingKeyIsNoRepeatButAnotherRequestInFlight) {
  const auto other = leave_pending("k", std::chrono::milliseconds(0));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(post("k").first, 409);
  EXPECT_GE(std::chrono::steady_clock::now() - started, options.in_flight_wait) << "answered without waiting";
  EXPECT_EQ(store->get_key_binding("k"), other) << "the first request's key stays";
  EXPECT_EQ(raw_rows(), 1u);
  EXPECT_EQ(queue->get_count(), 0u);
}

TEST_F(KeyedIntakePg, APendingKeyBoundByAnotherDaemonMeanwhileIsAnsweredAsARepeat) {
  // Ten seconds against the binder's 200 ms: the answer has to come from seeing the bound key, not
  // from the wait running out.
  options.in_flight_wait = std::chrono::seconds(10);
  make_jobs();
  const auto other = leave_pending("k", std::chrono::milliseconds(0));
  std::atomic<bool> bound{false};
  tarvo_test::TestThreads binder;
  binder.start([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    vd::store::PostgresStore("jobs", db).bind_key(other);
    bound = true;
  });
  const auto answer = post("k");
  EXPECT_TRUE(bound) << "answered before the other daemon bound its key";
  ASSERT_EQ(binder.join(), 0);
  EXPECT_EQ(answer.first, 201);
  EXPECT_EQ(answer.second, "/jobs/other-job");
  EXPECT_EQ(raw_rows(), 1u);
  EXPECT_EQ(queue->get_count(), 0u) << "the other daemon queues its own job";
}

TEST_F(KeyedIntakePg, AnAbandonedPendingKeyIsTakenOverByANewJob) {
  options.abandon_after = std::chrono::seconds(2);
  make_jobs();
  // The row is 3 s old against a limit of 2 s, so it is already past the limit when the request
  // arrives.
  leave_pending("k", std::chrono::seconds(3));
  const auto taken = post("k");
  ASSERT_EQ(taken.first, 201);
  EXPECT_NE(taken.second, "/jobs/other-job");
  const auto now_bound = store->get_key_binding("k");
  EXPECT_EQ(now_bound->guid, taken.second.substr(6));
  EXPECT_FALSE(now_bound->pending);
  EXPECT_EQ(queue->get_count(), 1u);
  EXPECT_EQ(raw_rows(), 2u) << "the abandoned job's record stays, never acknowledged";
  EXPECT_EQ(post("k").second, taken.second);
  EXPECT_EQ(queue->get_count(), 1u);
}

TEST_F(KeyedIntakePg, AQueueFailureTakesTheKeyBackSoTheRetryMakesANewJob) {
  // Without the folder the queue entry cannot be written, and that step comes after the record and
  // the pending key are stored.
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
