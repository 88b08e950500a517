// tarvo-admin's store commands, run as a child process over a store that the
// test fills through the library, on the directory the configuration names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "omblen/json.hpp"
#include "support/test_support.hpp"
#include "velder/datasource/store/filesystem_store.hpp"
#include "velder/jobspec.hpp"

namespace {

using omblen::Json;
using tarvo_test::CommandResult;

// Checks the output, exit codes and error texts of the workflow, jobspec, raw and key commands
// against a filesystem store. The fixture makes a fresh directory with a configuration and a store
// under work/executor; a test writes through the library's store object, and the command then
// finds the same files by way of WORK_PATH. The workflows built here differ only in their
// metadata, which is what the list filters match on. Exit code 1 stands for a request that was
// understood but failed, 2 for wrong arguments.
Json workflow_data(Json metadata) {
  return {{"metadata", std::move(metadata)},
          {"unmanaged_inputs", Json::array()},
          {"version", "1"},
          {"status", "QUEUED"}};
}

class AdminStoreTest : public ::testing::Test {
 protected:
  AdminStoreTest() {
    // mkdir makes one level at a time, so work has to exist before work/executor.
    work = dir / "work";
    ::mkdir(work.c_str(), 0755);
    ::mkdir((work + "/executor").c_str(), 0755);
    // The service user and group are those running the test, asked from id, so the configuration
    // fits any machine.
    tarvo_test::write_file(dir / "config.ini",
                           "[config-default]\nmorva.tarvo.executor.service_user = " + run("id", "-un") +
                               "\nmorva.tarvo.executor.service_group = " + run("id", "-gn") + "\n");
    // This must be the directory the command derives from WORK_PATH; with any other, the command
    // would look at a different store from the one the test fills.
    store =
        std::make_unique<velder::datasource::store::PosixFilesystemStore>(std::nullopt, work + "/executor");
  }

  static std::string run(const char* cmd, const char* arg) {
    // id ends its answer with a newline, which has to go before the name is placed in a
    // configuration line.
    std::string out = tarvo_test::run_command({cmd, arg}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  CommandResult admin(std::vector<std::string> args) {
    // Going through env sets WORK_PATH for the child alone and leaves the test process's
    // environment as it was.
    std::vector<std::string> argv{"env", "WORK_PATH=" + work, TARVO_ADMIN_PATH, "--config",
                                  dir / "config.ini"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tarvo_test::run_command(argv);
  }

  // Workflows ordered by their files' modification times, oldest first.
  std::vector<std::string> workflows_in_turn(const std::vector<Json>& metadata) {
    std::vector<std::string> guids;
    for (std::size_t i = 0; i < metadata.size(); ++i) {
      guids.push_back(store->create_new_workflow_from_data(workflow_data(metadata[i])));
      // Workflows created in quick succession could share a modification time, which would leave
      // their order open. So workflow i gets the time 1,700,000,000 + i, one second after the one
      // before it; UTIME_OMIT leaves the access time alone.
      const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(1'700'000'000 + i), 0}};
      // This repeats the store's own file naming. Should that change, the check on utimensat below
      // fails and shows the path.
      const std::string path = work + "/executor/store/workflow-" + guids.back() + "-ext";
      EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    return guids;
  }

  static std::vector<std::string> guids_in(const std::string& list_output) {
    const Json answer = Json::parse(list_output);
    std::vector<std::string> out;
    // at() throws when a key is absent, so output of the wrong shape fails the test instead of
    // passing for an empty page.
    for (const Json& w : answer.at("workflows")) out.push_back(w.at("guid").get<std::string>());
    return out;
  }

  // Declared before store, and so destroyed after it: the directory is removed only once the store
  // object is gone.
  tarvo_test::TempDir dir;
  std::string work;
  std::unique_ptr<velder::datasource::store::Store> store;
};

TEST_F(AdminStoreTest, KeyShowAndRemove) {
  const omblen::DateTime created = omblen::parse_canonical("2030-01-02T03:04:05.000006Z");
  // The key holds a quote and a slash, which could not stand unchanged in a file name, so the
  // whole path from argument to store and back is tried with awkward characters.
  store->set_raw_data_for_key({"caller's key/1", "job-1", "digest", created}, "{}", created, created);
  store->bind_key({"caller's key/1", "job-1", "digest", created});

  CommandResult show = admin({"store", "key", "show", "caller's key/1"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(
      show.out,
      R"({"key":"caller's key/1","job_id":"job-1","created":"2030-01-02T03:04:05.000006Z","state":"bound"})"
      "\n");

  CommandResult remove = admin({"store", "key", "remove", "caller's key/1"});
  EXPECT_EQ(remove.exit_code, 0) << remove.err;
  EXPECT_FALSE(store->get_key_binding("caller's key/1"));
  EXPECT_EQ(store->get_raw_data("job-1"), "{}") << "the job stays";

  // The key is gone by now, so showing it and removing it a second time must both fail with the
  // same message.
  for (const char* command : {"show", "remove"}) {
    CommandResult missing = admin({"store", "key", command, "caller's key/1"});
    EXPECT_EQ(missing.exit_code, 1) << command;
    EXPECT_EQ(missing.err, "tarvo-admin: ValueError: No such idempotency key: caller's key/1\n") << command;
  }
}

TEST_F(AdminStoreTest, WorkflowShow) {
  const std::string guid =
      store->create_new_workflow_from_data(workflow_data({{"team", "a"}, {"name", "\u00e9t\u00e9"}}));
  CommandResult r = admin({"store", "workflow", "show", guid});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, omblen::compact_json_str(store->get_workflow(guid)) + "\n");
  EXPECT_NE(r.out.find(R"("name":"\u00e9t\u00e9")"), std::string::npos) << r.out;
}

TEST_F(AdminStoreTest, WorkflowListPagesSortsAndFilters) {
  const auto g = workflows_in_turn(
      {{{"team", "a"}, {"n", 1}}, {{"team", "b"}}, {{"team", "a"}, {"n", 3}}, {{"team", "a"}}});

  CommandResult all = admin({"store", "workflow", "list", "--sort", "modified"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  const Json answer = Json::parse(all.out);
  EXPECT_EQ(answer.size(), 2u);
  // Looks at the first key to fix the order of the output, total before workflows.
  EXPECT_EQ(answer.begin().key(), "total");
  EXPECT_EQ(answer["total"], 4);
  EXPECT_EQ(guids_in(all.out), g);
  EXPECT_EQ(all.out.find(' '), std::string::npos) << "compact: " << all.out;
  EXPECT_EQ(all.out.back(), '\n');

  // The total counts the matches before paging. Sorted by -modified the order is g[3], g[2], g[1],
  // g[0]; offset 1 skips g[3] and limit 2 takes g[2] and g[1], while the total stays 4. Several
  // filters must all hold: team=a leaves three workflows and n=3 only g[2], where the number 3
  // matches the text "3". The filter "missing=" finds nothing, so an absent key does not count as
  // an empty value.
  struct Case {
    std::vector<std::string> args;
    int total;
    std::vector<std::string> page;
  } cases[] = {
      {{"--sort", "-modified"}, 4, {g[3], g[2], g[1], g[0]}},
      {{"--sort", "-modified", "--limit", "2", "--offset", "1"}, 4, {g[2], g[1]}},
      {{"--sort", "modified", "--offset", "10"}, 4, {}},
      {{"--sort", "modified", "--filter", "team=a"}, 3, {g[0], g[2], g[3]}},
      {{"--sort", "modified", "--filter", "team=a", "--filter", "n=3"}, 1, {g[2]}},
      {{"--sort", "modified", "--filter", "team=a", "--limit", "1"}, 3, {g[0]}},
      {{"--filter", "team=c"}, 0, {}},
      {{"--sort", "modified", "--filter", "missing="}, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"store", "workflow", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult r = admin(args);
    ASSERT_EQ(r.exit_code, 0) << c.args[0] << " " << r.err;
    EXPECT_EQ(Json::parse(r.out)["total"], c.total) << r.out;
    EXPECT_EQ(guids_in(r.out), c.page) << r.out;
  }
}

TEST_F(AdminStoreTest, WorkflowListOfAnEmptyStore) {
  CommandResult r = admin({"store", "workflow", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"total\":0,\"workflows\":[]}\n");
}

TEST_F(AdminStoreTest, JobspecShowAndIds) {
  const std::string workflow = store->create_new_workflow_from_data(workflow_data(Json::object()));
  // A JobSpec reaches the store only with save(), which both need before the command can list
  // them.
  velder::JobSpec first(store.get(), Json::array({"in1"}), Json::array({"out1"}), Json{{"op", "x"}},
                        {.workflow_guid = workflow});
  velder::JobSpec second(store.get(), Json::array(), Json::array(), "run", {.workflow_guid = workflow});
  first.save();
  second.save();

  CommandResult show = admin({"store", "jobspec", "show", first.guid()});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(show.out, omblen::compact_json_str(store->get_jobspec(first.guid())) + "\n");
  // The command given as an object is stored as its compact JSON text, so a string is expected
  // here and not an object.
  EXPECT_EQ(Json::parse(show.out)["command"], R"({"op":"x"})");

  CommandResult ids = admin({"store", "jobspec", "ids", workflow});
  EXPECT_EQ(ids.exit_code, 0) << ids.err;
  std::vector<std::string> got = Json::parse(ids.out).get<std::vector<std::string>>();
  // The order of the ids is not part of the check, so both lists are sorted before they are
  // compared.
  std::sort(got.begin(), got.end());
  std::vector<std::string> expected{first.guid(), second.guid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);

  // A workflow that exists but has no jobspecs gives an empty list; an unknown one is an error, as
  // FailuresAndBadUsage checks.
  const std::string lonely = store->create_new_workflow_from_data(workflow_data(Json::object()));
  EXPECT_EQ(admin({"store", "jobspec", "ids", lonely}).out, "[]\n");
}

TEST_F(AdminStoreTest, RawShowPrintsTheTextAsItIs) {
  // The two newlines at the end and the unescaped accented letter would show any trimming or JSON
  // escaping.
  const std::string text = "line one\nline \"two\" \u00e9\n\n";
  store->set_raw_data_by_guid("r1", text, true);
  CommandResult r = admin({"store", "raw", "show", "r1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, text);
  // Without a final newline in the text, this shows that the command adds none.
  store->set_raw_data_by_guid("r2", "no newline", true);
  EXPECT_EQ(admin({"store", "raw", "show", "r2"}).out, "no newline");
}

TEST_F(AdminStoreTest, FailuresAndBadUsage) {
  // A real workflow, so that the "../store/" case below names a file that exists. Its path is
  // given as a raw id and must be refused, not read.
  const std::string workflow = store->create_new_workflow_from_data(workflow_data(Json::object()));
  // Only the start of each message is given, because some go on with text that varies, such as a
  // path in the temporary directory.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_prefix;
  } cases[] = {
      {{"store", "workflow", "show", "nope"}, 1, "tarvo-admin: ValueError: Workflow item not found nope"},
      {{"store", "workflow", "list", "--sort", "created"},
       1,
       "tarvo-admin: NotImplementedError: Sorting by created not allowed. Valid sort fields: modified, "
       "-modified"},
      {{"store", "jobspec", "show", "nope"}, 1, "tarvo-admin: ValueError: Jobspec item not found nope"},
      {{"store", "jobspec", "ids", "nope"}, 1, "tarvo-admin: ValueError: "},
      {{"store", "raw", "show", "nope"}, 1, "tarvo-admin: ValueError: No such raw data element: "},
      {{"store", "raw", "show", "../store/workflow-" + workflow + "-ext"}, 1, "tarvo-admin: ValueError: "},
      {{"store"}, 2, "tarvo-admin: "},
      {{"store", "workflow"}, 2, "tarvo-admin: "},
      {{"store", "raw", "show"}, 2, "tarvo-admin: "},
      {{"store", "workflow", "list", "--filter", "team"}, 2, "tarvo-admin: "},
      {{"store", "workflow", "list", "--limit", "-1"}, 2, "tarvo-admin: "},
      {{"store", "workflow", "list", "--limit", "ten"}, 2, "tarvo-admin: "},
      {{"store", "workflow", "list", "--offset", "x"}, 2, "tarvo-admin: "},
      {{"store", "workflow", "list", "--offset", "-2"}, 2, "tarvo-admin: "},
  };
  for (const auto& c : cases) {
    CommandResult r = admin(c.args);
    // The bare "store" case has no second argument, so args[1] may be read only after the size
    // check.
    const std::string what = c.args.size() > 1 ? c.args[1] + " " + c.args.back() : c.args[0];
    EXPECT_EQ(r.exit_code, c.exit_code) << what << ": " << r.err;
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with the prefix.
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << what << ": " << r.err;
    // Exactly one newline means one line of error, without a usage text or further log lines.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "") << what;
  }
}

}  // namespace
