// The store contract, written once and run against every backend. Each backend
// contributes an environment that builds store instances on one shared set of
// data, all reading one settable clock. A second list holds the in-process
// backends (memory and filesystem), which share rules that the contract leaves
// open: metadata-only filters, anyone may release an expired lease, leases
// live apart from the records, and update_workflow stamps "modified" into the
// caller's data.
//
// Compiled twice: into the unit tests with the in-process backends, and with
// VELDER_POSTGRES_TESTS into the PostgreSQL tests with the database store,
// which skip when no test database is configured.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/time.hpp"
#include "omblen/uuid.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "velder/datasource/aqueue/in_memory_queue.hpp"
#include "velder/datasource/store/filesystem_store.hpp"
#include "velder/datasource/store/in_memory_store.hpp"
#include "velder/datasource/store/store.hpp"
#include "velder/datasource/store/store_test_data.hpp"
#include "velder/errors.hpp"

#ifdef VELDER_POSTGRES_TESTS
#include "velder/datasource/pg_test_support.hpp"
#include "velder/datasource/session.hpp"
#include "velder/datasource/store/database_store.hpp"
#endif

namespace {

using tarvo_test::error_of;
using tarvo_test::store::guids_of;
using tarvo_test::store::jobspec_data;
using tarvo_test::store::workflow_data;

using namespace std::chrono_literals;
using omblen::DateTime;
using omblen::Duration;
using omblen::Json;
using velder::datasource::store::Store;
using velder::datasource::store::WorkflowQuery;

// One backend's data under test.
class StoreEnv {
 public:
  virtual ~StoreEnv() = default;
  // Another instance on the same data (the first call creates it).
  virtual std::unique_ptr<Store> make() = 0;
  // Waits until the next write is ordered strictly after the previous ones.
  virtual void settle() {}
  // Whether a jobspec's workflow must exist before the jobspec (a foreign key).
  virtual bool jobspecs_need_their_workflow() const { return false; }
  // Whether later sort fields only break ties of earlier ones.
  virtual bool sorts_field_by_field() const { return false; }
  // Whether a jobspec's command may be a JSON object (else UnsupportedData).
  virtual bool holds_object_commands() const { return true; }
  // Each environment passes this clock to every store it makes, so one advance moves time for all
  // instances at once. The tests change it directly and never wait for a lease to expire in real
  // time.
  tarvo_test::FakeClock clock;
};

// Instances share data through the name alone: every make() passes the same name_, and the store
// is expected to find the records of earlier instances under it. The fresh uuid gives each
// environment its own name, so tests in one process do not meet each other's records.
class MemoryEnv : public StoreEnv {
 public:
  std::unique_ptr<Store> make() override {
    return std::make_unique<velder::datasource::store::InMemoryStore>(name_, clock.fn());
  }

 private:
  std::string name_ = "jobs-" + omblen::uuid1_hex();
};

// Every make() opens the same temporary directory, which is how instances share data. The
// directory belongs to the environment, so it has to stay alive for as long as any store made from
// it.
template <class FsStore>
class FilesystemEnv : public StoreEnv {
 public:
  std::unique_ptr<Store> make() override {
    auto& fs = omblen::FileSystem::posix();
    // The fifth constructor argument is a null pointer for WindowsStore and an empty optional for
    // the other two classes. The choice is made at compile time because the branch that does not
    // fit the class is then never instantiated.
    if constexpr (std::is_same_v<FsStore, velder::datasource::store::WindowsStore>)
      return std::make_unique<FsStore>("jobs", dir_.path(), true, std::nullopt, nullptr, fs, clock.fn());
    else
      return std::make_unique<FsStore>("jobs", dir_.path(), true, std::nullopt, std::nullopt, fs, clock.fn());
  }
  // File times come from the kernel's coarse clock: files written within one
  // tick share a time.
  void settle() override {
    // This reads real time, not the environment's fake clock, because advancing the fake clock has
    // no effect on the times the kernel puts on files.
    const auto coarse = [] {
      timespec ts{};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
      return std::pair(ts.tv_sec, ts.tv_nsec);
    };
    const auto start = coarse();
    // Polls until the coarse clock shows a different value from the one read at the start, which
    // means a new tick has begun. ASSERT_TRUE in a void function returns from settle() only, so
    // after a timeout the test is marked failed but its body carries on.
    ASSERT_TRUE(tarvo_test::eventually([&] { return coarse() != start; }, 10s, 1ms));
  }

 private:
  tarvo_test::TempDir dir_;
};

#ifdef VELDER_POSTGRES_TESTS
// A schema of its own on the test database per environment (the store tables
// are shared by every store on one schema), dropped with everything in it at
// the end. make() creates the store tables, also after a destroy.
class DatabaseEnv : public StoreEnv {
 public:
  // The url_ initializer uses schema_, which works because members are initialized in declaration
  // order and schema_ is declared first. Moving it below url_ would read an unconstructed string.
  // The %3D is an encoded equals sign, so every connection made with url_ sets search_path to the
  // new schema, while admin_url_ stays without it to create and drop that schema.
  explicit DatabaseEnv(const std::string& url)
      : admin_url_(url), url_(tarvo_test::pg::with_query(url, "options=-c+search_path%3D" + schema_)) {
    velder::datasource::Session s = velder::datasource::get_session_for_settings(admin_url_);
    s.exec("CREATE SCHEMA " + s.quote_name(schema_));
    s.commit();
  }
  // An exception leaving a destructor would end the whole test program, so a failed drop is
  // reported as a test failure instead. The fixture destroys its store before its environment, so
  // that store is already gone when the schema is dropped.
  ~DatabaseEnv() override {
    try {
      velder::datasource::Session s = velder::datasource::get_session_for_settings(admin_url_);
      s.exec("DROP SCHEMA IF EXISTS " + s.quote_name(schema_) + " CASCADE");
      s.commit();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "dropping the test schema: " << e.what();
    }
  }
  std::unique_ptr<Store> make() override {
    // Runs on every call, so it has to cope with tables that already exist. It also has to cope
    // with callers running at the same moment, since the leasing race calls make() from eight
    // threads.
    velder::datasource::store::create_store_tables(url_);
    return std::make_unique<velder::datasource::store::PostgresStore>("jobs", url_, clock.fn());
  }
  bool jobspecs_need_their_workflow() const override { return true; }
  bool holds_object_commands() const override { return false; }
  bool sorts_field_by_field() const override { return true; }

 private:
  // Must stay declared before url_, whose initializer reads it.
  std::string schema_ = tarvo_test::pg::unique_name("s");
  std::string admin_url_;
  std::string url_;
};
#endif

// One test parameter. make_env runs once per test in SetUp, so no test starts with records left by
// another. needs_database decides whether a test may be skipped for want of a database, and also
// whether raw_data_size is expected to give an answer.
struct Backend {
  const char* name;
  std::function<std::unique_ptr<StoreEnv>()> make_env;
  bool needs_database = false;
};

// GoogleTest finds this function through the namespace of Backend and uses it to print the
// parameter. Without it, a failure would show the parameter as raw bytes.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

const Backend MEMORY{"InMemory", [] { return std::make_unique<MemoryEnv>(); }};
const Backend POSIX{
    "Posix",
    [] { return std::make_unique<FilesystemEnv<velder::datasource::store::PosixFilesystemStore>>(); }};
const Backend EXT4{
    "LinuxExt4", [] { return std::make_unique<FilesystemEnv<velder::datasource::store::LinuxExt4Store>>(); }};
const Backend WINDOWS{
    "Windows", [] { return std::make_unique<FilesystemEnv<velder::datasource::store::WindowsStore>>(); }};

// Members compared regardless of order (backends store keys sorted).
bool same_json(const Json& a, const Json& b) { return nlohmann::json(a) == nlohmann::json(b); }

// The fixture gives each test a new environment and one store on it. Tests that need a second view
// of the same data call env->make() themselves, and all those instances read env->clock.
class StoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  // The skip has to come before make_env, because the database backend's factory dereferences the
  // optional test URL. GTEST_SKIP returns from SetUp and the test body is then not run, so env and
  // store may stay null.
  void SetUp() override {
#ifdef VELDER_POSTGRES_TESTS
    if (GetParam().needs_database && !tarvo_test::pg::test_db_url())
      GTEST_SKIP() << "no test database (TARVO_TEST_DB_URL) configured";
#endif
    env = GetParam().make_env();
    store = env->make();
  }

  // The fake clock's current time in the text form that records hold. It follows the clock, so a
  // test that needs an earlier time must save the text before advancing.
  std::string canonical_now() const { return omblen::canonical_text(env->clock.now); }

  // Workflows created one after another, each ordered after the previous one.
  std::vector<std::string> create_in_turn(int n) {
    // Both steps before each creation are needed: settle() separates stores that order by file
    // times, and advancing the clock separates stores that order by the time they are given. The
    // last settle() puts whatever the test writes next after the final workflow. With n = 3 the
    // creation times are one, two and three seconds after the start.
    std::vector<std::string> guids;
    for (int i = 0; i < n; ++i) {
      env->settle();
      env->clock.advance(1s);
      guids.push_back(store->create_new_workflow_from_data(workflow_data({{"n", i}})));
    }
    env->settle();
    return guids;
  }

  // Makes the workflow row that a backend with a foreign key needs before a
  // jobspec names it; other backends take any workflow guid as it is.
  void workflow_for_jobspecs(const std::optional<std::string>& workflow) {
    if (!workflow || !env->jobspecs_need_their_workflow()) return;
    // The look-up serves as an existence test, with ValueError meaning that the workflow is
    // absent. This lets a test call new_jobspec("wf") repeatedly: the first call creates the row
    // and later calls leave it as it is.
    try {
      store->get_workflow(*workflow);
    } catch (const omblen::ValueError&) {
      store->create_new_workflow_from_data(workflow_data(), *workflow);
    }
  }

  // Without an argument the jobspec belongs to no workflow, and no workflow is created for it on
  // any backend. On backends without a foreign key, a named workflow is not created either, so a
  // test that later lists that workflow's jobspecs must create it first.
  std::string new_jobspec(const std::optional<std::string>& workflow = std::nullopt) {
    workflow_for_jobspecs(workflow);
    return store->create_new_jobspec_from_data(workflow, jobspec_data());
  }

  // Declared before store so that it is destroyed after it. The store reads the clock, and may use
  // the directory or schema, that this environment owns.
  std::unique_ptr<StoreEnv> env;
  std::unique_ptr<Store> store;
};

// --- identity ----------------------------------------------------------------------

TEST_P(StoreContract, TextFormNamesTypeAndBaseName) {
  EXPECT_FALSE(store->get_type().empty());
  EXPECT_EQ(store->str(), "Store(" + store->get_type() + ")/" + store->base_name().value_or("None"));
  // is_store must hand back the very object it was given, so the addresses are compared rather
  // than the contents.
  EXPECT_EQ(&velder::datasource::store::is_store(*store), store.get());
}

TEST_P(StoreContract, InstancesOnTheSameDataSeeEachOthersRecords) {
  // The writes are split between the two instances and each record is read through the instance
  // that did not write it, except for the first get_workflow, which also goes across. A store that
  // kept a private cache of its own writes would fail here.
  auto other = env->make();
  std::string wf = store->create_new_workflow_from_data(workflow_data());
  std::string js = other->create_new_jobspec_from_data(wf, jobspec_data());
  std::string raw = other->set_raw_data("text");
  EXPECT_EQ(other->get_workflow(wf)["guid"], wf);
  EXPECT_EQ(store->get_jobspec(js)["guid"], js);
  EXPECT_EQ(store->get_raw_data(raw), "text");
  EXPECT_EQ(store->get_jobspec_ids_for_workflow(wf), std::vector<std::string>{js});
}

TEST_P(StoreContract, DestroyRemovesTheData) {
  std::string wf = store->create_new_workflow_from_data(workflow_data());
  std::string raw = store->set_raw_data("x");
  // The destroyed store is not used again. The checks go through a new instance, because a backend
  // may have removed the structures the old one relied on, and make() is what builds them again.
  store->destroy();
  auto fresh = env->make();
  EXPECT_THROW(fresh->get_workflow(wf), omblen::ValueError);
  EXPECT_THROW(fresh->get_raw_data(raw), omblen::ValueError);
  EXPECT_EQ(fresh->get_workflows().total, 0u);
}

// --- workflows -------------------------------------------------------------------------

TEST_P(StoreContract, CreatedWorkflowGetsTheStoresGuidAndOneCreationTime) {
  // The caller supplies a guid and both times on purpose. The store must replace all three in the
  // record, yet leave the caller's own object as it was, which is why a copy is kept in given.
  Json data = workflow_data({{"team", "a"}});
  data["guid"] = "caller-guid";
  data["created"] = "1999-01-01T00:00:00.000000Z";
  data["modified"] = "1999-01-01T00:00:00.000000Z";
  const Json given = data;

  std::string guid = store->create_new_workflow_from_data(data);
  EXPECT_TRUE(std::regex_match(guid, std::regex("[0-9a-f]{32}"))) << guid;
  EXPECT_TRUE(same_json(data, given)) << "the caller's data changed";

  // The whole record is compared, so an additional or lost key fails as well as a wrong value. The
  // clock has not moved since the creation, so created and modified must both equal the current
  // fake time.
  Json expected = workflow_data({{"team", "a"}});
  expected["guid"] = guid;
  expected["created"] = canonical_now();
  expected["modified"] = canonical_now();
  const Json read = store->get_workflow(guid);
  EXPECT_TRUE(same_json(read, expected)) << read.dump();
  EXPECT_TRUE(read["created"].get<std::string>().ends_with("Z"));

  // A guid passed as a separate argument is used as it stands, unlike one inside the data, and it
  // need not have the form of 32 hexadecimal digits.
  EXPECT_EQ(store->create_new_workflow_from_data(workflow_data(), "mine"), "mine");
  EXPECT_EQ(store->get_workflow("mine")["guid"], "mine");
}

// Integers beyond 64 bits in a record come back exactly, also through jsonb.
TEST_P(StoreContract, IntegersBeyond64BitsComeBackAsStored) {
  // The list holds 2^64, one more than an unsigned 64-bit integer can take, and low is one less
  // than the smallest signed 64-bit integer. A parser that fell back to floating point would round
  // these values.
  const std::string meta =
      R"({"big":12345678901234567890123,"list":[18446744073709551616],"low":-9223372036854775809})";
  const std::string guid = store->create_new_workflow_from_data(workflow_data(omblen::loads(meta)));
  env->settle();
  // The comparison is made on text, so every digit counts. It works only because the keys in meta
  // are already in alphabetical order, big, list, low, and would therefore survive a backend that
  // sorts them.
  EXPECT_EQ(omblen::pretty_json_str(store->get_workflow(guid)["metadata"]), meta);
}

TEST_P(StoreContract, ReturnedRecordsAreCopies) {
  std::string guid = store->create_new_workflow_from_data(workflow_data());
  Json read = store->get_workflow(guid);
  read["status"] = "CHANGED";
  // The nested change matters as well as the one at the top level: a store that copied only the
  // outer object would show x in the metadata of the next read.
  read["metadata"]["x"] = 1;
  EXPECT_EQ(store->get_workflow(guid)["status"], "QUEUED");
  EXPECT_TRUE(store->get_workflow(guid)["metadata"].empty());
}

// One way to break a valid record. The same spoil function is applied to fresh data for a create
// and to a stored record for an update, so it must work on both.
struct InvalidCase {
  const char* label;
  std::function<void(Json&)> spoil;
  std::string detail;  // what the message must name
};

// Each case breaks a single key, so the expected detail can be tied to that key. Together they
// cover an unknown key, a missing key and values of the wrong type.
const std::vector<InvalidCase>& invalid_workflows() {
  static const std::vector<InvalidCase> cases = {
      {"ExtraKey", [](Json& d) { d["owner"] = "me"; }, "'owner' is not allowed"},
      {"MetadataArray", [](Json& d) { d["metadata"] = Json::array(); },
       "'metadata' has the wrong type (expected object, got array)"},
      {"MissingVersion", [](Json& d) { d.erase("version"); }, "'version' is missing"},
      {"StatusNumber", [](Json& d) { d["status"] = 3; },
       "'status' has the wrong type (expected text, got integer)"},
      {"InputsObject", [](Json& d) { d["unmanaged_inputs"] = Json::object(); },
       "'unmanaged_inputs' has the wrong type (expected array, got object)"},
  };
  return cases;
}

// Every case is tried as a create and as an update. The kept workflow is the only one that may
// exist throughout, so a total of 1 shows that no refused create left a record.
TEST_P(StoreContract, InvalidWorkflowDataIsRefusedNamingTheKey) {
  std::string kept = store->create_new_workflow_from_data(workflow_data());
  for (const InvalidCase& c : invalid_workflows()) {
    SCOPED_TRACE(c.label);
    Json data = workflow_data();
    c.spoil(data);
    const std::string msg = error_of<omblen::ValueError>([&] { store->create_new_workflow_from_data(data); });
    EXPECT_TRUE(msg.starts_with("Invalid workflow data: {")) << msg;
    EXPECT_NE(msg.find(c.detail), std::string::npos) << msg;
    EXPECT_EQ(store->get_workflows().total, 1u) << "a refused workflow was stored";

    // The update starts from the stored record, so the spoiled key is the only thing wrong with
    // it. The copy in before is taken ahead of the spoiling and serves as the reference for the
    // unchanged record.
    Json update = store->get_workflow(kept);
    const Json before = update;
    c.spoil(update);
    const std::string upd = error_of<omblen::ValueError>([&] { store->update_workflow(kept, update); });
    EXPECT_NE(upd.find(c.detail), std::string::npos) << upd;
    EXPECT_TRUE(same_json(store->get_workflow(kept), before));
  }
}

TEST_P(StoreContract, RecordDataThatIsNoMappingIsRefusedBeforeAnyWork) {
  std::string wf = store->create_new_workflow_from_data(workflow_data());
  std::string js = new_jobspec(wf);
  const Json before_wf = store->get_workflow(wf);
  const Json before_js = store->get_jobspec(js);
  for (Json bad : {Json::array({1, 2}), Json("text"), Json(nullptr), Json(5)}) {
    SCOPED_TRACE(bad.dump());
    // Text appears in the message without quotation marks, whereas dump() would add them, so
    // strings are taken as they are and the other values are dumped. For the array the detail
    // reads "Parameter [1,2] failed validation (Not a mapping: [1,2])", and the full message
    // repeats that detail twice after its prefix.
    const std::string text = bad.is_string() ? bad.get<std::string>() : bad.dump();
    const std::string detail = "Parameter " + text + " failed validation (Not a mapping: " + text + ")";
    const std::string expected = "Failed to validate: " + detail + ", " + detail;
    EXPECT_EQ(error_of<omblen::ValueError>([&] { store->create_new_workflow_from_data(bad); }), expected);
    EXPECT_EQ(error_of<omblen::ValueError>([&] { store->update_workflow(wf, bad); }), expected);
    EXPECT_EQ(error_of<omblen::ValueError>([&] { store->create_new_jobspec_from_data(wf, bad); }), expected);
    EXPECT_EQ(error_of<omblen::ValueError>([&] { store->update_jobspec(js, bad); }), expected);
    EXPECT_EQ(error_of<omblen::ValueError>([&] { store->update_workflow("missing", bad); }), expected)
        << "the check comes before the look-up";
  }
  EXPECT_TRUE(same_json(store->get_workflow(wf), before_wf));
  EXPECT_TRUE(same_json(store->get_jobspec(js), before_js));
  EXPECT_EQ(store->get_workflows().total, 1u);
}

TEST_P(StoreContract, UpdateWorkflowReplacesTheRecordAndStampsModified) {
  std::string guid = store->create_new_workflow_from_data(workflow_data());
  // Saved before the clock moves, because canonical_now() would otherwise give the later time.
  // After the five seconds, created must still show this text while modified shows the new time.
  const std::string created = canonical_now();
  env->clock.advance(5s);
  Json record = store->get_workflow(guid);
  record["status"] = "COMPLETE";
  record["metadata"] = {{"done", true}};
  store->update_workflow(guid, record);

  const Json read = store->get_workflow(guid);
  EXPECT_EQ(read["status"], "COMPLETE");
  EXPECT_TRUE(same_json(read["metadata"], Json{{"done", true}}));
  EXPECT_EQ(read["created"], created);
  EXPECT_EQ(read["modified"], canonical_now());
}

TEST_P(StoreContract, MissingWorkflowIsAValueError) {
  Json data = workflow_data();
  EXPECT_THROW(store->get_workflow("nope"), omblen::ValueError);
  EXPECT_THROW(store->update_workflow("nope", data), omblen::ValueError);
  // An unknown workflow is an error here, whereas a known one without jobspecs gives an empty
  // list. Callers can thus tell the two situations apart.
  EXPECT_THROW(store->get_jobspec_ids_for_workflow("nope"), omblen::ValueError);
  EXPECT_EQ(store->get_workflows().total, 0u) << "an update created a workflow";
}

TEST_P(StoreContract, ListingSortsByModificationAndTheLastUpdateComesLast) {
  auto g = create_in_turn(3);  // A, B, C
  // The clock step makes the update of A later than the creation of C, so the order by
  // modification changes from A, B, C to B, C, A.
  env->clock.advance(1s);
  Json a = store->get_workflow(g[0]);
  a["status"] = "IN_PROGRESS";
  store->update_workflow(g[0], a);
  env->settle();

  const std::vector<std::string> b_c_a{g[1], g[2], g[0]};
  const std::vector<std::string> a_c_b{g[0], g[2], g[1]};
  EXPECT_EQ(guids_of(store->get_workflows({.sort = {"modified"}}).workflows), b_c_a);
  EXPECT_EQ(guids_of(store->get_workflows({.sort = {"-modified"}}).workflows), a_c_b);
  // The in-process stores walk their order backwards when any field asks for
  // it; a store that sorts field by field orders by the first one.
  EXPECT_EQ(guids_of(store->get_workflows({.sort = {"modified", "-modified"}}).workflows),
            env->sorts_field_by_field() ? b_c_a : a_c_b);
}

TEST_P(StoreContract, SortFieldsOutsideValidSortsAreRefused) {
  create_in_turn(2);
  const auto& sorts = store->valid_sorts();
  auto allowed = sorts.find("workflows");
  // A backend that lists no valid fields for workflows puts no limit on sorting, so a sort by
  // created must simply succeed. Only a backend that does list its fields is held to the refusal
  // below.
  if (allowed == sorts.end() || allowed->second.empty()) {
    EXPECT_EQ(store->get_workflows({.sort = {"created"}}).total, 2u);
    return;
  }
  std::string fields;
  for (const auto& f : allowed->second) fields += (fields.empty() ? "" : ", ") + f;
  EXPECT_EQ(error_of<omblen::NotImplementedError>([&] {
              // The permitted field comes first and the refused one second, so a store that
              // checked only the first field would fail. The message names the offending field and
              // then the permitted ones, in the order the container yields them.
              store->get_workflows({.sort = {"modified", "created"}});
            }),
            "Sorting by created not allowed. Valid sort fields: " + fields);
}

TEST_P(StoreContract, PagingCountsEveryMatchAndKeepsThePageInOrder) {
  auto g = create_in_turn(5);
  struct Case {
    std::size_t offset;
    std::optional<std::size_t> limit;
    std::vector<std::string> page;
  };
  // The total stays 5 in every case because it counts the matches before paging. An offset of 5 or
  // 10 lies at or past the end and gives an empty page rather than an error, a limit of 0 means no
  // records rather than no limit, and offset 4 with limit 10 gives just the last workflow.
  const std::vector<Case> cases = {
      {0, std::nullopt, g}, {2, 2, {g[2], g[3]}}, {10, std::nullopt, {}}, {1, 1, {g[1]}}, {4, 10, {g[4]}},
      {0, 0, {}},           {5, 1, {}},
  };
  for (const Case& c : cases) {
    // The 999 only stands for "no limit" in the failure trace and is never passed to the store.
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " limit " << c.limit.value_or(999));
    auto [total, workflows] =
        store->get_workflows({.sort = {"modified"}, .limit = c.limit, .offset = c.offset});
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(guids_of(workflows), c.page);
  }
}

TEST_P(StoreContract, MetadataFiltersMatchTextAndWholeNumbers) {
  std::string five = store->create_new_workflow_from_data(workflow_data({{"count", 5}, {"team", "a"}}));
  std::string other = store->create_new_workflow_from_data(workflow_data({{"count", 6}, {"team", "a"}}));
  store->create_new_workflow_from_data(workflow_data({{"team", "b"}}));

  // No sort is requested, so the result order is open and the guids are sorted before they are
  // compared. The helper also checks on every call that the total agrees with the number of
  // records returned, since no limit is set.
  const auto matching = [&](velder::datasource::store::Filters filters) {
    auto page = store->get_workflows({.filters = std::move(filters)});
    auto guids = guids_of(page.workflows);
    std::sort(guids.begin(), guids.end());
    EXPECT_EQ(page.total, guids.size());
    return guids;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The metadata holds the integer 5 and the filter holds the text "5", so a match shows that the
  // number is compared by its text form.
  EXPECT_EQ(matching({{"count", "5"}}), std::vector<std::string>{five});
  EXPECT_EQ(matching({{"team", "a"}}), sorted({five, other}));
  // Several filters must all match. The team filter alone gives two workflows, and adding count 6
  // leaves only the second. With no filters at all, every workflow matches.
  EXPECT_EQ(matching({{"team", "a"}, {"count", "6"}}), std::vector<std::string>{other});
  EXPECT_EQ(matching({{"team", "A"}}), std::vector<std::string>{}) << "matching is case-sensitive";
  EXPECT_EQ(matching({{"absent", "x"}}), std::vector<std::string>{});
  EXPECT_EQ(matching({}).size(), 3u);
}

// --- jobspecs ----------------------------------------------------------------------------

TEST_P(StoreContract, CreatedJobspecIsTheDataWithItsGuidsAndNoTimes) {
  const Json data = jobspec_data();
  workflow_for_jobspecs("wf1");
  std::string guid = store->create_new_jobspec_from_data("wf1", data);
  EXPECT_TRUE(std::regex_match(guid, std::regex("[0-9a-f]{32}"))) << guid;
  EXPECT_TRUE(same_json(data, jobspec_data())) << "the caller's data changed";

  // Comparing the whole record also proves that no created or modified key was added, because the
  // expected object has only the jobspec data and the two guids.
  Json expected = jobspec_data();
  expected["guid"] = guid;
  expected["workflow_guid"] = "wf1";
  EXPECT_TRUE(same_json(store->get_jobspec(guid), expected)) << store->get_jobspec(guid).dump();

  // A jobspec without a workflow still has the workflow_guid key, with null as its value, so
  // readers can rely on the key being there.
  std::string loose = store->create_new_jobspec_from_data(std::nullopt, jobspec_data(), "loose-one");
  EXPECT_EQ(loose, "loose-one");
  EXPECT_TRUE(store->get_jobspec(loose)["workflow_guid"].is_null());

  Json object_command = jobspec_data();
  object_command["command"] = {{"run", "x"}, {"args", Json::array()}};
  // A backend that cannot hold an object as the command must refuse it outright. The list is then
  // checked to still contain only the first jobspec, so the refusal has not left a partial record.
  if (!env->holds_object_commands()) {
    EXPECT_THROW(store->create_new_jobspec_from_data("wf1", object_command), velder::UnsupportedData);
    EXPECT_EQ(store->get_jobspec_ids_for_workflow("wf1"), std::vector<std::string>{guid});
    return;
  }
  std::string obj = store->create_new_jobspec_from_data("wf1", object_command);
  EXPECT_TRUE(same_json(store->get_jobspec(obj)["command"], object_command["command"]));
}

// As with the workflow cases, each entry breaks one key. The numbers 1.5 and "300" show that a
// lease timeout is neither rounded nor converted from text, and created is refused because
// jobspecs carry no times of their own.
const std::vector<InvalidCase>& invalid_jobspecs() {
  static const std::vector<InvalidCase> cases = {
      {"NoLeaseTimeout", [](Json& d) { d.erase("lease_timeout"); }, "'lease_timeout' is missing"},
      {"LeaseTimeoutText", [](Json& d) { d["lease_timeout"] = "300"; },
       "'lease_timeout' has the wrong type (expected integer, got text)"},
      {"LeaseTimeoutFraction", [](Json& d) { d["lease_timeout"] = 1.5; },
       "'lease_timeout' has the wrong type (expected integer, got fraction)"},
      {"CommandNumber", [](Json& d) { d["command"] = 7; },
       "'command' has the wrong type (expected text or object, got integer)"},
      {"Created", [](Json& d) { d["created"] = "2024-01-01T00:00:00.000000Z"; }, "'created' is not allowed"},
      {"StatusText", [](Json& d) { d["status"] = "queued"; },
       "'status' has the wrong type (expected array, got text)"},
      {"LeaseGuidNumber", [](Json& d) { d["lease_guid"] = 1; },
       "'lease_guid' has the wrong type (expected text or null, got integer)"},
  };
  return cases;
}

TEST_P(StoreContract, InvalidJobspecDataIsRefusedNamingTheKey) {
  // Created directly rather than left to new_jobspec, which makes the workflow only for backends
  // with a foreign key. The listing at the end of the test would otherwise fail with ValueError on
  // the others.
  store->create_new_workflow_from_data(workflow_data(), "wf");
  std::string kept = new_jobspec("wf");
  const Json before = store->get_jobspec(kept);
  for (const InvalidCase& c : invalid_jobspecs()) {
    SCOPED_TRACE(c.label);
    Json data = jobspec_data();
    c.spoil(data);
    const std::string msg =
        error_of<omblen::ValueError>([&] { store->create_new_jobspec_from_data("wf", data); });
    // The builder quotes the data as the caller gave it, without the guids.
    EXPECT_TRUE(msg.starts_with("Invalid jobspec data: " + omblen::validator::Value(data).str() + " ("))
        << msg;
    EXPECT_NE(msg.find(c.detail), std::string::npos) << msg;

    // Built from the stored record, so it has both guids and is wrong only in the spoiled key. The
    // stored jobspec must equal before after every refusal, or a later case would start from
    // altered data.
    Json update = before;
    c.spoil(update);
    EXPECT_THROW(store->update_jobspec(kept, update), omblen::ValueError);
    EXPECT_TRUE(same_json(store->get_jobspec(kept), before));
  }
  EXPECT_EQ(store->get_jobspec_ids_for_workflow("wf"), std::vector<std::string>{kept})
      << "a refused jobspec was stored";
}

TEST_P(StoreContract, UpdateJobspecReplacesTheRecord) {
  std::string guid = new_jobspec("wf");
  Json record = store->get_jobspec(guid);
  // Jobspec metadata may be an array, here a text and an object, whereas the workflow cases refuse
  // an array in the same place.
  record["metadata"] = Json::array({"note", {{"k", 1}}});
  store->update_jobspec(guid, record);
  EXPECT_TRUE(same_json(store->get_jobspec(guid), record));
}

TEST_P(StoreContract, MissingJobspecIsAValueError) {
  Json record = jobspec_data();
  // The two guid keys complete the data to the shape of a stored jobspec, so the update is refused
  // for the absent record rather than for absent keys.
  record["guid"] = "nope";
  record["workflow_guid"] = nullptr;
  EXPECT_THROW(store->get_jobspec("nope"), omblen::ValueError);
  EXPECT_THROW(store->update_jobspec("nope", record), omblen::ValueError);
  EXPECT_THROW(store->update_jobspec_status("nope", "running", "r"), omblen::ValueError);
  EXPECT_THROW(store->get_jobspec("nope"), omblen::ValueError) << "an update created the jobspec";
}

TEST_P(StoreContract, StatusUpdatesAppendAWordAndAChangeTime) {
  std::string guid = new_jobspec("wf");
  env->clock.advance(90s);
  store->update_jobspec_status(guid, "running", "picked up");
  const Json read = store->get_jobspec(guid);
  EXPECT_EQ(read["status"], Json::array({"queued", "running"}));
  // The first time comes from the jobspec data as it was given, not from the clock at creation.
  // The second is the clock's time at the update, 90 seconds after the start, so the two arrays
  // stay equal in length.
  EXPECT_EQ(read["status_change_times"], Json::array({"2024-01-01T00:00:00.000000Z", canonical_now()}));
  EXPECT_EQ(read["reason"], "picked up");

  // The store accepts a status word it does not know and an empty reason, so checking words is
  // left to the caller. The third entry is the initial one plus two updates.
  store->update_jobspec_status(guid, "not-a-status-word", "");
  EXPECT_EQ(store->get_jobspec(guid)["status"].back(), "not-a-status-word");
  EXPECT_EQ(store->get_jobspec(guid)["status_change_times"].size(), 3u);
}

TEST_P(StoreContract, JobspecsOfAWorkflow) {
  std::string wf = store->create_new_workflow_from_data(workflow_data());
  // This workflow exists but gets no jobspecs, so its list must be empty and not an error. The
  // jobspec added under its guid with an "x" appended would show up if the backend searched by
  // prefix.
  std::string empty = store->create_new_workflow_from_data(workflow_data());
  std::string a = new_jobspec(wf);
  std::string b = new_jobspec(wf);
  new_jobspec(empty + "x");  // another workflow guid, not a prefix match
  new_jobspec(std::nullopt);

  auto ids = store->get_jobspec_ids_for_workflow(wf);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected{a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(store->get_jobspec_ids_for_workflow(empty), std::vector<std::string>{});
}

// --- leases --------------------------------------------------------------------------------

TEST_P(StoreContract, ALeaseIsValidUntilItsExpiryAndThenGoesToTheNextCaller) {
  std::string js = new_jobspec("wf");
  // The limit is inclusive: a lease counts as valid while the time is not later than its expiry. A
  // rival is refused at the start and again at exactly ten seconds, and gets the lease one
  // microsecond later.
  const DateTime expiry = env->clock.now + 10s;
  std::string first = store->lease_jobspec(js, expiry);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;

  auto other = env->make();
  EXPECT_THROW(other->lease_jobspec(js, expiry + 10s), omblen::IOError);
  env->clock.now = expiry;
  EXPECT_THROW(other->lease_jobspec(js, expiry + 10s), omblen::IOError)
      << "valid at the very instant of expiry";

  env->clock.advance(1us);
  std::string second = other->lease_jobspec(js, expiry + 10s);
  EXPECT_NE(second, first);
  // The jobspec now has a lease under another guid, so the former holder gets ValueError. IOError
  // is what a caller gets when the jobspec is already leased or when there is no lease to work on.
  EXPECT_THROW(store->renew_lease_jobspec(js, first, expiry + 20s), omblen::ValueError);
  EXPECT_THROW(store->lease_jobspec(js, expiry + 20s), omblen::IOError);
}

TEST_P(StoreContract, TheHolderRenewsEvenAfterExpiry) {
  std::string js = new_jobspec("wf");
  std::string lease = store->lease_jobspec(js, env->clock.now + 5s);
  env->clock.advance(60s);
  // The lease ran out at 5 seconds, but nobody took it, so its holder may still renew at 60
  // seconds, up to 90. A rival is therefore refused at 89 seconds and succeeds at 91.
  store->renew_lease_jobspec(js, lease, env->clock.now + 30s);
  env->clock.advance(29s);
  EXPECT_THROW(store->lease_jobspec(js, env->clock.now + 5s), omblen::IOError)
      << "renewal did not extend the lease";
  env->clock.advance(2s);
  EXPECT_NO_THROW(store->lease_jobspec(js, env->clock.now + 5s));
}

TEST_P(StoreContract, UnleaseByTheHolderFreesTheJobspec) {
  std::string js = new_jobspec("wf");
  std::string lease = store->lease_jobspec(js, env->clock.now + 60s);
  EXPECT_EQ(store->unlease_jobspec(js, lease), std::nullopt);
  // Releasing removes the lease itself, so a second release and a renewal both find nothing and
  // fail with IOError, even though the guid was once correct.
  EXPECT_THROW(store->unlease_jobspec(js, lease), omblen::IOError) << "released twice";
  EXPECT_THROW(store->renew_lease_jobspec(js, lease, env->clock.now + 60s), omblen::IOError);
  EXPECT_NO_THROW(store->lease_jobspec(js, env->clock.now + 60s));
}

TEST_P(StoreContract, AnotherGuidCannotTouchAValidLease) {
  std::string js = new_jobspec("wf");
  std::string lease = store->lease_jobspec(js, env->clock.now + 60s);
  EXPECT_THROW(store->unlease_jobspec(js, "someone-else"), omblen::ValueError);
  // The refused renewal asks for a much later expiry, 600 seconds ahead. Had it been stored
  // despite the error, the lease would still be valid at 61 seconds and the last call would fail.
  EXPECT_THROW(store->renew_lease_jobspec(js, "someone-else", env->clock.now + 600s), omblen::ValueError);
  EXPECT_THROW(store->lease_jobspec(js, env->clock.now + 60s), omblen::IOError) << "the lease was lost";
  env->clock.advance(61s);
  EXPECT_NO_THROW(store->lease_jobspec(js, env->clock.now + 60s)) << "the refused renewal extended the lease";
  (void)lease;
}

// The two groups separate the error kinds: an unknown jobspec is a ValueError for all three
// operations, while a known jobspec without a lease gives IOError on renewal and release.
TEST_P(StoreContract, LeaseOperationsWithoutJobspecOrLease) {
  EXPECT_THROW(store->lease_jobspec("nope", env->clock.now), omblen::ValueError);
  EXPECT_THROW(store->renew_lease_jobspec("nope", "l", env->clock.now), omblen::ValueError);
  EXPECT_THROW(store->unlease_jobspec("nope", "l"), omblen::ValueError);
  std::string js = new_jobspec("wf");
  EXPECT_THROW(store->renew_lease_jobspec(js, "l", env->clock.now), omblen::IOError);
  EXPECT_THROW(store->unlease_jobspec(js, "l"), omblen::IOError);
}

TEST_P(StoreContract, ExpiryMayBeCanonicalTextAndNothingElse) {
  std::string js = new_jobspec("wf");
  // The text means the same instant as the time it was made from. After 30 seconds the clock
  // stands exactly on the expiry, which is still valid, so the lease is refused to others. One
  // second later it has expired and the holder renews it, again with text.
  const std::string ahead = omblen::canonical_text(env->clock.now + 30s);
  std::string lease = store->lease_jobspec(js, ahead);
  env->clock.advance(30s);
  EXPECT_THROW(store->lease_jobspec(js, env->clock.now), omblen::IOError)
      << "text expiry not taken as its time";
  env->clock.advance(1s);
  store->renew_lease_jobspec(js, lease, std::string("2030-01-01T00:00:00.000000Z"));
  EXPECT_THROW(store->lease_jobspec(js, env->clock.now), omblen::IOError);

  // A date without a time of day is not accepted as an expiry. As with records that are no
  // mapping, the message holds the same detail twice.
  const std::string detail = "Parameter 2030-01-01 failed validation (Not a datetime: 2030-01-01)";
  const std::string expected = "Failed to validate: " + detail + ", " + detail;
  std::string other = new_jobspec("wf");
  EXPECT_EQ(error_of<omblen::ValueError>([&] { store->lease_jobspec(other, "2030-01-01"); }), expected);
  EXPECT_EQ(error_of<omblen::ValueError>([&] { store->renew_lease_jobspec(js, lease, "2030-01-01"); }),
            expected);
  EXPECT_EQ(error_of<omblen::ValueError>([&] { store->lease_jobspec("no-such-jobspec", "2030-01-01"); }),
            expected)
      << "the check comes before the look-up";
  EXPECT_NO_THROW(store->lease_jobspec(other, env->clock.now + 1s)) << "a refused expiry left a lease behind";
}

TEST_P(StoreContract, OfManyThreadsLeasingOneJobspecExactlyOneWins) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    // A new jobspec per round makes every round start without a lease, so each one is a separate
    // race.
    std::string js = new_jobspec("wf");
    std::atomic<int> won{0}, refused{0}, other_error{0};
    // Each thread builds its own store before it waits here, so the slow set-up is over when all
    // eight are released together and the lease calls overlap as much as possible.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        auto mine = env->make();
        start.arrive_and_wait();
        try {
          mine->lease_jobspec(js, env->clock.now + 60s);
          ++won;
        } catch (const omblen::IOError&) {
          ++refused;
        } catch (const omblen::ValueError&) {
          ++refused;  // a backend that refuses a row being leased
        } catch (...) {
          ++other_error;
        }
      });
    }
    // All threads are joined before the assertions, because a failing ASSERT returns at once and
    // destroying a thread that is still joinable would end the program. Of the eight callers one
    // must win and seven must be refused.
    for (auto& th : threads) th.join();
    ASSERT_EQ(won.load(), 1) << "round " << round;
    ASSERT_EQ(refused.load(), kThreads - 1);
    ASSERT_EQ(other_error.load(), 0);
  }
}

// --- raw data ------------------------------------------------------------------------------

TEST_P(StoreContract, RawData) {
  std::string guid = store->set_raw_data("first \u00e9");
  EXPECT_TRUE(std::regex_match(guid, std::regex("[0-9a-f]{32}"))) << guid;
  EXPECT_EQ(store->get_raw_data(guid), "first \u00e9");
  store->set_raw_data_by_guid(guid, "second");
  EXPECT_EQ(store->get_raw_data(guid), "second");

  // By default a write under a given guid only replaces an existing element. An unknown guid is
  // refused, and the read that follows confirms that nothing was created. Passing true as the
  // third argument permits the creation, and the guid may then have any suitable form.
  EXPECT_THROW(store->set_raw_data_by_guid("0f0e9d7c-job-id", "x"), omblen::ValueError);
  EXPECT_THROW(store->get_raw_data("0f0e9d7c-job-id"), omblen::ValueError)
      << "a refused write created the element";
  store->set_raw_data_by_guid("0f0e9d7c-job-id", "forced", true);
  EXPECT_EQ(store->get_raw_data("0f0e9d7c-job-id"), "forced");
}

// The local backends tell a record's size without reading it (the daemon
// decides by it where to read the record); a backend that cannot says nothing
// rather than something wrong.
TEST_P(StoreContract, RawDataSizeIsTheStoredTextsOrAbsent) {
  const bool local = !GetParam().needs_database;
  // The size counts bytes, not characters: the middle text has seven characters but takes eight
  // bytes in UTF-8. The empty text must give a size of 0, which is different from no size at all.
  for (const std::string& text : {std::string(), std::string("first \u00e9"), std::string(100'000, 'x')}) {
    SCOPED_TRACE(text.size());
    const std::string guid = store->set_raw_data(text);
    const std::optional<std::size_t> size = store->raw_data_size(guid);
    EXPECT_EQ(size.has_value(), local);
    if (size) {
      EXPECT_EQ(*size, store->get_raw_data(guid).size());
    }
  }
  // An unknown guid, one too long for a file name, one with a slash and one with an embedded null
  // byte must all give an absent size and never an exception. The explicit length of 3 keeps the
  // null byte and what follows it in the string.
  for (const std::string& guid :
       {std::string("0f0e9d7c-job-id"), std::string(300, 'a'), std::string("a/b"), std::string("a\0b", 3)})
    EXPECT_EQ(store->raw_data_size(guid), std::nullopt) << guid.size();
}

// A guid longer than any file name (or path) the system allows, or one that
// is no text a record's name can hold, names no record: it reads as a missing
// one, not as a failing store.
TEST_P(StoreContract, AGuidThatNoRecordCanHaveNamesNoRecord) {
  // Linux file names may have at most 255 bytes, so 256 is the first length that is too long for
  // one, and 5000 also exceeds the usual limit of 4096 for a whole path. The system's error for
  // such names must come out as the ordinary ValueError for a missing record.
  for (std::size_t length : {256u, 300u, 5000u, 70000u}) {
    SCOPED_TRACE(length);
    const std::string guid(length, 'a');
    EXPECT_THROW(store->get_raw_data(guid), omblen::ValueError);
    EXPECT_THROW(store->set_raw_data_by_guid(guid, "x"), omblen::ValueError);
    EXPECT_THROW(store->get_workflow(guid), omblen::ValueError);
    EXPECT_THROW(store->get_jobspec(guid), omblen::ValueError);
  }
  // The first guid is not valid UTF-8 and the second contains a null byte, at which a C string
  // would end. Cutting it there would make it name the record "a" instead.
  for (const std::string& guid : {std::string("\xff\xfe"), std::string("a\0b", 3)}) {
    EXPECT_THROW(store->get_raw_data(guid), omblen::ValueError);
    EXPECT_THROW(store->set_raw_data_by_guid(guid, "x"), omblen::ValueError);
  }
  // The store is still whole.
  const std::string guid = store->set_raw_data("kept");
  EXPECT_EQ(store->get_raw_data(guid), "kept");
}

#ifdef VELDER_POSTGRES_TESTS
// The URL is dereferenced inside the factory, which runs only after SetUp has found that it is
// set. Building the parameter list therefore works without a database too.
INSTANTIATE_TEST_SUITE_P(
    Backends, StoreContract,
    ::testing::Values(Backend{
        "Postgres", [] { return std::make_unique<DatabaseEnv>(*tarvo_test::pg::test_db_url()); }, true}),
    [](const auto& info) { return std::string(info.param.name); });
#else
// The last argument makes the backend's name the suffix of each test name. These names must be
// unique and may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::Values(MEMORY, POSIX, EXT4, WINDOWS),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

#ifndef VELDER_POSTGRES_TESTS
// --- rules shared by the in-process backends --------------------------------------------------

class InProcessStore : public StoreContract {};

TEST_P(InProcessStore, AnyoneMayReleaseAnExpiredLease) {
  std::string js = new_jobspec("wf");
  store->lease_jobspec(js, env->clock.now + 10s);
  EXPECT_THROW(store->unlease_jobspec(js, "someone-else"), omblen::ValueError);
  // The extra microsecond is needed because the lease is still valid at exactly ten seconds, when
  // a stranger would be refused with ValueError. Afterwards the release really removes the lease,
  // so repeating it finds none.
  env->clock.advance(10s + 1us);
  EXPECT_EQ(store->unlease_jobspec(js, "someone-else"), std::nullopt);
  EXPECT_THROW(store->unlease_jobspec(js, "someone-else"), omblen::IOError) << "the lease was not removed";
}

TEST_P(InProcessStore, LeasesNeverChangeTheRecord) {
  std::string js = new_jobspec("wf");
  const Json before = store->get_jobspec(js);
  std::string lease = store->lease_jobspec(js, env->clock.now + 60s);
  store->renew_lease_jobspec(js, lease, env->clock.now + 120s);
  // Checked while a renewed lease is held and again after its release, so a store that wrote the
  // lease into the record and cleaned it up later would still fail.
  EXPECT_TRUE(same_json(store->get_jobspec(js), before));
  store->unlease_jobspec(js, lease);
  EXPECT_TRUE(same_json(store->get_jobspec(js), before));
}

TEST_P(InProcessStore, UpdateWorkflowStampsTheCallersDataBeforeItsCheck) {
  std::string guid = store->create_new_workflow_from_data(workflow_data());
  // Moves the clock away from the creation time. Without this step the stamp in the caller's data
  // would equal the stored time, and the last two checks could not tell a stamped object from a
  // stored update.
  env->clock.advance(3s);
  Json data = store->get_workflow(guid);
  // Makes the data invalid in a key other than modified, so the update gets as far as stamping and
  // then fails its check. The caller's object keeps the new time although the stored record does
  // not change.
  data.erase("created");
  const std::string msg = error_of<omblen::ValueError>([&] { store->update_workflow(guid, data); });
  EXPECT_TRUE(msg.starts_with("Invalid workflow data: ")) << msg;
  EXPECT_NE(msg.find("'created' is missing"), std::string::npos) << msg;
  EXPECT_EQ(data["modified"], canonical_now());
  EXPECT_NE(store->get_workflow(guid)["modified"], canonical_now()) << "a refused update was stored";
}

TEST_P(InProcessStore, FiltersLookOnlyAtMetadataAndCompareItsTextForm) {
  std::string flagged = store->create_new_workflow_from_data(
      workflow_data({{"flag", true}, {"status", "special"}, {"none", nullptr}}));
  struct Case {
    std::string key, value;
    bool matches;
  };
  // True and null compare as "True" and "None", not in their JSON spelling. The metadata has a
  // status of its own, so "special" matches, while "QUEUED", the value of the record's top-level
  // status, does not.
  const std::vector<Case> cases = {
      {"flag", "True", true},  {"flag", "true", false},     {"none", "None", true},
      {"none", "null", false}, {"status", "special", true}, {"status", "QUEUED", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto page = store->get_workflows({.filters = {{c.key, c.value}}});
    EXPECT_EQ(guids_of(page.workflows),
              c.matches ? std::vector<std::string>{flagged} : std::vector<std::string>{});
  }
}

// A repeated guid overwrites instead of failing or adding a second record: the total stays 1 and
// the metadata shows the later value. For jobspecs the workflow's list must also name the guid
// only once.
TEST_P(InProcessStore, CreatingUnderAnExistingGuidReplacesTheRecord) {
  store->create_new_workflow_from_data(workflow_data({{"v", 1}}), "wf");
  store->create_new_workflow_from_data(workflow_data({{"v", 2}}), "wf");
  EXPECT_EQ(store->get_workflow("wf")["metadata"]["v"], 2);
  EXPECT_EQ(store->get_workflows().total, 1u);
  Json changed = jobspec_data();
  store->create_new_jobspec_from_data("wf", jobspec_data(), "js");
  changed["reason"] = "again";
  store->create_new_jobspec_from_data("wf", changed, "js");
  EXPECT_EQ(store->get_jobspec("js")["reason"], "again");
  EXPECT_EQ(store->get_jobspec_ids_for_workflow("wf"), std::vector<std::string>{"js"});
}

INSTANTIATE_TEST_SUITE_P(Backends, InProcessStore, ::testing::Values(MEMORY, POSIX, EXT4, WINDOWS),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

// --- is_store --------------------------------------------------------------------------------

TEST(IsStore, RefusesWhatIsNoStore) {
  // is_store accepts arguments of unrelated types and refuses them when called. The message ends
  // with the argument's text form: the queue's own text, compact JSON for a JSON value, and None
  // both for a null Store pointer and for a plain nullptr.
  velder::datasource::aqueue::InMemoryQueue queue("q-" + omblen::uuid1_hex(), 5s);
  using velder::datasource::store::is_store;
  EXPECT_EQ(error_of<omblen::ValueError>([&] { is_store(queue); }), "Not a store: " + queue.str());
  EXPECT_EQ(error_of<omblen::ValueError>([&] { is_store(static_cast<Store*>(nullptr)); }),
            "Not a store: None");
  EXPECT_EQ(error_of<omblen::ValueError>([&] { is_store(Json::array({1, 2})); }), "Not a store: [1,2]");
  EXPECT_EQ(error_of<omblen::ValueError>([&] { is_store(nullptr); }), "Not a store: None");
}

}  // namespace
