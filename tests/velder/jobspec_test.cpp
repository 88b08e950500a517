// JobSpec: construction rules and the record form on their own, then the
// store-facing behaviour (status, save, load, lease, inputs) run against the
// in-memory and the filesystem store. Every store and JobSpec reads one
// settable clock.

// tarvo-test-labels: tsan

#include "velder/jobspec.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
#include "omblen/log/logger.hpp"
#include "omblen/time.hpp"
#include "omblen/uuid.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "velder/datasource/store/filesystem_store.hpp"
#include "velder/datasource/store/in_memory_store.hpp"
#include "velder/utils/schemas.hpp"

namespace {

using tarvo_test::error_of;

using namespace std::chrono_literals;
using omblen::DateTime;
using omblen::Json;
using tarvo_test::FakeClock;
using velder::JobSpec;
using velder::JobSpecOptions;
using velder::datasource::store::Store;

// Members compared regardless of order (stores keep keys sorted).
bool same_json(const Json& a, const Json& b) { return nlohmann::json(a) == nlohmann::json(b); }

// Status, inputs, outputs and queues are arrays even when they hold a single value; this builds
// that one-element form.
Json one(const char* name) { return Json::array({name}); }

// --- construction and the record form, no store ----------------------------------

TEST(JobSpecRecord, DefaultsOfANewJobspec) {
  // The clock stands still until a test moves it, so the time stamped by the constructor can be
  // compared exactly with clock.now.
  FakeClock clock;
  JobSpec js(nullptr, one("in1"), one("out1"), "run.sh", {.clock = clock.fn()});

  EXPECT_EQ(js.status(), one("queued"));
  EXPECT_EQ(js.get_status(), "queued");
  EXPECT_EQ(js.reason(), "");
  EXPECT_EQ(js.get_status_change_times(), Json::array({omblen::canonical_text(clock.now)}));
  EXPECT_TRUE(js.get_status_change_times()[0].get<std::string>().ends_with("Z"));
  EXPECT_EQ(js.queues(), Json::array());
  EXPECT_EQ(js.metadata(), Json::array());
  EXPECT_EQ(js.lease_timeout(), 300);
  EXPECT_TRUE(std::regex_match(js.guid(), std::regex("[0-9a-f]{32}"))) << js.guid();
  // A guid is generated for each object that is not given one, so equal arguments still make
  // distinct jobspecs.
  EXPECT_NE(JobSpec(nullptr, one("in1"), one("out1"), "run.sh").guid(), js.guid());
  EXPECT_EQ(js.command(), "run.sh");

  // Unset lease and workflow fields are present in the record as null rather than left out.
  const Json record = js.as_dict();
  EXPECT_EQ(record["version"], "1.0.0");
  EXPECT_TRUE(record["lease_guid"].is_null());
  EXPECT_TRUE(record["lease_expiry_time"].is_null());
  EXPECT_TRUE(record["workflow_guid"].is_null());
  EXPECT_EQ(record["command"], "run.sh");
  EXPECT_EQ(record["lease_timeout"], 300);
  EXPECT_EQ(record["guid"], js.guid());
  // problems() returns nullopt when it finds nothing wrong, so a jobspec built from defaults alone
  // already fits the schema.
  EXPECT_EQ(velder::utils::JOBSPEC_SCHEMA.problems(record), std::nullopt);
}

TEST(JobSpecRecord, GivenFieldsReachTheRecord) {
  // The last argument is microseconds; 6 must appear as ".000006Z", padded to six digits.
  const DateTime expiry = omblen::make_datetime(2030, 1, 2, 3, 4, 5, 6);
  JobSpec js(
      nullptr, Json::array({"a", "b"}), Json::array(), "run",
      {.status = Json::array({"queued", "running"}),
       .reason = "picked up",
       .metadata = Json::array({"note", Json::object({{"k", 1}}), nullptr}),
       .queues = one("fast"),
       .lease_timeout = 60,
       .workflow_guid = "w1",
       .lease_guid = "l1",
       .lease_expiry_time = expiry,
       .status_change_times = Json::array({"2024-01-01T00:00:00.000000Z", "2024-01-01T00:00:01.000000Z"}),
       .guid = "g1"});
  const Json expected = {
      {"inputs", {"a", "b"}},
      {"outputs", Json::array()},
      {"command", "run"},
      {"queues", {"fast"}},
      {"status", {"queued", "running"}},
      {"reason", "picked up"},
      {"metadata", Json::array({"note", Json::object({{"k", 1}}), nullptr})},
      {"lease_timeout", 60},
      {"workflow_guid", "w1"},
      {"lease_guid", "l1"},
      {"lease_expiry_time", "2030-01-02T03:04:05.000006Z"},
      {"status_change_times", {"2024-01-01T00:00:00.000000Z", "2024-01-01T00:00:01.000000Z"}},
      {"guid", "g1"},
      {"version", "1.0.0"},
  };
  EXPECT_TRUE(same_json(js.as_dict(), expected)) << js.as_dict().dump();
  // The current status is the last entry of the history, so {"queued", "running"} gives "running".
  EXPECT_EQ(js.get_status(), "running");
}

// Giving one of the two lists does not alter the default of the other. A given status still gets a
// single time from the clock, and given times still go with the status "queued".
TEST(JobSpecRecord, StatusAndChangeTimesDefaultIndependently) {
  FakeClock clock;
  JobSpec only_status(nullptr, Json::array(), Json::array(), "c",
                      {.status = Json::array({"running"}), .clock = clock.fn()});
  EXPECT_EQ(only_status.status(), one("running"));
  EXPECT_EQ(only_status.get_status_change_times(), Json::array({omblen::canonical_text(clock.now)}));

  JobSpec only_times(nullptr, Json::array(), Json::array(), "c",
                     {.status_change_times = one("2024-01-01T00:00:00.000000Z")});
  EXPECT_EQ(only_times.status(), one("queued"));
  EXPECT_EQ(only_times.get_status_change_times(), one("2024-01-01T00:00:00.000000Z"));
}

// An object command is turned into text at construction: keys sorted at every depth, no spaces,
// and characters outside ASCII escaped. So b before a, and y before x, come out as a, b and x, y.
// command() parses that text back into an object equal to the one given.
TEST(JobSpecRecord, ObjectCommandIsHeldAsSortedCompactText) {
  const Json command = {{"b", 2}, {"a", {{"y", "\u00e9"}, {"x", 1}}}};
  JobSpec js(nullptr, Json::array(), Json::array(), command);
  // In a raw string the backslash stays as written, so this expects the six-character escape,
  // whereas the ordinary literal in `command` holds the single character it stands for.
  EXPECT_EQ(js.command_text(), R"({"a":{"x":1,"y":"\u00e9"},"b":2})");
  EXPECT_EQ(js.as_dict()["command"], js.command_text());
  EXPECT_TRUE(js.command().is_object());
  EXPECT_TRUE(same_json(js.command(), command));
}

// The text is kept byte for byte and is only interpreted on reading. {"a": 1} keeps its space in
// command_text() while command() returns an object; with a space in front of the brace, the same
// kind of text is read back as a plain string.
TEST(JobSpecRecord, TextCommandIsHeldUnchanged) {
  struct Case {
    const char* text;
    Json read_back;
  } cases[] = {
      {"run.sh --all", "run.sh --all"},
      {" {\"a\":1}", " {\"a\":1}"},  // only a leading "{" makes it JSON
      {"{\"a\": 1}", Json{{"a", 1}}},
      {"", ""},
  };
  for (const auto& c : cases) {
    JobSpec js(nullptr, Json::array(), Json::array(), c.text);
    EXPECT_EQ(js.command_text(), c.text);
    EXPECT_EQ(js.command(), c.read_back) << c.text;
  }
}

// Neither the constructor nor as_dict() parses the text, so a bad command can be built and
// recorded; the error first appears when command() is called.
TEST(JobSpecRecord, TextCommandThatLooksLikeJsonButIsNotFailsOnReading) {
  JobSpec js(nullptr, Json::array(), Json::array(), "{not json");
  EXPECT_EQ(js.as_dict()["command"], "{not json");
  EXPECT_THROW(js.command(), omblen::ValueError);
}

// Besides the messages, the cases fix the order of the checks: lease_timeout comes before inputs,
// and inputs before command. Where two arguments are bad at once, the expected message belongs to
// the one checked first.
TEST(JobSpecRecord, ArgumentChecks) {
  // The outer parentheses capture the detail, so that \1 in the expected messages demands the same
  // text a second time, whatever the wording between the inner brackets.
  const std::string timeout_detail_re = R"((Parameter abc failed validation \(.+\)))";
  struct Case {
    const char* name;
    std::function<void()> build;
    std::string message_re;
  } cases[] = {
      {"inputs an object", [] { JobSpec(nullptr, Json::object(), Json::array(), "c"); },
       "inputs and outputs must be lists or tuples"},
      {"inputs text", [] { JobSpec(nullptr, "in1", Json::array(), "c"); },
       "inputs and outputs must be lists or tuples"},
      {"outputs null", [] { JobSpec(nullptr, Json::array(), nullptr, "c"); },
       "inputs and outputs must be lists or tuples"},
      {"command a number", [] { JobSpec(nullptr, Json::array(), Json::array(), 5); },
       "command must be a string or a dict"},
      {"command an array", [] { JobSpec(nullptr, Json::array(), Json::array(), Json::array({"run"})); },
       "command must be a string or a dict"},
      {"command null", [] { JobSpec(nullptr, Json::array(), Json::array(), nullptr); },
       "command must be a string or a dict"},
      {"lease timeout text",
       [] { JobSpec(nullptr, Json::array(), Json::array(), "c", {.lease_timeout = "abc"}); },
       "Failed to validate: " + timeout_detail_re + R"(, \1)"},
      {"lease timeout checked before inputs",
       [] { JobSpec(nullptr, "bad", Json::array(), "c", {.lease_timeout = "abc"}); },
       "Failed to validate: " + timeout_detail_re + R"(, \1)"},
      {"lease expiry not canonical",
       [] { JobSpec(nullptr, Json::array(), Json::array(), "c", {.lease_expiry_time = "2030-01-01"}); },
       R"(No validator in list validated 2030-01-01 \(\[null, is_datetime\]\))"},
      {"inputs checked before command", [] { JobSpec(nullptr, Json::object(), Json::array(), 5); },
       "inputs and outputs must be lists or tuples"},
  };
  for (const auto& c : cases) {
    const std::string message = error_of<omblen::ValueError>(c.build);
    // regex_match must cover the whole message, so extra text before or after it fails the case.
    EXPECT_TRUE(std::regex_match(message, std::regex(c.message_re))) << c.name << ": " << message;
  }
}

// Both lease arguments also accept text. " 60 " is read as the number 60 with its spaces ignored,
// and the expiry must be in canonical form. The record then holds the number, not the text that
// was given.
TEST(JobSpecRecord, LeaseArgumentsInTheirTextForms) {
  JobSpec js(nullptr, Json::array(), Json::array(), "c",
             {.lease_timeout = " 60 ", .lease_expiry_time = "2030-01-01T00:00:00.000000Z"});
  EXPECT_EQ(js.lease_timeout(), 60);
  EXPECT_EQ(js.lease_expiry_time(), omblen::make_datetime(2030, 1, 1));
  EXPECT_EQ(js.as_dict()["lease_timeout"], 60);
  EXPECT_EQ(js.as_dict()["lease_expiry_time"], "2030-01-01T00:00:00.000000Z");
}

// The lists are shown with strings in single quotes, numbers bare and null as null. Only the
// current status appears at the end, not the whole history.
TEST(JobSpecRecord, TextForm) {
  struct Case {
    Json inputs, outputs;
    Json status;
    std::string expected;  // after "g: "
  } cases[] = {
      {one("in1"), one("out1"), one("queued"), "(['in1']) -> (['out1']) [queued]"},
      {Json::array({"in1", "in2"}), Json::array(), Json::array({"queued", "running"}),
       "(['in1', 'in2']) -> ([]) [running]"},
      {Json::array({"a", 7, nullptr}), one("o"), one("queued"), "(['a', 7, null]) -> (['o']) [queued]"},
  };
  for (const auto& c : cases) {
    JobSpec js(nullptr, c.inputs, c.outputs, "c", {.status = c.status, .guid = "g"});
    EXPECT_EQ(js.str(), "g: " + c.expected);
  }
}

// An empty history is accepted at construction. str() fails along with get_status() because its
// text ends with the current status.
TEST(JobSpecRecord, EmptyStatusHistoryHasNoCurrentStatus) {
  JobSpec js(nullptr, one("in1"), one("out1"), "c", {.status = Json::array()});
  EXPECT_THROW(js.get_status(), omblen::LookupError);
  EXPECT_THROW(js.str(), omblen::LookupError);
  EXPECT_EQ(js.as_dict()["status"], Json::array());  // the record form needs no current status
}

// Any JSON value can be appended, null included, and it is added as an entry of its own. No store
// is needed, since the change stays in the object until save().
TEST(JobSpecRecord, AddMetadataAppendsLocally) {
  JobSpec js(nullptr, Json::array(), Json::array(), "c");
  js.add_metadata("text");
  js.add_metadata(Json{{"k", "v"}});
  js.add_metadata(nullptr);
  EXPECT_EQ(js.metadata(), Json::array({"text", Json{{"k", "v"}}, nullptr}));
}

TEST(JobSpecRecord, LeaseIsOldOnlyStrictlyAfterTheExpiry) {
  FakeClock clock;
  const DateTime expiry = clock.now + 10s;
  JobSpec js(nullptr, Json::array(), Json::array(), "c", {.lease_expiry_time = expiry, .clock = clock.fn()});
  EXPECT_FALSE(js.lease_is_old());
  // At the exact moment of expiry the lease still counts as valid; one microsecond later it is
  // old.
  clock.now = expiry;
  EXPECT_FALSE(js.lease_is_old());
  clock.now = expiry + 1us;
  EXPECT_TRUE(js.lease_is_old());
}

// With no expiry there is no meaningful answer, so the call throws instead of returning true or
// false.
TEST(JobSpecRecord, LeaseIsOldWithoutExpiry) {
  JobSpec js(nullptr, Json::array(), Json::array(), "c");
  EXPECT_EQ(error_of<omblen::ValueError>([&] { js.lease_is_old(); }),
            "Can't validly check lease expiry for non existent lease");
}

TEST(JobSpecRecord, OperationsThatNeedAStoreFailWithoutChangingAnything) {
  FakeClock clock;
  // A lease guid is given because unlease() has an error of its own for a null one; holding "l1"
  // makes sure the missing store is what gets reported.
  JobSpec js(nullptr, one("in1"), one("out1"), "c", {.lease_guid = "l1", .clock = clock.fn()});
  const Json before = js.as_dict();
  const std::string expected = "No store for jobspec " + js.guid();
  const std::pair<const char*, std::function<void()>> operations[] = {
      {"save", [&] { js.save(); }},
      {"set_status", [&] { js.set_status("running", "r"); }},
      {"load_status_fields_from_store", [&] { js.load_status_fields_from_store(); }},
      {"lease", [&] { js.lease(); }},
      {"renew_lease", [&] { js.renew_lease(); }},
      {"unlease", [&] { js.unlease(); }},
      {"inputs_satisfied", [&] { js.inputs_satisfied(); }},
  };
  // The record is compared after each operation, as a half-done change would show there. lease()
  // is the delicate one: with a store it sets the expiry even if the store refuses, but without a
  // store it must leave the expiry alone.
  for (const auto& [name, op] : operations) {
    EXPECT_EQ(error_of<omblen::RuntimeError>(op), expected) << name;
    EXPECT_EQ(js.as_dict(), before) << name;
  }
}

TEST(JobSpecRecord, LoadWithoutAStore) {
  const std::string message =
      error_of<omblen::ValueError>([] { JobSpec::load_from_record_id("g", nullptr); });
  // The way the null store is printed is left open by the pattern; what is fixed is that the
  // detail says "Not a store" and is repeated.
  EXPECT_TRUE(std::regex_match(
      message, std::regex(R"(Failed to validate: (Parameter .* failed validation \(Not a store: .*\)), \1)")))
      << message;
}

// --- against the stores -----------------------------------------------------------------

class StoreEnv {
 public:
  // Environments are held and destroyed through unique_ptr<StoreEnv>, so the destructor must be
  // virtual for the derived members, such as the temporary directory, to be released.
  virtual ~StoreEnv() = default;
  // Another instance on the same data.
  virtual std::unique_ptr<Store> make() = 0;
  // One clock serves every store of the environment and, through options(), the jobspecs too.
  // Moving `now` moves time for all of them at once, including those already built.
  FakeClock clock;
};

class MemoryEnv : public StoreEnv {
 public:
  std::unique_ptr<Store> make() override {
    return std::make_unique<velder::datasource::store::InMemoryStore>(name_, clock.fn());
  }

 private:
  // The name is chosen once per environment, so each make() reaches the same data, while the
  // random part keeps one test's data out of another's.
  std::string name_ = "jobs-" + omblen::uuid1_hex();
};

class FilesystemEnv : public StoreEnv {
 public:
  std::unique_ptr<Store> make() override {
    return std::make_unique<velder::datasource::store::PosixFilesystemStore>(
        "jobs", dir.path(), true, std::nullopt, std::nullopt, omblen::FileSystem::posix(), clock.fn());
  }
  // Stores from the same environment share this directory, which is how a second instance sees
  // what the first one wrote.
  tarvo_test::TempDir dir;
};

// It carries a factory instead of a ready environment, so that every test starts with empty data
// and its own clock.
struct Backend {
  const char* name;
  std::function<std::unique_ptr<StoreEnv>()> make_env;
};

// GoogleTest finds this overload by its name and uses it to show the parameter; otherwise it would
// print the raw bytes of the struct.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class JobSpecInStore : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    env = GetParam().make_env();
    store = env->make();
  }

  // Any clock already in `o` is replaced, so that expiry times worked out by the jobspec and lease
  // checks made by the store agree on the current time.
  JobSpecOptions options(JobSpecOptions o = {}) {
    o.clock = env->clock.fn();
    return o;
  }

  // The jobspec returned keeps a plain pointer to the fixture's store, so it must not be used
  // after that store is gone.
  JobSpec saved(JobSpecOptions o = {}) {
    JobSpec js(store.get(), one("in1"), one("out1"), "run", options(std::move(o)));
    js.save();
    return js;
  }

  std::string now_text() const { return omblen::canonical_text(env->clock.now); }

  // `env` is declared before `store` because members are destroyed in reverse order: the store
  // goes first, while its clock and directory still exist.
  std::unique_ptr<StoreEnv> env;
  std::unique_ptr<Store> store;
};

// Having a store is not enough for set_status() to write to it; the jobspec must have been saved.
// Before that, the new status and its time are appended in the object alone, giving two entries in
// each list, 5 seconds apart.
TEST_P(JobSpecInStore, SetStatusBeforeSaveStaysLocal) {
  JobSpec js(store.get(), one("in1"), one("out1"), "run", options());
  const std::string created = now_text();
  env->clock.now += 5s;
  js.set_status("running", "picked up");
  EXPECT_EQ(js.status(), Json::array({"queued", "running"}));
  EXPECT_EQ(js.reason(), "picked up");
  EXPECT_EQ(js.get_status_change_times(), Json::array({created, now_text()}));
  EXPECT_THROW(store->get_jobspec(js.guid()), omblen::ValueError);  // nothing written
}

TEST_P(JobSpecInStore, SetStatusAfterSaveGoesThroughTheStore) {
  JobSpec js = saved();
  const std::string created = now_text();
  env->clock.now += 5s;
  // The capture starts before set_status() because the log message is the evidence that the object
  // reloaded its status fields from the store instead of changing its own copy.
  omblen::log::LogCapture capture;
  js.set_status("running", "picked up");

  const Json stored = store->get_jobspec(js.guid());
  EXPECT_EQ(stored["status"], Json::array({"queued", "running"}));
  EXPECT_EQ(stored["reason"], "picked up");
  EXPECT_EQ(stored["status_change_times"], Json::array({created, now_text()}));
  EXPECT_EQ(js.status(), stored["status"]);
  EXPECT_EQ(js.reason(), "picked up");
  EXPECT_EQ(js.get_status_change_times(), stored["status_change_times"]);
  EXPECT_TRUE(capture.contains(omblen::log::Level::INFO,
                               "load_status_fields_from_store called for jobspec " + js.guid()));
}

TEST_P(JobSpecInStore, LoadStatusFieldsTakesTheStoredHistory) {
  JobSpec js = saved();
  JobSpec other = JobSpec::load_from_record_id(js.guid(), store.get());
  other.set_status("running", "by another");
  // Objects with the same guid are independent copies, so the change made through `other` stays
  // unseen here until the status fields are loaded.
  EXPECT_EQ(js.status(), one("queued"));
  js.load_status_fields_from_store();
  EXPECT_EQ(js.status(), Json::array({"queued", "running"}));
  EXPECT_EQ(js.reason(), "by another");
  EXPECT_EQ(js.get_status_change_times().size(), 2u);
}

// The first save() creates the record under the guid the object already has, and a later one
// replaces it. The workflow's list must still hold that guid once after the second save, not
// twice.
TEST_P(JobSpecInStore, SaveCreatesUnderItsGuidThenReplaces) {
  const std::string workflow = store->create_new_workflow_from_data({{"metadata", Json::object()},
                                                                     {"unmanaged_inputs", Json::array()},
                                                                     {"version", "1"},
                                                                     {"status", "QUEUED"}});
  JobSpec js(store.get(), one("in1"), one("out1"), Json{{"op", "x"}}, options({.workflow_guid = workflow}));
  js.save();
  EXPECT_TRUE(same_json(store->get_jobspec(js.guid()), js.as_dict()));
  EXPECT_EQ(store->get_jobspec_ids_for_workflow(workflow), std::vector<std::string>{js.guid()});

  js.add_metadata("second save");
  js.save();
  const Json stored = store->get_jobspec(js.guid());
  EXPECT_EQ(stored["metadata"], one("second save"));
  EXPECT_TRUE(same_json(stored, js.as_dict()));
  EXPECT_EQ(store->get_jobspec_ids_for_workflow(workflow), std::vector<std::string>{js.guid()});
}

// The constructor does not check the type of queues, so the wrong value travels as far as save(),
// where the store's schema refuses it and nothing is written.
TEST_P(JobSpecInStore, SaveReportsTheStoresSchemaCheck) {
  JobSpec js(store.get(), one("in1"), one("out1"), "run", options({.queues = "not a list"}));
  const std::string message = error_of<omblen::ValueError>([&] { js.save(); });
  // rfind with position 0 can only match at the very start, which makes this a test for the
  // prefix; the rest of the message is left open.
  EXPECT_EQ(message.rfind("Invalid jobspec data: ", 0), 0u) << message;
  EXPECT_THROW(store->get_jobspec(js.guid()), omblen::ValueError);
}

// Every optional field is set, with an expiry of 5 microseconds past the second, so a value
// dropped or rounded on the way would show. The second jobspec takes the defaults instead, to
// cover null lease and workflow fields.
TEST_P(JobSpecInStore, LoadGivesBackTheSavedRecord) {
  JobSpec js = saved({.metadata = Json::array({Json{{"k", 1}}}),
                      .queues = one("q1"),
                      .lease_timeout = 60,
                      .workflow_guid = "w1",
                      .lease_guid = "l1",
                      .lease_expiry_time = omblen::make_datetime(2030, 1, 1, 0, 0, 0, 5)});
  const Json stored = store->get_jobspec(js.guid());
  JobSpec loaded = JobSpec::load_from_record_id(js.guid(), store.get());
  EXPECT_TRUE(same_json(loaded.as_dict(), stored)) << loaded.as_dict().dump() << "\n" << stored.dump();
  EXPECT_EQ(loaded.lease_timeout(), 60);
  EXPECT_EQ(loaded.lease_expiry_time(), omblen::make_datetime(2030, 1, 1, 0, 0, 0, 5));
  EXPECT_EQ(loaded.store_implementation(), store.get());

  JobSpec plain = saved();
  EXPECT_TRUE(same_json(JobSpec::load_from_record_id(plain.guid(), store.get()).as_dict(),
                        store->get_jobspec(plain.guid())));
}

TEST_P(JobSpecInStore, LoadFailures) {
  EXPECT_THROW(JobSpec::load_from_record_id("no-such-jobspec", store.get()), omblen::ValueError);

  // This jobspec only supplies a complete, valid record; it has no store, and the record is
  // written directly further down so that one field can be spoilt first.
  Json record = JobSpec(nullptr, one("in1"), one("out1"), "run").as_dict();
  record["lease_expiry_time"] = "2030-01-01";  // text, so the schema lets it in
  const std::string guid = store->create_new_jobspec_from_data(std::nullopt, record);
  // The store accepts the date as mere text, but building a JobSpec from the record demands
  // canonical form, so the failure comes at load time.
  EXPECT_THROW(JobSpec::load_from_record_id(guid, store.get()), omblen::ValueError);
}

// Seconds from the start: js leases at 0 until 60. At 10 the rival is refused, though its own
// expiry field already says 70. At 61 the first lease is past its expiry and the rival can take a
// new one, with a different lease guid.
TEST_P(JobSpecInStore, LeaseTakesTheStoresLease) {
  JobSpec js = saved({.lease_timeout = 60});
  js.lease();
  ASSERT_TRUE(js.lease_guid());
  EXPECT_EQ(js.lease_expiry_time(), env->clock.now + 60s);
  EXPECT_FALSE(js.lease_is_old());

  // The store holds the lease: another object cannot take it while it is valid.
  JobSpec rival = JobSpec::load_from_record_id(js.guid(), store.get(), env->clock.fn());
  env->clock.now += 10s;
  EXPECT_THROW(rival.lease(), omblen::IOError);
  EXPECT_EQ(rival.lease_expiry_time(), env->clock.now + 60s);  // set even though refused
  // The rival was loaded while js held the lease, so this also shows that loading does not hand
  // over the holder's lease guid.
  EXPECT_EQ(rival.lease_guid(), std::nullopt);

  // Once the first lease has expired, the rival gets its own.
  env->clock.now += 51s;
  EXPECT_TRUE(js.lease_is_old());
  rival.lease();
  ASSERT_TRUE(rival.lease_guid());
  EXPECT_NE(*rival.lease_guid(), *js.lease_guid());
}

// The store does not know the guid and throws, yet the expiry has already been set from the
// default timeout of 300 seconds. The lease guid is replaced only when a lease is granted, so
// "kept" survives.
TEST_P(JobSpecInStore, LeaseOfAnUnsavedJobspec) {
  JobSpec js(store.get(), one("in1"), one("out1"), "run", options({.lease_guid = "kept"}));
  EXPECT_THROW(js.lease(), omblen::ValueError);
  EXPECT_EQ(js.lease_expiry_time(), env->clock.now + 300s);
  EXPECT_EQ(js.lease_guid(), "kept");
}

// Leased at 0 until 60, renewed at 50 until 110. At 80 the rival is still refused, which proves
// that the new expiry reached the store and not just the object.
TEST_P(JobSpecInStore, RenewLeaseMovesTheExpiry) {
  JobSpec js = saved({.lease_timeout = 60});
  js.lease();
  env->clock.now += 50s;
  js.renew_lease();
  EXPECT_EQ(js.lease_expiry_time(), env->clock.now + 60s);
  // Past the first expiry the renewed lease still holds.
  env->clock.now += 30s;
  JobSpec rival = JobSpec::load_from_record_id(js.guid(), store.get(), env->clock.fn());
  EXPECT_THROW(rival.lease(), omblen::IOError);
}

// The kind of error tells the cases apart: IOError when there is no lease to renew, ValueError
// when a valid lease exists but the caller's lease guid is missing or does not match it.
TEST_P(JobSpecInStore, RenewLeaseRefusals) {
  JobSpec js = saved();
  EXPECT_THROW(js.renew_lease(), omblen::IOError);  // not leased, no lease guid held
  js.lease();

  JobSpec other = JobSpec::load_from_record_id(js.guid(), store.get(), env->clock.fn());
  EXPECT_THROW(other.renew_lease(), omblen::ValueError);  // someone else's lease
  // Built directly with the saved jobspec's guid and never saved itself, so the store compares
  // "wrong" with the real lease.
  JobSpec wrong(store.get(), one("in1"), one("out1"), "run",
                options({.lease_guid = "wrong", .guid = js.guid()}));
  EXPECT_THROW(wrong.renew_lease(), omblen::ValueError);
}

TEST_P(JobSpecInStore, UnleaseReleasesAndClears) {
  JobSpec js = saved();
  js.lease();
  // nullopt is the result of a successful release; the object then forgets both its lease guid and
  // its expiry, and so behaves as if it had never been leased.
  EXPECT_EQ(js.unlease(), std::nullopt);
  EXPECT_EQ(js.lease_guid(), std::nullopt);
  EXPECT_EQ(js.lease_expiry_time(), std::nullopt);
  EXPECT_EQ(error_of<omblen::ValueError>([&] { js.lease_is_old(); }),
            "Can't validly check lease expiry for non existent lease");
  JobSpec next = JobSpec::load_from_record_id(js.guid(), store.get());
  next.lease();  // free again
  EXPECT_TRUE(next.lease_guid());
}

// A null lease guid is refused by the jobspec itself. A third object then tries to lease and
// fails, which shows that the holder's lease is still in force.
TEST_P(JobSpecInStore, UnleaseWithoutLeaseGuidFailsBeforeTheStore) {
  JobSpec js = saved();
  JobSpec holder = JobSpec::load_from_record_id(js.guid(), store.get());
  holder.lease();
  EXPECT_EQ(error_of<omblen::IOError>([&] { js.unlease(); }),
            "You can't unlease a null lease guid, jobspec " + js.guid());
  // The store was not asked: the holder's lease is untouched.
  EXPECT_THROW(JobSpec::load_from_record_id(js.guid(), store.get()).lease(), omblen::IOError);
}

TEST_P(JobSpecInStore, UnleaseRefusedByTheStore) {
  JobSpec js = saved();
  js.lease();
  // The copy takes over the lease guid and expiry. After js releases the lease, the copy holds a
  // stale guid, which is what the store has to refuse in both parts below.
  JobSpec copy = js;
  js.unlease();
  const std::optional<std::string> held = copy.lease_guid();
  const std::optional<DateTime> expiry = copy.lease_expiry_time();

  // Not leased any more: the store's IOError, logged and raised again.
  {
    // Each part has a capture of its own, so the message logged here cannot turn up among the
    // records searched in the second part.
    omblen::log::LogCapture capture;
    EXPECT_THROW(copy.unlease(), omblen::IOError);
    EXPECT_TRUE(
        capture.contains(omblen::log::Level::INFO,
                         "Unable to unlease " + js.guid() + "; probably invalid lease guid (" + *held + ")"));
    // A refused unlease leaves the object's lease fields as they were; they are cleared only on
    // success.
    EXPECT_EQ(copy.lease_guid(), held);
    EXPECT_EQ(copy.lease_expiry_time(), expiry);
  }

  // Validly leased by someone else: the store's ValueError, without the log.
  JobSpec holder = JobSpec::load_from_record_id(js.guid(), store.get());
  holder.lease();
  {
    omblen::log::LogCapture capture;
    EXPECT_THROW(copy.unlease(), omblen::ValueError);
    for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("Unable to unlease"), std::string::npos);
    EXPECT_EQ(copy.lease_guid(), held);
    EXPECT_EQ(copy.lease_expiry_time(), expiry);
  }
}

TEST_P(JobSpecInStore, InputsSatisfied) {
  const std::string a = store->set_raw_data("a");
  // Empty content still counts as present: what matters is whether the element exists, not whether
  // it holds anything.
  const std::string b = store->set_raw_data("");
  struct Case {
    const char* name;
    Json inputs;
    bool satisfied;
  } cases[] = {
      {"no inputs", Json::array(), true},
      {"all present", Json::array({a, b}), true},
      {"one missing", Json::array({a, "missing", b}), false},
      {"first missing", Json::array({"missing", a}), false},
  };
  for (const auto& c : cases) {
    JobSpec js(store.get(), c.inputs, Json::array(), "run", options());
    EXPECT_EQ(js.inputs_satisfied(), c.satisfied) << c.name;
  }
}

// Each thread has its own store instance and its own JobSpec on the same data, so the objects
// cannot settle the matter among themselves; the exclusion has to come from the data the stores
// share.
TEST_P(JobSpecInStore, AtMostOneOfManyObjectsGetsTheLease) {
  const std::string guid = saved().guid();
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<Store>> stores;
  std::vector<JobSpec> objects;
  for (int i = 0; i < kThreads; ++i) {
    // The stores are held by unique_ptr, so the plain pointers given to the jobspecs stay valid
    // when the vector grows.
    stores.push_back(env->make());
    objects.push_back(JobSpec::load_from_record_id(guid, stores.back().get(), env->clock.fn()));
  }
  // No thread goes on until all 8 have arrived, so the lease calls overlap as much as possible
  // instead of running one after another.
  std::latch start(kThreads);
  std::atomic<int> leased{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop goes on changing it; the rest is shared by
    // reference, and each thread touches only its own element of `objects`.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        objects[i].lease();
        ++leased;
      } catch (const omblen::IOError&) {
        // Only the refusal for a valid lease is counted. Any other exception would leave the
        // thread function and end the whole program.
        ++refused;
      }
    });
  }
  // Joining comes first, so that both counts are final and no thread still uses the local
  // variables when the test ends.
  for (auto& t : threads) t.join();
  EXPECT_EQ(leased.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
}

// Every TEST_P above runs once for each backend. The last argument puts the backend's name into
// the test name, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, JobSpecInStore,
                         ::testing::Values(Backend{"InMemory", [] { return std::make_unique<MemoryEnv>(); }},
                                           Backend{"Posix",
                                                   [] { return std::make_unique<FilesystemEnv>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A store error other than a missing element reaches the caller.
TEST(JobSpecInFilesystemStore, UnreadableInputIsNotMissing) {
  FilesystemEnv env;
  auto store = env.make();
  // A directory is put where the store expects the file of the raw data element "dir". Reading it
  // then fails for a reason other than absence, and inputs_satisfied() must pass that error on
  // instead of answering false.
  ASSERT_EQ(::mkdir((env.dir.path() + "/store/raw-dir").c_str(), 0700), 0);
  JobSpec js(store.get(), one("dir"), Json::array(), "run");
  EXPECT_THROW(js.inputs_satisfied(), omblen::IOError);
}

}  // namespace
