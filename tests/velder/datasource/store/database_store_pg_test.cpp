// What the database store does beyond the contract, against a real server: the
// tables shared by every store, the update rules (which fields may differ), the
// listing filters and sorts, cancel_workflow, its locks (NOWAIT for leases and
// workflow updates, waits bounded by lock_timeout for jobspec writes), values
// the columns cannot hold, and leases taken from two processes at once.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/time.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "velder/datasource/database_errors.hpp"
#include "velder/datasource/pg_test_support.hpp"
#include "velder/datasource/session.hpp"
#include "velder/datasource/store/database_store.hpp"
#include "velder/datasource/store/store_test_data.hpp"
#include "velder/datasource/tables.hpp"
#include "velder/errors.hpp"

namespace velder::datasource::store {
namespace {

using tarvo_test::error_of;
using tarvo_test::store::guids_of;
using tarvo_test::store::jobspec_data;
using tarvo_test::store::workflow_data;

using namespace std::chrono_literals;
using omblen::DateTime;
using omblen::Json;
using Clock = std::chrono::steady_clock;

// Both sides are copied into nlohmann::json, whose objects keep their keys sorted, so the order in
// which members were inserted does not matter. {"a":1,"b":2} equals {"b":2,"a":1}, while arrays
// must still agree element by element.
bool same_json(const Json& a, const Json& b) { return nlohmann::json(a) == nlohmann::json(b); }

// Each test works in a schema of its own, holding the three store tables.
class DatabaseStorePg : public tarvo_test::pg::PgTest {
 protected:
  // The order matters. The schema is made through the plain `url`, then `db` is built to point
  // into it, and only then can create_store_tables and make() use `db`. A skip raised by the base
  // class does not leave this function by itself, hence the IsSkipped check.
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    exec_admin("CREATE SCHEMA " + quoted_schema());
    db = schema_url(url);
    create_store_tables(db);
    store = make("jobs");
  }
  void TearDown() override {
    // GoogleTest calls TearDown for a skipped test too, when no schema was created. CASCADE takes
    // along whatever tables the test left behind, and none need exist, as some tests drop them
    // themselves.
    if (!IsSkipped()) exec_admin("DROP SCHEMA IF EXISTS " + quoted_schema() + " CASCADE");
  }

  std::string quoted_schema() { return "\"" + schema + "\""; }
  // Runs on `url`, which lacks the search path that `db` carries, so callers must write the schema
  // into the statement, as in quoted_schema() + ".jobspec". The commit is what lets other
  // connections see the change.
  void exec_admin(const std::string& sql) {
    Session s = get_session_for_settings(url);
    s.exec(sql);
    s.commit();
  }
  // `base` with the test's schema as its search path (and `more` options).
  std::string schema_url(const std::string& base, const std::string& more = "") {
    // With + read as a space and %3D as =, the option becomes "-c search_path=<schema>". `more` is
    // appended directly to it, so it has to begin with a + of its own, as in
    // "+-c+lock_timeout%3D20s".
    return tarvo_test::pg::with_query(base, "options=-c+search_path%3D" + schema + more);
  }

  // Stores made here read the fixture's fake clock, so moving `now` changes the time for all of
  // them at once. `at` replaces the connection URL, which is how a test gets a store with
  // different session options.
  std::unique_ptr<PostgresStore> make(const std::string& name, const std::optional<std::string>& at = {}) {
    return std::make_unique<PostgresStore>(name, at.value_or(db), clock.fn());
  }

  // Another connection that holds `table`'s row `guid` locked until it goes.
  std::unique_ptr<Session> lock_row(const std::string& table, const std::string& guid) {
    auto s = std::make_unique<Session>(get_session_for_settings(tarvo_test::pg::url_variant(db, "holder")));
    // The transaction is deliberately left open, because a FOR UPDATE lock lasts until it ends;
    // destroying the returned Session lets the row go. The size check below catches a guid that
    // matches nothing, which would lock nothing and make a test's wait or refusal meaningless.
    const Result r =
        s->exec_params("SELECT guid FROM " + s->quote_name(table) + " WHERE guid = $1 FOR UPDATE", guid);
    EXPECT_EQ(r.size(), 1u);
    return s;
  }

  // Counts over a session of its own, so it sees committed rows and not what some other session
  // still has pending. That is why tests use it to show that a failed call left nothing behind.
  std::size_t rows(const std::string& table) {
    Session s = get_session_for_settings(db);
    return static_cast<std::size_t>(
        s.exec("SELECT count(*) AS n FROM " + s.quote_name(table))[0].integer("n"));
  }

  // The row is stamped with the fake clock's current time, so tests move `now` before calling this
  // when they need workflows of different ages.
  std::string new_workflow(Json metadata = Json::object(), const std::string& status = "QUEUED") {
    return store->create_new_workflow_from_data(workflow_data(std::move(metadata), status));
  }

  // A fresh name for each test object keeps runs against the same server out of each other's
  // tables.
  std::string schema = tarvo_test::pg::unique_name("s");
  std::string db;
  tarvo_test::FakeClock clock;
  // A reference into `clock`, not a copy: `now += 5s` in a test is what moves time for the stores.
  // A test that needs a fixed starting point must copy it into a DateTime of its own.
  DateTime& now = clock.now;
  std::unique_ptr<PostgresStore> store;
};

TEST_F(DatabaseStorePg, StoresOfAnyBaseNameShareTheTables) {
  // The two stores differ in base name alone. A workflow written by one can own a jobspec written
  // by the other, and the name shows up just in str().
  auto other = make("other");
  const std::string wf = new_workflow({{"team", "a"}});
  const std::string js = other->create_new_jobspec_from_data(wf, jobspec_data());
  EXPECT_EQ(other->get_workflow(wf)["metadata"], (Json{{"team", "a"}}));
  EXPECT_EQ(other->get_workflows().total, 1u);
  EXPECT_EQ(store->get_jobspec_ids_for_workflow(wf), std::vector<std::string>{js});
  EXPECT_EQ(store->str(), "Store(postgres)/jobs");
  EXPECT_EQ(other->str(), "Store(postgres)/other");
  EXPECT_EQ(rows("workflow"), 1u);
}

TEST_F(DatabaseStorePg, RecordsComeBackFromTheirRowsWithTheLeaseOfTheRow) {
  const std::string wf = new_workflow({{"n", 1}});
  // The expected record is the input plus what the store adds itself: the guid, and `created` and
  // `modified` both taken from the clock, which has not moved since the insert.
  Json expected_wf = workflow_data({{"n", 1}});
  expected_wf["guid"] = wf;
  expected_wf["created"] = omblen::canonical_text(now);
  expected_wf["modified"] = omblen::canonical_text(now);
  EXPECT_TRUE(same_json(store->get_workflow(wf), expected_wf)) << store->get_workflow(wf).dump();

  const std::string js = store->create_new_jobspec_from_data(wf, jobspec_data());
  // The odd 123456 microseconds show that the expiry survives the trip through its column with all
  // six fractional digits; rounding to milliseconds would fail the comparison.
  const DateTime expiry = now + 90s + 123456us;
  const std::string lease = store->lease_jobspec(js, expiry);
  Json expected = jobspec_data();
  expected["guid"] = js;
  expected["workflow_guid"] = wf;
  expected["lease_guid"] = lease;
  expected["lease_expiry_time"] = omblen::canonical_text(expiry);
  EXPECT_TRUE(same_json(store->get_jobspec(js), expected)) << store->get_jobspec(js).dump();
  store->unlease_jobspec(js, lease);
  EXPECT_TRUE(store->get_jobspec(js)["lease_guid"].is_null());
  EXPECT_TRUE(store->get_jobspec(js)["lease_expiry_time"].is_null());
}

TEST_F(DatabaseStorePg, UpdateWorkflowChangesOnlyMetadataStatusAndModified) {
  struct Case {
    const char* label;
    std::function<void(Json&)> change;
    // Empty means the update is accepted. Otherwise it is a piece of text that must occur
    // somewhere in the error message.
    std::optional<std::string> refused;  // the update schema's detail
  };
  const std::vector<Case> cases = {
      {"Status", [](Json& r) { r["status"] = "IN_PROGRESS"; }, std::nullopt},
      {"Metadata",
       [](Json& r) {
         r["metadata"] = {{"k", "v"}};
       },
       std::nullopt},
      {"Version", [](Json& r) { r["version"] = "2.0"; }, "'version' is not allowed"},
      {"Inputs", [](Json& r) { r["unmanaged_inputs"] = Json::array(); }, "'unmanaged_inputs' is not allowed"},
      {"Created", [](Json& r) { r["created"] = "2001-01-01T00:00:00.000000Z"; }, "'created' is not allowed"},
      {"Guid", [](Json& r) { r["guid"] = "another"; }, "'guid' is not allowed"},
      {"StatusAndVersion",
       [](Json& r) {
         // One field that may not differ refuses the whole update. The status change here is
         // allowed on its own, yet the row must still equal `before` afterwards.
         r["status"] = "FAILED";
         r["version"] = "3";
       },
       "'version' is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string wf = new_workflow();
    // Moving the clock after the insert separates the update time from the creation time;
    // otherwise a missing change to `modified` would go unnoticed.
    now += 5s;
    const Json before = store->get_workflow(wf);
    // An update is a complete record, not a patch, so it starts as a copy of the stored one. What
    // counts is how it differs from the row.
    Json update = before;
    c.change(update);
    if (!c.refused) {
      store->update_workflow(wf, update);
      Json expected = update;
      // `update` still carries the old `modified`. As that value does not differ from the row, the
      // store puts in the current time.
      expected["modified"] = omblen::canonical_text(now);
      EXPECT_TRUE(same_json(store->get_workflow(wf), expected)) << store->get_workflow(wf).dump();
      continue;
    }
    const std::string msg = error_of<omblen::ValueError>([&] { store->update_workflow(wf, update); });
    EXPECT_TRUE(msg.starts_with("Workflow update is invalid (diffs): {")) << msg;
    EXPECT_NE(msg.find(*c.refused), std::string::npos) << msg;
    EXPECT_TRUE(same_json(store->get_workflow(wf), before)) << "a refused update changed the row";
  }
}

TEST_F(DatabaseStorePg, UpdateWorkflowWritesAGivenModifiedAndNothingForIdenticalData) {
  const std::string wf = new_workflow();
  const Json created = store->get_workflow(wf);
  // The clock moves ahead by 10s so that a write of the identical record would show up as a newer
  // `modified`.
  now += 10s;
  Json same = created;
  store->update_workflow(wf, same);
  EXPECT_EQ(store->get_workflow(wf)["modified"], created["modified"]) << "identical data wrote the row";

  Json stamped = created;
  // A `modified` that differs from the row is taken as given and wins over the clock, which stands
  // 10s after creation at this point.
  stamped["modified"] = "2030-05-06T07:08:09.101112Z";
  store->update_workflow(wf, stamped);
  EXPECT_EQ(store->get_workflow(wf)["modified"], "2030-05-06T07:08:09.101112Z");
}

TEST_F(DatabaseStorePg, UpdatesNeedCompleteRecordsBeforeAnythingIsRead) {
  const std::string wf = new_workflow();
  const std::string js = store->create_new_jobspec_from_data(wf, jobspec_data());
  Json partial_wf{{"status", "DONE"}};
  Json partial_js{{"metadata", Json::array()}};
  // The same incomplete record goes to an existing and to a missing guid. Getting the validation
  // error for both proves that the record is checked before the row is looked up; the complete
  // records further down then reach the "No such" errors.
  for (const std::string& target : {wf, std::string("no-such-guid")}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(error_of<omblen::ValueError>([&] {
                  store->update_workflow(target, partial_wf);
                }).starts_with("Failed to validate: Parameter {\"status\":\"DONE\"} failed validation ("));
    EXPECT_TRUE(error_of<omblen::ValueError>([&] {
                  store->update_jobspec(target, partial_js);
                }).starts_with("Failed to validate: Parameter {\"metadata\":[]} failed validation ("));
  }
  Json full_wf = store->get_workflow(wf);
  Json full_js = store->get_jobspec(js);
  EXPECT_EQ(error_of<omblen::ValueError>([&] { store->update_workflow("nope", full_wf); }),
            "No such workflow: nope");
  EXPECT_EQ(error_of<omblen::ValueError>([&] { store->update_jobspec("nope", full_js); }),
            "No such jobspec: nope");
}

TEST_F(DatabaseStorePg, UpdateJobspecIgnoresTheStatusFieldsAndRefusesFixedOnes) {
  const std::string wf = new_workflow();
  const std::string wf2 = new_workflow();
  const std::string js = store->create_new_jobspec_from_data(wf, jobspec_data());
  const Json before = store->get_jobspec(js);

  // Status, change times and reason are dropped silently instead of being refused. Since nothing
  // else differs, the row must stay exactly as it was. Appending to the history is the job of
  // update_jobspec_status below.
  Json more_status = before;
  more_status["status"].push_back("running");
  more_status["status_change_times"].push_back("2024-01-02T00:00:00.000000Z");
  more_status["reason"] = "ignored";
  store->update_jobspec(js, more_status);
  EXPECT_TRUE(same_json(store->get_jobspec(js), before)) << "status fields changed through update_jobspec";

  now += 1s;
  // One call appends to `status` and to `status_change_times`, so the two arrays stay equally
  // long, and it replaces `reason` instead of appending to it.
  store->update_jobspec_status(js, "running", "picked up");
  const Json appended = store->get_jobspec(js);
  EXPECT_EQ(appended["status"], Json::array({"queued", "running"}));
  EXPECT_EQ(appended["status_change_times"],
            Json::array({"2024-01-01T00:00:00.000000Z", omblen::canonical_text(now)}));
  EXPECT_EQ(appended["reason"], "picked up");

  // These four fields may change through update_jobspec. wf2 has to be an existing workflow,
  // because the row references it, and the jobspec then shows up in that workflow's list.
  Json allowed = appended;
  allowed["metadata"] = Json::array({"note"});
  allowed["workflow_guid"] = wf2;
  allowed["lease_guid"] = "given-lease";
  allowed["lease_expiry_time"] = "2030-01-01T00:00:00.000000Z";
  store->update_jobspec(js, allowed);
  EXPECT_TRUE(same_json(store->get_jobspec(js), allowed)) << store->get_jobspec(js).dump();
  EXPECT_EQ(store->get_jobspec_ids_for_workflow(wf2), std::vector<std::string>{js});

  struct Case {
    const char* key;
    Json value;
    const char* detail;
  };
  // The last two rows set fields to null that hold a value after the update above, so null is a
  // real difference. It is refused for its type, not for its key: a lease can be given this way
  // but not taken away, which is what unlease_jobspec is for.
  const std::vector<Case> refused = {
      {"command", "other", "'command' is not allowed"},
      {"lease_timeout", 10, "'lease_timeout' is not allowed"},
      {"inputs", Json::array(), "'inputs' is not allowed"},
      {"version", "2.0.0", "'version' is not allowed"},
      {"lease_guid", nullptr, "'lease_guid' has the wrong type"},
      {"workflow_guid", nullptr, "'workflow_guid' has the wrong type"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.key);
    Json update = allowed;
    update[c.key] = c.value;
    const std::string msg = error_of<omblen::ValueError>([&] { store->update_jobspec(js, update); });
    EXPECT_TRUE(msg.starts_with("Jobspec update is invalid (diffs): {")) << msg;
    EXPECT_NE(msg.find(c.detail), std::string::npos) << msg;
    EXPECT_TRUE(same_json(store->get_jobspec(js), allowed));
  }
}

TEST_F(DatabaseStorePg, TimeFiltersTakeWholeSecondsAndRefuseOtherShapes) {
  // The four times sit around the bounds used below: a microsecond before midnight, midnight
  // itself, half a second later and the next midnight. An off-by-one bound or lost fraction would
  // change the result.
  std::vector<std::string> g;
  for (const char* at : {"2023-12-31T23:59:59.999999Z", "2024-01-01T00:00:00.000000Z",
                         "2024-01-01T00:00:00.500000Z", "2024-01-02T00:00:00.000000Z"}) {
    now = omblen::parse_canonical(at);
    g.push_back(new_workflow());
  }
  struct Case {
    std::vector<std::pair<std::string, std::string>> filters;
    std::vector<std::string> expected;
  };
  // A start bound is inclusive and an end bound exclusive. From 2024-01-01 to 2024-01-02 gives
  // g[1] at the first midnight and g[2] half a second after it, but not g[3], which lies on the
  // end. A created_ key with another ending, such as created_other, filters nothing.
  const std::vector<Case> cases = {
      {{{"modified_start", "2024-01-01T00:00:00"}}, {g[1], g[2], g[3]}},
      {{{"created_start", "2024-01-01T00:00:00"}}, {g[1], g[2], g[3]}},
      {{{"modified_end", "2024-01-01T00:00:00"}}, {g[0]}},
      {{{"created_start", "2024-01-01T00:00:00"}, {"created_end", "2024-01-02T00:00:00"}}, {g[1], g[2]}},
      {{{"created_other", "2024-01-01T00:00:00"}}, g},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters.front().first + "=" + c.filters.front().second);
    // Sorting by creation time gives the rows a defined order, so the guids can be compared with
    // `expected` as a list.
    auto page = store->get_workflows({.sort = {"created"}, .filters = c.filters});
    EXPECT_EQ(guids_of(page.workflows), c.expected);
    EXPECT_EQ(page.total, c.expected.size());
  }
  // The value must match the format completely: no fraction, no missing time, no zone letter.
  // Month 13 has the right shape and is still refused. The key created_anything shows that a value
  // is parsed even when its key would filter nothing.
  for (const char* bad : {"2024-01-01T00:00:00.5", "2024-01-01", "2024-01-01T00:00:00Z",
                          "2024-13-01T00:00:00", "x' OR '1'='1"}) {
    SCOPED_TRACE(bad);
    for (const char* key : {"modified_start", "created_end", "created_anything"})
      EXPECT_EQ(error_of<omblen::ValueError>([&] {
                  store->get_workflows({.filters = {{key, bad}}});
                }),
                std::string("time data '") + bad + "' does not match format '%Y-%m-%dT%H:%M:%S'");
  }
}

TEST_F(DatabaseStorePg, MetadataFiltersCompareThePostgresTextOfTheMember) {
  const std::string w = new_workflow(
      {{"count", 5}, {"flag", true}, {"off", false}, {"ratio", 1.5}, {"name", "a b"}, {"none", nullptr}},
      "DONE");
  // A second workflow that shares the key but not the value, nor the DONE status, so that a filter
  // matching too much would return two guids.
  new_workflow({{"count", 6}});
  struct Case {
    std::string key, value;
    bool matches;
  };
  // The comparison is between texts. The number 5 reads "5", so "5.0" misses it; booleans are
  // lower case; a string is compared without its JSON quotes. A JSON null and an absent member
  // have no text at all, so neither "null" nor even the empty string finds them. The key "status"
  // addresses the workflow's own status.
  const std::vector<Case> cases = {
      {"count", "5", true},           {"count", "5.0", false},          {"flag", "true", true},
      {"flag", "True", false},        {"off", "false", true},           {"ratio", "1.5", true},
      {"name", "a b", true},          {"name", "\"a b\"", false},       {"none", "null", false},
      {"none", "None", false},        {"missing", "", false},           {"status", "DONE", true},
      {"x') OR ('1'='1", "1", false}, {"count", "5' OR '1'='1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto page = store->get_workflows({.filters = {{c.key, c.value}}});
    EXPECT_EQ(guids_of(page.workflows), c.matches ? std::vector<std::string>{w} : std::vector<std::string>{});
  }
  // Several filters must hold together: one that matches and one that does not give no rows.
  EXPECT_EQ(store->get_workflows({.filters = {{"count", "5"}, {"flag", "true"}}}).total, 1u);
  EXPECT_EQ(store->get_workflows({.filters = {{"count", "5"}, {"flag", "false"}}}).total, 0u);
}

TEST_F(DatabaseStorePg, SortsNameWorkflowColumnsOnly) {
  // Created in this order at these seconds, with these statuses.
  const std::vector<std::pair<int, std::string>> made = {{1, "B"}, {2, "A"}, {2, "C"}, {3, "A"}, {2, "B"}};
  std::vector<std::string> g;
  // This has to be a copy, since `now` is a reference and is assigned inside the loop.
  const DateTime base = now;
  for (const auto& [second, status] : made) {
    now = base + std::chrono::seconds(second);
    g.push_back(new_workflow(Json::object(), status));
  }
  // Newest first gives g[3] at second 3. The three rows at second 2 follow by status, A, B, C:
  // g[1], g[4], g[2]. Then g[0] at second 1.
  EXPECT_EQ(guids_of(store->get_workflows({.sort = {"-created", "status"}}).workflows),
            (std::vector<std::string>{g[3], g[1], g[4], g[2], g[0]}));
  EXPECT_EQ(
      guids_of(store->get_workflows({.sort = {"status", "-created"}, .limit = 3, .offset = 1}).workflows),
      (std::vector<std::string>{g[1], g[4], g[0]}));
  // Covers the remaining sort names. Checking the total is enough here, because the point is that
  // these names are accepted at all.
  EXPECT_EQ(
      store->get_workflows({.sort = {"meta", "-guid", "version", "unmanaged_inputs", "modified"}}).total, 5u);

  // The metadata is sorted under its column name `meta`; the record's key `metadata` is refused.
  // The error repeats this list word for word, so a new or renamed workflow column has to be
  // changed here as well.
  const std::string columns = "guid, meta, unmanaged_inputs, version, created, modified, status";
  // Each name is placed after a valid one, which shows that later sort keys are checked too. The
  // comparison is exact, so a capital letter, a trailing direction or a bare minus sign is
  // refused.
  for (const char* bad :
       {"metadata", "-metadata", "-", "", "Status", "status; DROP TABLE workflow", "created DESC"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of<omblen::NotImplementedError>([&] {
                store->get_workflows({.sort = {"status", bad}});
              }),
              std::string("Sorting by ") + bad + " not allowed. Valid sort fields: " + columns);
  }
  EXPECT_EQ(rows("workflow"), 5u);
}

TEST_F(DatabaseStorePg, CancelWorkflow) {
  struct Case {
    const char* label;
    std::vector<std::string> states;
    std::vector<bool> leased;
    std::vector<std::string> after;  // the current status of each afterwards
  };
  // Jobspecs that are running or finalizing are all cancelled, and queued ones then stay queued.
  // If none is active, a single queued jobspec is cancelled in their place. Finished ones keep
  // their status. Leases are cleared in every case, even where nothing is cancelled.
  const std::vector<Case> cases = {
      {"RunningOneOfThree",
       {"queued", "queued", "running"},
       {true, false, true},
       {"queued", "queued", "cancelled"}},
      {"AllQueued", {"queued", "queued", "queued"}, {false, true, false}, {"cancelled", "queued", "queued"}},
      {"FinalizingAndRunning",
       {"finalizing", "succeeded", "running", "queued"},
       {false, true, false, false},
       {"cancelled", "succeeded", "cancelled", "queued"}},
      {"NothingToCancel", {"succeeded", "failed"}, {true, false}, {"succeeded", "failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string wf = new_workflow();
    const Json workflow_before = store->get_workflow(wf);
    std::vector<std::string> js;
    for (std::size_t i = 0; i < c.states.size(); ++i) {
      js.push_back(store->create_new_jobspec_from_data(wf, jobspec_data(c.states[i])));
      // The lease runs for 600s and the clock moves by just 1s before the cancel, so it cannot
      // have expired. If it is gone afterwards, the cancel removed it.
      if (c.leased[i]) store->lease_jobspec(js.back(), now + 600s);
    }
    now += 1s;
    store->cancel_workflow(wf, "user asked");
    int cancelled = 0;
    for (std::size_t i = 0; i < js.size(); ++i) {
      const Json r = store->get_jobspec(js[i]);
      EXPECT_TRUE(r["lease_guid"].is_null()) << i;
      EXPECT_TRUE(r["lease_expiry_time"].is_null()) << i;
      // Each jobspec starts with one status, so a cancelled one has two entries and an untouched
      // one still has one; the change times must match in number.
      const bool was_cancelled = r["status"].back() == "cancelled";
      cancelled += was_cancelled;
      EXPECT_EQ(r["status"].size(), was_cancelled ? 2u : 1u);
      EXPECT_EQ(r["status_change_times"].size(), r["status"].size());
      if (was_cancelled) {
        EXPECT_EQ(r["reason"], "user asked");
        EXPECT_EQ(r["status_change_times"].back(), omblen::canonical_text(now));
      }
      // With the old lease still in the row this call would fail as already leased, so success
      // confirms the clearing from the caller's side.
      EXPECT_NO_THROW(store->lease_jobspec(js[i], now + 10s)) << "the lease was not cleared";
    }
    // Which queued jobspec the database returns first is its own choice.
    std::vector<std::string> statuses;
    for (const auto& j : js) statuses.push_back(store->get_jobspec(j)["status"].back().get<std::string>());
    // `after` fixes positions and so cannot be compared directly here. The test counts one
    // cancelled and two queued instead.
    if (std::string(c.label) == "AllQueued") {
      EXPECT_EQ(cancelled, 1);
      EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "queued"), 2);
    } else {
      EXPECT_EQ(statuses, c.after);
    }
    EXPECT_TRUE(same_json(store->get_workflow(wf), workflow_before)) << "the workflow row changed";
  }
  // A workflow without jobspecs, and even one that does not exist, is accepted without an error,
  // unlike get_jobspec_ids_for_workflow, which refuses an unknown guid.
  EXPECT_NO_THROW(store->cancel_workflow(new_workflow(), "no jobspecs"));
  EXPECT_NO_THROW(store->cancel_workflow("no-such-workflow", "nothing"));
}

TEST_F(DatabaseStorePg, LeaseMessagesAndOnlyTheHolderReleasesAnExpiredLease) {
  const std::string wf = new_workflow();
  const std::string js = store->create_new_jobspec_from_data(wf, jobspec_data());
  const DateTime expiry = now + 10s;
  const std::string lease = store->lease_jobspec(js, expiry);
  EXPECT_EQ(error_of<omblen::IOError>([&] { store->lease_jobspec(js, now + 20s); }),
            "Failed to acquire lease for jobspec " + js + ": already leased (" + lease + " - " +
                omblen::canonical_text(expiry) + ").");
  // Past its expiry the lease still stands in the row, and the guid is still compared. Expiry
  // alone therefore does not let another caller release or renew it.
  now = expiry + 1s;
  EXPECT_EQ(error_of<omblen::ValueError>([&] { store->unlease_jobspec(js, "other"); }),
            "jobspec " + js + " lease guids don't match: other, " + lease);
  EXPECT_EQ(error_of<omblen::ValueError>([&] { store->renew_lease_jobspec(js, "other", now + 5s); }),
            "jobspec " + js + " lease guids don't match: other, " + lease);
  EXPECT_EQ(store->get_jobspec(js)["lease_guid"], lease) << "the refused release removed the lease";
  // After this release the same guid gets an IOError for the missing lease, where a wrong guid got
  // a ValueError before. A jobspec that does not exist is a ValueError in all three operations.
  store->unlease_jobspec(js, lease);
  EXPECT_EQ(error_of<omblen::IOError>([&] { store->unlease_jobspec(js, lease); }),
            "jobspec " + js + " has no existing lease");
  EXPECT_EQ(error_of<omblen::IOError>([&] { store->renew_lease_jobspec(js, lease, now); }),
            "Failed to renew lease for jobspec " + js + ": has no lease to renew.");
  EXPECT_EQ(error_of<omblen::ValueError>([&] { store->lease_jobspec("nope", now); }),
            "Failed to acquire lease for jobspec nope: no jobspec found");
  EXPECT_EQ(error_of<omblen::ValueError>([&] { store->renew_lease_jobspec("nope", "l", now); }),
            "Failed to renew lease for jobspec nope: no jobspec found");
  EXPECT_EQ(error_of<omblen::ValueError>([&] { store->unlease_jobspec("nope", "l"); }),
            "Failed to delete lease for jobspec nope: no jobspec found");
}

TEST_F(DatabaseStorePg, LeaseOperationsOnALockedRowFailAtOnce) {
  const std::string js = store->create_new_jobspec_from_data(new_workflow(), jobspec_data());
  const std::string lease = store->lease_jobspec(js, now + 60s);
  auto holder = lock_row("jobspec", js);
  const auto start = Clock::now();
  struct Case {
    const char* label;
    std::function<void()> call;
    std::string message;
  };
  // Each operation names itself in its message. The database's own error is not lost: it is nested
  // inside the ValueError and checked in the loop.
  const std::vector<Case> cases = {
      {"lease", [&] { store->lease_jobspec(js, now + 60s); },
       "Failed to acquire lease for jobspec " + js + ": already in lease process"},
      {"renew", [&] { store->renew_lease_jobspec(js, lease, now + 60s); },
       "Failed to rewnew lease for jobspec " + js + " (" + lease + "): already in lease process"},
      {"unlease", [&] { store->unlease_jobspec(js, lease); },
       "Failed to delete lease for jobspec " + js + " (" + lease + "): already in lease process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const omblen::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_TRUE(tarvo_test::nested_cause<OperationalError>(e).has_value());
    }
  }
  // The limit covers the three calls together and leaves room for a slow server, while a call that
  // waited for the holder would never return, as the lock is released below.
  EXPECT_LT(Clock::now() - start, 2s) << "a lease operation waited for the lock";
  holder.reset();
  // The original lease guid still works, so the refused calls left the lease in place.
  store->renew_lease_jobspec(js, lease, now + 120s);
  store->unlease_jobspec(js, lease);
}

TEST_F(DatabaseStorePg, UpdateWorkflowOnALockedRowFailsAtOnce) {
  // Even with a generous lock_timeout the update does not wait.
  auto patient = make("jobs", schema_url(url, "+-c+lock_timeout%3D20s"));
  const std::string wf = new_workflow();
  // The record is prepared before the lock is taken, and the same one is sent again after the
  // release to show that the lock was the sole obstacle.
  Json update = store->get_workflow(wf);
  update["status"] = "DONE";
  auto holder = lock_row("workflow", wf);
  const auto start = Clock::now();
  try {
    patient->update_workflow(wf, update);
    FAIL() << "no error";
  } catch (const StorageFailure& e) {
    EXPECT_STREQ(e.what(), "Encountered DB error");
    EXPECT_TRUE(tarvo_test::nested_cause<OperationalError>(e).has_value());
  }
  // The bound of 2s lies far below the 20s lock_timeout, so staying under it can't be explained by
  // a timeout running out.
  EXPECT_LT(Clock::now() - start, 2s);
  holder.reset();
  EXPECT_EQ(store->get_workflow(wf)["status"], "QUEUED");
  patient->update_workflow(wf, update);
  EXPECT_EQ(store->get_workflow(wf)["status"], "DONE");
}

TEST_F(DatabaseStorePg, JobspecWritesWaitForTheLockAsLongAsLockTimeoutAllows) {
  // Without a lock_timeout these writes could wait for as long as the holder lives, and this test,
  // which releases the lock only after the loop, would hang.
  auto bounded = make("jobs", schema_url(url, "+-c+lock_timeout%3D300ms"));
  const std::string wf = new_workflow();
  // Starting as "running" gives cancel_workflow a status to write on the locked row.
  const std::string js = store->create_new_jobspec_from_data(wf, jobspec_data("running"));
  Json update = store->get_jobspec(js);
  update["metadata"] = Json::array({"m"});
  const Json before = store->get_jobspec(js);
  struct Case {
    const char* label;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"update_jobspec_status", [&] { bounded->update_jobspec_status(js, "failed", "r"); }},
      {"update_jobspec", [&] { bounded->update_jobspec(js, update); }},
      {"cancel_workflow", [&] { bounded->cancel_workflow(wf, "r"); }},
  };
  auto holder = lock_row("jobspec", js);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto start = Clock::now();
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const StorageFailure& e) {
      EXPECT_STREQ(e.what(), "Encountered DB error");
      EXPECT_TRUE(tarvo_test::nested_cause<OperationalError>(e).has_value());
    }
    // Set a little under the 300ms timeout, so that timer differences don't fail the test while an
    // immediate refusal still does.
    EXPECT_GE(Clock::now() - start, 250ms) << "it did not wait";
  }
  holder.reset();
  EXPECT_TRUE(same_json(store->get_jobspec(js), before)) << "a failed write was committed";

  // A write that waits goes ahead once the holder lets go.
  holder = lock_row("jobspec", js);
  auto waiting = std::async(std::launch::async, [&] { store->update_jobspec_status(js, "finalizing", "r"); });
  // This must not become an ASSERT. Leaving the function here would destroy the future first, and
  // its destructor blocks until the task ends, while the task waits for the lock that `holder`
  // still has.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "it did not wait for the lock";
  holder.reset();
  // get() also rethrows whatever the write threw in its thread, so a failure there is not lost.
  waiting.get();
  EXPECT_EQ(store->get_jobspec(js)["status"], Json::array({"running", "finalizing"}));
}

TEST_F(DatabaseStorePg, ConcurrentStatusAppendsAreAllKept) {
  const std::string js = store->create_new_jobspec_from_data(new_workflow(), jobspec_data());
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread has a store of its own. An append extends the arrays already in the row, so
      // two writers starting from the same old value would lose an entry if the row were not
      // locked.
      auto mine = make("jobs");
      for (int i = 0; i < kEach; ++i) mine->update_jobspec_status(js, "s" + std::to_string(t), "r");
    });
  for (auto& th : threads) th.join();
  const Json r = store->get_jobspec(js);
  // The initial status plus 8 threads times 5 appends makes 41 entries. A lost append would leave
  // fewer.
  EXPECT_EQ(r["status"].size(), 1u + kThreads * kEach);
  EXPECT_EQ(r["status_change_times"].size(), 1u + kThreads * kEach);
}

TEST_F(DatabaseStorePg, ValuesTheColumnsCannotHoldAreUnsupportedAndNothingIsCommitted) {
  const std::string wf = new_workflow();
  const std::size_t workflows = rows("workflow");
  struct Case {
    const char* label;
    std::function<void()> call;
    const char* table;
  };
  const auto long_text = [](std::size_t n) { return std::string(n, 'x'); };
  // The length cases are one character over their column: 33 for 32, 65 for 64, 1025 for 1024.
  // PostgreSQL text and jsonb can't hold a NUL character. The strings containing one are built
  // with an explicit length of 3, because otherwise they would end after the "a".
  const std::vector<Case> cases = {
      {"Version33",
       [&] {
         Json d = workflow_data();
         d["version"] = long_text(33);
         store->create_new_workflow_from_data(d);
       },
       "workflow"},
      {"Status65",
       [&] { store->create_new_workflow_from_data(workflow_data(Json::object(), long_text(65))); },
       "workflow"},
      {"WorkflowGuid65", [&] { store->create_new_workflow_from_data(workflow_data(), long_text(65)); },
       "workflow"},
      {"Command1025",
       [&] {
         Json d = jobspec_data();
         d["command"] = long_text(1025);
         store->create_new_jobspec_from_data(wf, d);
       },
       "jobspec"},
      {"JobspecGuid65", [&] { store->create_new_jobspec_from_data(wf, jobspec_data(), long_text(65)); },
       "jobspec"},
      {"RawGuid65", [&] { store->set_raw_data_by_guid(long_text(65), "x", true); }, "raw"},
      {"RawNul", [&] { store->set_raw_data(std::string("a\0b", 3)); }, "raw"},
      // Looked up, such a guid names no row; stored, it is data the table cannot hold.
      {"RawGuidNulForced", [&] { store->set_raw_data_by_guid(std::string("a\0b", 3), "x", true); }, "raw"},
      {"RawGuidNotUtf8Forced", [&] { store->set_raw_data_by_guid("\xff\xfe", "x", true); }, "raw"},
      {"MetadataNul",
       [&] {
         store->create_new_workflow_from_data(workflow_data({{"k", std::string("a\0b", 3)}}));
       },
       "workflow"},
      {"BadExpiryText",
       [&] {
         Json d = jobspec_data();
         d["lease_guid"] = "l";
         d["lease_expiry_time"] = "not a time";
         store->create_new_jobspec_from_data(wf, d);
       },
       "jobspec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THROW(c.call(), UnsupportedData);
  }
  // Only the workflow created at the start may remain; the other two tables must still be empty.
  EXPECT_EQ(rows("workflow"), workflows);
  EXPECT_EQ(rows("jobspec"), 0u);
  EXPECT_EQ(rows("raw"), 0u);
  // Exactly at the limits the values fit.
  Json d = jobspec_data();
  d["command"] = long_text(1024);
  EXPECT_NO_THROW(store->create_new_jobspec_from_data(wf, d, long_text(64)));
  Json object_command = jobspec_data();
  // A command has to be text, so an object is refused although it is short. The row count below
  // stays at the one jobspec stored at the limits.
  object_command["command"] = {{"run", "x"}};
  EXPECT_THROW(store->create_new_jobspec_from_data(wf, object_command), UnsupportedData);
  EXPECT_EQ(rows("jobspec"), 1u);
}

TEST_F(DatabaseStorePg, IntegrityErrorsPassUnchanged) {
  try {
    store->create_new_jobspec_from_data("no-such-workflow", jobspec_data());
    FAIL() << "no error";
  } catch (const IntegrityError& e) {
    // 23503 is the SQLSTATE for a foreign key violation: the jobspec names a workflow that does
    // not exist. The exception arrives as IntegrityError itself, not wrapped in StorageFailure, so
    // callers can read its state.
    EXPECT_EQ(e.sqlstate(), "23503");
  }
  const std::string wf = new_workflow();
  // Passing a guid that is already taken violates the key of the table. The counts at the end show
  // that the existing rows were neither replaced nor doubled.
  EXPECT_THROW(store->create_new_workflow_from_data(workflow_data(), wf), IntegrityError);
  const std::string js = store->create_new_jobspec_from_data(wf, jobspec_data());
  EXPECT_THROW(store->create_new_jobspec_from_data(wf, jobspec_data(), js), IntegrityError);
  EXPECT_EQ(rows("workflow"), 1u);
  EXPECT_EQ(rows("jobspec"), 1u);
}

TEST_F(DatabaseStorePg, JobspecIdsOfAWorkflowAndTheirFailures) {
  EXPECT_EQ(error_of<omblen::ValueError>([&] { store->get_jobspec_ids_for_workflow("nope"); }),
            "No workflow found for nope");
  const std::string wf = new_workflow();
  // An existing workflow without jobspecs gives an empty list, unlike the unknown one above.
  EXPECT_EQ(store->get_jobspec_ids_for_workflow(wf), std::vector<std::string>{});
  // A lock on the workflow row does not stop readers.
  auto holder = lock_row("workflow", wf);
  // Created without a workflow, so it appears in no workflow's list. Naming `wf` here would block,
  // since the foreign key check needs a share lock on the workflow row that `holder` has locked.
  const std::string js = store->create_new_jobspec_from_data(std::nullopt, jobspec_data());
  EXPECT_EQ(store->get_jobspec_ids_for_workflow(wf), std::vector<std::string>{});
  holder.reset();
  (void)js;

  // The holder has to be gone by now, because dropping a table that references `workflow` also
  // locks that table. The missing table then stands for a query that fails, which is reported as
  // an IOError naming the store and carrying the database's message.
  exec_admin("DROP TABLE " + quoted_schema() + ".jobspec");
  const std::string msg = error_of<omblen::IOError>([&] { store->get_jobspec_ids_for_workflow(wf); });
  EXPECT_TRUE(msg.starts_with("Failed to get jobspecs for Store(postgres)/jobs (")) << msg;
  EXPECT_NE(msg.find("jobspec"), std::string::npos) << msg;
}

TEST_F(DatabaseStorePg, DestroyDropsTheTablesOfEveryStoreOnTheDatabase) {
  auto other = make("other");
  const std::string wf = other->create_new_workflow_from_data(workflow_data());
  other->create_new_jobspec_from_data(wf, jobspec_data());
  other->set_raw_data("r");
  store->destroy();
  Session s = get_session_for_settings(db);
  for (const char* t : {"workflow", "jobspec", "raw"}) EXPECT_FALSE(table_exists(s, schema, t)) << t;
  s.close();
  // The functions return the names of the tables they really made or dropped, in order. `jobspec`
  // references `workflow`, so it is created after it and dropped before it. A second call finds
  // nothing to do and returns an empty list.
  EXPECT_EQ(create_store_tables(db), (std::vector<std::string>{"workflow", "jobspec", "raw"}));
  EXPECT_EQ(create_store_tables(db), std::vector<std::string>{}) << "a second create made tables again";
  // The tables are back but empty, so the old guid is simply unknown. The same store object goes
  // on working across the drop and the new creation.
  EXPECT_THROW(other->get_workflow(wf), omblen::ValueError);
  EXPECT_EQ(other->get_workflows().total, 0u);
  EXPECT_EQ(drop_store_tables(db), (std::vector<std::string>{"jobspec", "workflow", "raw"}));
  EXPECT_EQ(drop_store_tables(db), std::vector<std::string>{});
}

TEST_F(DatabaseStorePg, TheTablesHaveTheirColumnsKeysAndIndex) {
  Session s = get_session_for_settings(db);
  // format_type gives the type with its length, as in "character varying(64)". System columns have
  // numbers below 1 and are left out. Sorting by attnum gives the order of creation, so the lists
  // below check the column order too.
  const auto described = [&](const std::string& table) {
    std::vector<std::string> out;
    // From the catalogue rows of this table alone: the information_schema
    // views read every relation, and other tests create and drop theirs
    // meanwhile.
    for (const Row& r : s.exec_params("SELECT attname || ' ' || format_type(atttypid, atttypmod) AS c "
                                      "FROM pg_attribute WHERE attrelid = to_regclass($1) AND attnum > 0 "
                                      "AND NOT attisdropped ORDER BY attnum",
                                      quoted_schema() + "." + table))
      out.push_back(r.text("c"));
    return out;
  };
  const std::string ts = "timestamp without time zone";
  EXPECT_EQ(described("workflow"),
            (std::vector<std::string>{"guid character varying(64)", "meta jsonb", "unmanaged_inputs jsonb",
                                      "version character varying(32)", "created " + ts, "modified " + ts,
                                      "status character varying(64)"}));
  EXPECT_EQ(
      described("jobspec"),
      (std::vector<std::string>{
          "guid character varying(64)", "inputs jsonb", "outputs jsonb", "command character varying(1024)",
          "queues jsonb", "status jsonb", "status_change_times jsonb", "reason text", "meta jsonb",
          "lease_timeout integer", "workflow_guid character varying(64)", "lease_guid character varying(64)",
          "lease_expiry_time " + ts, "version character varying(32)", "created " + ts, "modified " + ts}));
  EXPECT_EQ(described("raw"), (std::vector<std::string>{"guid character varying(64)", "data text",
                                                        "created " + ts, "modified " + ts}));
  // Looks for an index on lease_guid alone. The parentheses in the pattern keep out one on (guid)
  // and one that combines several columns.
  const Result idx = s.exec_params(
      "SELECT indexdef FROM (SELECT pg_get_indexdef(indexrelid) AS indexdef FROM pg_index"
      " WHERE indrelid = to_regclass($1)) i WHERE indexdef LIKE '%(lease_guid)%'",
      quoted_schema() + ".jobspec");
  ASSERT_EQ(idx.size(), 1u);
  // The index must not be unique: it is there for lookup and puts no rule on the values.
  EXPECT_EQ(idx[0].text("indexdef").find("UNIQUE"), std::string::npos);
}

TEST_F(DatabaseStorePg, RawDataRowsAndTheirTimes) {
  const std::string g = store->set_raw_data("one");
  // Moves the clock between insert and replacement, so the 7s difference checked below proves both
  // that `modified` followed and that `created` stayed.
  now += 7s;
  store->set_raw_data_by_guid(g, "two");
  EXPECT_EQ(store->get_raw_data(g), "two");
  Session s = get_session_for_settings(db);
  const Result r = s.exec_params("SELECT created, modified FROM raw WHERE guid = $1", g);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(*r[0].timestamp("modified") - *r[0].timestamp("created"), 7s);
  // Without the force argument an unknown guid is an error and no row is made; the next test
  // covers the forced form.
  EXPECT_EQ(error_of<omblen::ValueError>([&] { store->set_raw_data_by_guid("missing", "x"); }),
            "Raw item not found for guid missing");
  EXPECT_EQ(error_of<omblen::ValueError>([&] { store->get_raw_data("missing"); }),
            "Raw item not found for guid missing");
}

// Writers that force the same new guid at the same moment all succeed: one
// of them creates the row, the others replace its data.
TEST_F(DatabaseStorePg, ConcurrentForcedRawWritesOfANewGuidAllSucceed) {
  constexpr int ROUNDS = 30;
  constexpr int WRITERS = 4;
  std::vector<std::unique_ptr<PostgresStore>> stores;
  for (int w = 0; w < WRITERS; ++w) {
    stores.push_back(make("jobs"));
    stores.back()->set_raw_data("warm");  // each holds a connection before the race
  }
  int failures = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string guid = "forced-" + std::to_string(round);
    // A latch can be used once, so every round needs a new one. It is declared before `results`,
    // whose futures wait for their writers when destroyed, and so outlives the threads that use
    // it.
    std::latch start(WRITERS);
    std::vector<std::future<std::string>> results;
    for (int w = 0; w < WRITERS; ++w)
      results.push_back(std::async(std::launch::async, [&, w]() -> std::string {
        start.arrive_and_wait();
        // Errors come back as text, so one failing writer does not end the round early and the
        // message can be reported together with its round.
        try {
          stores[w]->set_raw_data_by_guid(guid, "w" + std::to_string(w), true);
          return {};
        } catch (const std::exception& e) {
          return e.what();
        }
      }));
    for (auto& r : results) {
      const std::string error = r.get();
      if (!error.empty()) ADD_FAILURE() << "round " << round << ": " << error;
      failures += !error.empty();
    }
    // Which writer comes last is left open; any value of the form "w<n>" is right.
    EXPECT_EQ(store->get_raw_data(guid).substr(0, 1), "w");
  }
  EXPECT_EQ(failures, 0);

  // Forcing a row that exists replaces its data and moves only its modified time.
  now += 3s;
  // The clock stood still during the rounds, so the row's `created` is exactly 3s behind the new
  // `modified`.
  store->set_raw_data_by_guid("forced-0", "again", true);
  EXPECT_EQ(store->get_raw_data("forced-0"), "again");
  Session s = get_session_for_settings(db);
  const Result r = s.exec_params("SELECT created, modified FROM raw WHERE guid = $1", "forced-0");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(*r[0].timestamp("modified") - *r[0].timestamp("created"), 3s);
}

// Two processes, each with its own connection, lease one jobspec at the same
// moment: exactly one gets a lease guid, and it is the one in the row.
TEST_F(DatabaseStorePg, TwoProcessesLeasingOneJobspecAtOnceOneWins) {
  const std::string wf = new_workflow();
  tarvo_test::TempDir out;
  // Which of the two refusals the loser meets depends on timing, so the race is run eight times,
  // each with a new jobspec that has no lease yet.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string js = store->create_new_jobspec_from_data(wf, jobspec_data());
    // Two pipes form the gate. Each child writes a byte to `ready` once it is connected and then
    // blocks reading `go`, until the parent has heard from both and opens it.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::unique_ptr<tarvo_test::pg::Child>> children;
    for (int c = 0; c < 2; ++c) {
      const std::string file = out / ("lease-" + std::to_string(round) + "-" + std::to_string(c));
      // The returned number is what wait() gives the parent: 0 for a lease, 1 when the other
      // process held the row lock, 2 when its lease was already stored, 3 for a broken gate, 4 or
      // 5 for an unexpected message.
      children.push_back(std::make_unique<tarvo_test::pg::Child>([&, c, file] {
        PostgresStore mine("jobs", tarvo_test::pg::url_variant(db, "leaser" + std::to_string(c)));
        mine.get_workflow(wf);  // connected before the gate opens
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) return 3;
        try {
          // This store is built without the fake clock, so the expiry is counted from the real
          // time and not from the fixture's `now`.
          const std::string lease = mine.lease_jobspec(js, omblen::utcnow() + 60s);
          // The child's memory is its own, so the lease guid goes to the parent through a file.
          tarvo_test::write_file(file, lease);
          return 0;
        } catch (const omblen::ValueError& e) {
          return std::string(e.what()).ends_with(": already in lease process") ? 1 : 4;
        } catch (const omblen::IOError& e) {
          return std::string(e.what()).find(": already leased (") != std::string::npos ? 2 : 5;
        }
      }));
    }
    char buf[2];
    for (int got = 0; got < 2;) {
      // A read may bring one byte or both, so the loop goes on until two have arrived and asks
      // just for what is still missing.
      const ssize_t n = ::read(ready[0], buf, 2 - got);
      ASSERT_GT(n, 0) << "a child did not get ready";
      got += static_cast<int>(n);
    }
    // One byte for each child. Both are written in a single call so that the two are let through
    // as close together as possible.
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    const int a = children[0]->wait(), b = children[1]->wait();
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    // Together the two checks demand exactly one winner: the smaller code must be 0 and the larger
    // 1 or 2. Two winners would give 0 and 0, two refusals a smaller code above 0.
    ASSERT_EQ(std::min(a, b), 0) << a << " " << b;
    ASSERT_TRUE(std::max(a, b) == 1 || std::max(a, b) == 2) << a << " " << b;
    const std::string winner =
        out / ("lease-" + std::to_string(round) + "-" + std::to_string(a == 0 ? 0 : 1));
    // The lease in the row must be the winner's, so the loser has neither overwritten nor cleared
    // it.
    EXPECT_EQ(store->get_jobspec(js)["lease_guid"], tarvo_test::read_file(winner));
  }
}

}  // namespace
}  // namespace velder::datasource::store
