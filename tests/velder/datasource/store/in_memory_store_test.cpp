// What the in-memory store does beyond the contract: namespaces, the kept order,
// its messages and the life of a destroyed namespace.

#include "velder/datasource/store/in_memory_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/time.hpp"
#include "omblen/uuid.hpp"
#include "omblen/validator/value.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "velder/errors.hpp"

namespace {

using tarvo_test::error_of;

using namespace std::chrono_literals;
using omblen::DateTime;
using omblen::Json;
using velder::datasource::store::InMemoryStore;

// A workflow record as a caller hands it in. It has no guid and no times because
// create_new_workflow_from_data adds those to what it stores.
Json workflow_data() {
  return {{"metadata", Json::object()},
          {"unmanaged_inputs", Json::array()},
          {"version", "1"},
          {"status", "QUEUED"}};
}

// A valid jobspec without guid or workflow_guid, which the store adds on creation. It starts
// unleased, with one status word and one matching change time. lease_timeout must stay an integer
// here, since Messages gets its invalid data by turning that one value into text.
Json jobspec_data() {
  return {{"inputs", Json::array()},
          {"outputs", Json::array()},
          {"command", "c"},
          {"queues", Json::array()},
          {"status", Json::array({"queued"})},
          {"reason", ""},
          {"metadata", Json::array()},
          {"lease_timeout", 300},
          {"lease_guid", nullptr},
          {"lease_expiry_time", nullptr},
          {"status_change_times", Json::array({"2024-01-01T00:00:00.000000Z"})},
          {"version", "1.0.0"}};
}

// Keeps the order of the records, so comparing the result with a list of guids checks the order as
// well as the members.
std::vector<std::string> guids_of(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const Json& r : records) out.push_back(r["guid"].get<std::string>());
  return out;
}

// Member order matters: the store is built last because its initialiser needs both the name and
// the clock.
struct MemoryStoreTest : ::testing::Test {
  // Namespaces live as long as the process; a fresh name keeps cases apart.
  std::string name = "ns-" + omblen::uuid1_hex();
  tarvo_test::FakeClock clock;
  // An alias of the clock's own time, so an assignment such as now += 10s moves the time the store
  // reads.
  DateTime& now = clock.now;
  InMemoryStore store{name, clock.fn()};
};

// Builds a second instance on the same name and one on another name. A record written through the
// first must show up in the second only.
TEST_F(MemoryStoreTest, NamesShareDataAndOtherNamesAreIsolated) {
  InMemoryStore same(name);
  InMemoryStore other("other-" + omblen::uuid1_hex());
  std::string wf = store.create_new_workflow_from_data(workflow_data());
  EXPECT_EQ(same.get_workflow(wf)["guid"], wf);
  // A guid that exists in another namespace gives the same error as one that exists nowhere.
  EXPECT_EQ(error_of<omblen::ValueError>([&] { other.get_workflow(wf); }), "No workflow key found for " + wf);
  EXPECT_EQ(other.get_workflows().total, 0u);
  EXPECT_EQ(store.str(), "Store(in_memory)/" + name);
}

// The clock stands still throughout, so the expected order cannot come from differing times. It is
// the store's own kept order: a, b, c at first, then b, c, a once a has been updated.
TEST_F(MemoryStoreTest, AnyDescendingFieldReversesTheKeptOrder) {
  std::string a = store.create_new_workflow_from_data(workflow_data());
  std::string b = store.create_new_workflow_from_data(workflow_data());
  std::string c = store.create_new_workflow_from_data(workflow_data());
  Json data = store.get_workflow(a);
  // The update moves a behind b and c, although its data is written back unchanged.
  store.update_workflow(a, data);
  // Re-creating under an existing guid keeps its place.
  store.create_new_workflow_from_data(workflow_data(), b);

  const std::vector<std::string> b_c_a{b, c, a};
  const std::vector<std::string> a_c_b{a, c, b};
  EXPECT_EQ(guids_of(store.get_workflows().workflows), b_c_a);
  EXPECT_EQ(guids_of(store.get_workflows({.sort = {"modified"}}).workflows), b_c_a);
  // One descending field is enough, wherever it stands in the list: b, c, a is read backwards as
  // a, c, b for both orders of the two fields.
  EXPECT_EQ(guids_of(store.get_workflows({.sort = {"-modified", "modified"}}).workflows), a_c_b);
  EXPECT_EQ(guids_of(store.get_workflows({.sort = {"modified", "-modified"}}).workflows), a_c_b);
}

// The guids z, a, m are out of alphabetical order on purpose, so a listing sorted by guid would
// fail.
TEST_F(MemoryStoreTest, JobspecsOfAWorkflowComeInCreationOrder) {
  std::string wf = store.create_new_workflow_from_data(workflow_data());
  std::vector<std::string> made;
  for (const char* g : {"z", "a", "m"})
    made.push_back(store.create_new_jobspec_from_data(wf, jobspec_data(), g));
  EXPECT_EQ(store.get_jobspec_ids_for_workflow(wf), made);

  // The kept workflow guid decides, not what an update writes into the record.
  Json moved = store.get_jobspec("a");
  moved["workflow_guid"] = "elsewhere";
  store.update_jobspec("a", moved);
  EXPECT_EQ(store.get_jobspec_ids_for_workflow(wf), made);
  // The record itself does return the written value, so after such an update it can name another
  // workflow than the one that lists it.
  EXPECT_EQ(store.get_jobspec("a")["workflow_guid"], "elsewhere");
}

// Pins the exact message of each refusal. The table covers ValueError; the two checks after it
// cover IOError, which is for a jobspec that exists but has no lease.
TEST_F(MemoryStoreTest, Messages) {
  std::string wf = store.create_new_workflow_from_data(workflow_data());
  std::string js = store.create_new_jobspec_from_data(wf, jobspec_data());
  Json wf_data = workflow_data();
  Json bad_js = jobspec_data();
  // Text in place of an integer makes the data invalid, so the update of the existing js is
  // refused for its data and not for a missing guid.
  bad_js["lease_timeout"] = "x";
  struct Case {
    const char* label;
    std::function<void()> call;
    std::string message;
  };
  // The calls capture the locals above by reference and run only in the loop below, so those
  // locals have to stay alive until then.
  const std::vector<Case> cases = {
      {"get_workflow", [&] { store.get_workflow("w0"); }, "No workflow key found for w0"},
      {"get_jobspec", [&] { store.get_jobspec("j0"); }, "No jobspec key found for j0"},
      {"update_workflow", [&] { store.update_workflow("w0", wf_data); }, "No such workflow guid w0"},
      {"update_jobspec", [&] { store.update_jobspec("j0", jobspec_data()); }, "No such jobspec guid j0"},
      {"update_jobspec data", [&] { store.update_jobspec(js, bad_js); },
       "Invalid jobspec data: " + omblen::validator::Value(bad_js).str()},
      {"jobspec ids", [&] { store.get_jobspec_ids_for_workflow("w0"); }, "No such workflow w0"},
      {"lease", [&] { store.lease_jobspec("j0", now); }, "No jobspec found for j0"},
      {"renew", [&] { store.renew_lease_jobspec("j0", "l", now); }, "No jobspec found for j0"},
      {"unlease", [&] { store.unlease_jobspec("j0", "l"); }, "No jobspec found for j0"},
      {"raw", [&] { store.get_raw_data("r0"); }, "No such raw guid as r0"},
      {"raw by guid", [&] { store.set_raw_data_by_guid("r0", "d"); },
       "No such raw guid as r0 and force is False"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<omblen::ValueError>(c.call), c.message) << c.label;

  EXPECT_EQ(error_of<omblen::IOError>([&] { store.renew_lease_jobspec(js, "l", now); }),
            "jobspec " + js + " found to have no previous lease; re-leasing is invalid");
  EXPECT_EQ(error_of<omblen::IOError>([&] { store.unlease_jobspec(js, "l"); }),
            "jobspec " + js + " found to have no previous lease; unleasing is invalid");
}

// The workflow "wf" is not created first; this store accepts a jobspec that names an unknown
// workflow.
TEST_F(MemoryStoreTest, LeaseMessagesNameTheCurrentLeaseGuid) {
  std::string js = store.create_new_jobspec_from_data("wf", jobspec_data());
  std::string lease = store.lease_jobspec(js, now + 10s);
  // The time is now exactly the expiry, at which the lease still counts as valid. The three
  // refusals below all happen at that instant.
  now += 10s;
  EXPECT_EQ(error_of<omblen::IOError>([&] { store.lease_jobspec(js, now + 10s); }),
            "jobspec " + js + " is validly leased (" + lease + ")");
  EXPECT_EQ(error_of<omblen::ValueError>([&] { store.renew_lease_jobspec(js, "mine", now + 10s); }),
            "jobspec " + js + " lease guids don't match: mine, " + lease);
  EXPECT_EQ(error_of<omblen::ValueError>([&] { store.unlease_jobspec(js, "mine"); }),
            "Failed to unlease jobspec " + js + " owned by someone else (mine, " + lease + ")");
  // One microsecond past the expiry the lease is over, and the next caller gets a new lease guid.
  now += 1us;
  EXPECT_NE(store.lease_jobspec(js, now + 10s), lease);
}

// Destroys the namespace through one instance and watches the effect through another that was
// bound to the name before.
TEST_F(MemoryStoreTest, ADestroyedNamespaceReadsEmptyAndRefusesWrites) {
  InMemoryStore bound(name);
  std::string wf = store.create_new_workflow_from_data(workflow_data());
  std::string raw = store.set_raw_data("r");
  store.destroy();

  EXPECT_EQ(error_of<omblen::ValueError>([&] { bound.get_workflow(wf); }), "No workflow key found for " + wf);
  EXPECT_EQ(error_of<omblen::ValueError>([&] { bound.get_raw_data(raw); }), "No such raw guid as " + raw);
  EXPECT_EQ(bound.get_workflows().total, 0u);
  // Force normally allows a write under an unknown guid, but it does not bring a destroyed
  // namespace back.
  EXPECT_EQ(error_of<omblen::IOError>([&] { bound.set_raw_data_by_guid(raw, "again", true); }),
            "Problem setting raw guid " + raw);
  EXPECT_THROW(bound.set_raw_data("x"), omblen::IOError);
  EXPECT_THROW(bound.create_new_workflow_from_data(workflow_data()), velder::StorageFailure);
  EXPECT_THROW(bound.create_new_jobspec_from_data(wf, jobspec_data()), velder::StorageFailure);
  // A second destroy fails, because the namespace is already gone.
  EXPECT_EQ(error_of<velder::StorageFailure>([&] { bound.destroy(); }),
            "Failed to destroy Store(in_memory)/" + name);

  // A new store of the name starts empty; instances bound to the name use it.
  InMemoryStore fresh(name);
  EXPECT_EQ(fresh.get_workflows().total, 0u);
  // bound was made before the destroy, yet it needs no rebuilding: its write lands in the
  // namespace that fresh has just opened.
  std::string again = bound.create_new_workflow_from_data(workflow_data());
  EXPECT_EQ(fresh.get_workflow(again)["guid"], again);
}

// Lets this process map `more` bytes beyond what it maps now, so that the next
// large allocation fails for real.
void limit_address_space_to_current_plus(std::size_t more) {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  // The first number in statm is the size of the address space in pages. A failure here leaves
  // with its own exit code, so it cannot pass for the expected 0.
  if (!statm || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(90);
  std::fclose(statm);
  const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  // Lowers the hard limit too, which an unprivileged process cannot raise again. This therefore
  // belongs in a child process that exits soon afterwards.
  const rlimit limit{now + more, now + more};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(91);
}

TEST_F(MemoryStoreTest, RunningOutOfMemoryWhileReadingIsNotTurnedIntoAStoreError) {
  if (tarvo_test::SANITIZED) GTEST_SKIP() << "the sanitizers' shadow memory takes the address space";
  // 32 << 20 is 33,554,432 bytes. The child may map only a quarter of that, 8,388,608 bytes, in
  // addition to what it has, so a copy of the blob cannot fit.
  constexpr std::size_t BLOB = 32u << 20;
  Json data = workflow_data();
  data["metadata"]["blob"] = std::string(BLOB, 'x');
  const std::string wf = store.create_new_workflow_from_data(data);
  data = Json();

  const std::string style = GTEST_FLAG_GET(death_test_style);
  // In this style the child starts the test program afresh and runs this test again up to
  // EXPECT_EXIT, so it creates a record of its own before the limit is set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reads the record with too little address space left to copy it:
  // exit 0 when std::bad_alloc reached the caller, 1 when it came as an IOError.
  EXPECT_EXIT(
      {
        limit_address_space_to_current_plus(BLOB / 4);
        int code = 3;
        try {
          store.get_workflow(wf);
          // The read succeeded in spite of the limit, so the test proved nothing and must not exit
          // with 0.
          code = 2;
        } catch (const std::bad_alloc&) {
          code = 0;
        } catch (const omblen::IOError&) {
          code = 1;
        } catch (...) {
          code = 4;
        }
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
  // The flag is global to the test program, so the saved style is put back for the tests that
  // follow.
  GTEST_FLAG_SET(death_test_style, style);

  // The limit was set in the child alone, so the parent can still copy the whole record.
  EXPECT_EQ(store.get_workflow(wf)["metadata"]["blob"].get_ref<const std::string&>().size(), BLOB)
      << "with room to spare the same read succeeds";
  // The namespace would outlive the fixture and hold the large blob until the process ends.
  store.destroy();
}

}  // namespace
