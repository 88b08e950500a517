// tarvo-admin over a PostgresQueue (and PostgresStore) configuration: `db
// init` makes the tables the daemon and the worker use, and the queue, delay,
// store and job commands work on them, the queue also from two processes at
// once.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "omblen/json.hpp"
#include "support/test_support.hpp"
#include "velder/datasource/database_url.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/pg_test_support.hpp"
#include "velder/datasource/store/database_store.hpp"
#include "velder/datasource/store/store_test_data.hpp"
#include "velder/datasource/tables.hpp"

namespace {

namespace vd = velder::datasource;
using omblen::Json;
using tarvo_test::CommandResult;

// The configuration lines of a PostgreSQL backend ("queue" or "store") that
// name the database of `url`, plus `extra` keys.
std::string backend_lines(const std::string& backend, const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string ini;
  const auto set = [&](const std::string& key, const std::string& value) {
    // For the backend "queue", the key "port" and the value "5432" this adds the line
    // morva.tarvo.executor.queue.port = 5432.
    ini += "morva.tarvo.executor." + backend + "." + key + " = " + value + "\n";
  };
  for (const auto& [key, value] : extra) set(key, value);
  // Five connection keywords are translated to the configuration's own key names. Others in the
  // URL are dropped, and a part the URL leaves out gets no line.
  for (const auto& [keyword, value] : vd::parse_database_url(url)) {
    if (keyword == "host") set("server", value);
    if (keyword == "port") set("port", value);
    if (keyword == "user") set("username", value);
    if (keyword == "password") set("password", value);
    if (keyword == "dbname") set("database", value);
  }
  return ini;
}

// Gives each test its own table names, work directory and config.ini, and runs the real
// tarvo-admin binary against the database at url, which comes from the base fixture. No tables
// exist after SetUp: a test that needs them runs db init first.
class AdminDbTest : public tarvo_test::pg::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself.
    // TearDown runs after a skip too and makes the same check.
    if (IsSkipped()) return;
    work = dir / "work";
    ::mkdir(work.c_str(), 0755);
    // The daemon's configuration keys, from the parts of the test URL.
    tarvo_test::write_file(dir / "config.ini",
                           "[config-default]\n" + backend_lines("queue", url,
                                                                {{"type", "PostgresQueue"},
                                                                 {"name", name},
                                                                 {"visibility_timeout", "60"},
                                                                 {"lock_timeout", "5s"}}));
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // Describes just the key column although the real table has four, because this definition
    // serves only to drop it. The drop also runs after tests that never made the tables, so it has
    // to cope with missing ones.
    const vd::Table delay =
        vd::Table(name + "_delayqueue", {{.name = "guid", .sql_type = vd::VARCHAR_64, .primary_key = true}});
    vd::drop_tables(vd::get_engine_for_settings(url), {&vd::queue_class(name + "_queue"), &delay});
  }

  CommandResult admin(std::vector<std::string> args, const std::string& config = "config.ini") {
    // Setting WORK_PATH through env changes it for the child alone and leaves this process's
    // environment as the check after each test expects it. The arguments follow --config, so a
    // caller can put global options such as -v in front of the command.
    std::vector<std::string> argv{"env", "WORK_PATH=" + work, TARVO_ADMIN_PATH, "--config", dir / config};
    argv.insert(argv.end(), args.begin(), args.end());
    return tarvo_test::run_command(argv);
  }

  // The table names derive from this, so tests that share one database do not meet in the same
  // tables.
  std::string name = tarvo_test::pg::unique_name("admin");
  tarvo_test::TempDir dir;
  std::string work;
};

TEST_F(AdminDbTest, DbInitCreatesTheQueueAndDelayQueueTablesOnce) {
  CommandResult first = admin({"db", "init"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The order of the lines is part of the check: the queue table first, then the delay table.
  EXPECT_EQ(first.out, name + "_queue created\n" + name + "_delayqueue created\n");
  // A second run must succeed and leave the tables alone, reporting them as existing.
  CommandResult again = admin({"db", "init"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, name + "_queue exists\n" + name + "_delayqueue exists\n");

  vd::Session s = vd::get_session_for_settings(url);
  // Reads the columns back from the catalog, so the test covers the table as made and not just
  // what the command printed. Sorting by ordinal_position makes the column order part of the
  // expectation.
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
  // The command prints the guid and a newline; the newline is cut off so that the guid can be
  // passed to the later commands.
  const std::string guid = put.out.substr(0, put.out.size() - 1);
  EXPECT_EQ(guid.size(), 32u);
  EXPECT_EQ(admin({"queue", "count"}).out, "1\n");
  // Taking the item hides it without deleting it: the count goes from 1 to 0 here and returns to 1
  // after the reset below.
  EXPECT_EQ(admin({"queue", "next"}).out, R"({"guid":")" + guid +
                                              R"(","item":{"job_id":"a"}})"
                                              "\n");
  EXPECT_EQ(admin({"queue", "count"}).out, "0\n");
  EXPECT_EQ(admin({"queue", "reset", guid}).exit_code, 0);
  EXPECT_EQ(admin({"queue", "count"}).out, "1\n");
  EXPECT_EQ(admin({"queue", "delete", guid}).exit_code, 0);
  // The same guid a second time shows that the first delete really removed the row, and that a
  // missing item gives exit code 1 with the reason on standard error.
  CommandResult gone = admin({"queue", "delete", guid});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "tarvo-admin: ValueError: No such item to delete: " + guid + "\n");

  // job-1 has no delay and is due at once, while job-2 is due in an hour and must not appear in
  // either listing below.
  EXPECT_EQ(admin({"delay", "put", "job-1", "0", "--worker-id", "w"}).exit_code, 0);
  EXPECT_EQ(admin({"delay", "put", "job-2", "3600", "--worker-id", "w"}).exit_code, 0);
  // Worker "other" receives the job that "w" put, so the worker id does not divide the table.
  // Listing a ready job also takes it, which is why the next call prints nothing.
  EXPECT_EQ(admin({"delay", "ready", "--worker-id", "other"}).out, "job-1\n") << "the table is shared";
  EXPECT_EQ(admin({"delay", "ready", "--worker-id", "w"}).out, "");
}

// A taken row is listed as being processed, not as waiting.
TEST_F(AdminDbTest, QueueListShowsEachRowsStatusAndTimes) {
  ASSERT_EQ(admin({"db", "init"}).exit_code, 0);
  // The first 32 characters are the guid, without the newline. This item goes in first because the
  // test expects next to take the older of the two.
  const std::string taken = admin({"queue", "put", R"({"job_id":"a"})"}).out.substr(0, 32);
  const std::string waiting = admin({"queue", "put", R"({"job_id":"b"})"}).out.substr(0, 32);
  ASSERT_EQ(admin({"queue", "next"}).exit_code, 0);
  CommandResult list = admin({"queue", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // Keyed by guid, so the test does not depend on the order in which the rows are listed.
  std::map<std::string, Json> by_guid;
  for (const Json& e : omblen::loads(list.out)) by_guid[e["guid"].get<std::string>()] = e;
  // Must hold before the lookups below, since operator[] on a missing guid would insert an empty
  // entry instead of failing.
  ASSERT_EQ(by_guid.size(), 2u) << list.out;
  EXPECT_EQ(by_guid[taken]["status"], "PROCESSING") << list.out;
  EXPECT_EQ(by_guid[waiting]["status"], "READY") << list.out;
  EXPECT_EQ(by_guid[waiting]["item"], (Json{{"job_id", "b"}}));
  for (const auto& [guid, e] : by_guid) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    // Compares the keys as a sequence, so their order in the output is checked as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"guid", "item", "created", "modified", "status"}));
    for (const char* t : {"created", "modified"})
      EXPECT_NO_THROW(omblen::parse_canonical(e[t].get<std::string>())) << e.dump();
  }
}

TEST_F(AdminDbTest, TwoAdminProcessesTakingTheOneItemGetItOnce) {
  ASSERT_EQ(admin({"db", "init"}).exit_code, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(admin({"queue", "put", R"({"job_id":"x"})"}).exit_code, 0);
    // launch::async gives each call its own thread, which waits for its own child process, so the
    // two processes can overlap. The default policy could defer a call until get() and run them
    // one after the other.
    auto a = std::async(std::launch::async, [&] { return admin({"queue", "next"}); });
    auto b = std::async(std::launch::async, [&] { return admin({"queue", "next"}); });
    const CommandResult ra = a.get(), rb = b.get();
    // Finding nothing to take is no error: the process that comes away empty also exits with 0.
    EXPECT_EQ(ra.exit_code, 0) << ra.err;
    EXPECT_EQ(rb.exit_code, 0) << rb.err;
    // Adds two bools, so 1 means that exactly one process got the item. If both had taken it the
    // sum would be 0, and if neither had, 2.
    EXPECT_EQ(ra.out.empty() + rb.out.empty(), 1) << ra.out << " / " << rb.out;
    const std::string taken = (ra.out.empty() ? rb.out : ra.out);
    // The guid starts after the nine characters that open the object, up to and including the
    // quote before its value.
    const std::string guid = taken.substr(9, 32);  // {"guid":"...
    // Removes the taken item so that the next round again starts with an empty queue and a single
    // put.
    ASSERT_EQ(admin({"queue", "delete", guid}).exit_code, 0);
  }
}

TEST_F(AdminDbTest, DbInitWithoutAPostgresBackendIsAnError) {
  // Uses a file of its own, so the PostgreSQL settings written by SetUp play no part. The queue
  // type here is not a PostgreSQL one and no store is configured, which leaves db init nothing to
  // work on.
  tarvo_test::write_file(dir / "files.ini",
                         "[config-default]\nmorva.tarvo.executor.queue.type = LinuxExt4Queue\n");
  CommandResult r = admin({"db", "init"}, "files.ini");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "tarvo-admin: ValueError: The configuration names no PostgreSQL backend (queue.type "
            "PostgresQueue, store.type "
            "PostgresStore)\n");
}

// A configuration with a PostgresQueue and a PostgresStore, the store in a
// schema of its own (store.schema) so that its shared tables are this test's.
class AdminDbStoreTest : public AdminDbTest {
 protected:
  void SetUp() override {
    AdminDbTest::SetUp();
    if (IsSkipped()) return;
    // The schema has to exist before a test runs db init, which puts the store tables into it.
    exec("CREATE SCHEMA " + schema);
    // Appends the store keys to what the base SetUp wrote. They land in the same section because
    // that file has only one and ends with a newline. The old text is read while the argument is
    // built, before write_file truncates the file.
    tarvo_test::write_file(
        dir / "config.ini",
        tarvo_test::read_file(dir / "config.ini") +
            backend_lines(
                "store", url,
                {{"type", "PostgresStore"}, {"name", "jobs"}, {"schema", schema}, {"lock_timeout", "5s"}}));
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // CASCADE takes the store tables along with the schema. The queue tables lie outside it and
    // are dropped by the base class afterwards.
    exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    AdminDbTest::TearDown();
  }
  void exec(const std::string& sql) {
    vd::Session s = vd::get_session_for_settings(url);
    s.exec(sql);
    // The statement has to be committed before the admin processes, which use connections of their
    // own, can see its effect.
    s.commit();
  }
  // The library's view of the same store.
  std::unique_ptr<vd::store::PostgresStore> library_store() {
    // Reaches the schema through search_path in the connection options, where the command uses the
    // store.schema key. The inner equals sign is written as %3D because it belongs to the value of
    // the query parameter.
    return std::make_unique<vd::store::PostgresStore>(
        "jobs", tarvo_test::pg::with_query(url, "options=-c+search_path%3D" + schema));
  }

  std::string schema = tarvo_test::pg::unique_name("s");
};

TEST_F(AdminDbStoreTest, DbInitCreatesTheStoreTablesAfterTheQueueTables) {
  CommandResult first = admin({"db", "init"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The queue tables come first and the four store tables follow in a fixed order. The store
  // tables have the same names in each configuration, so only the schema keeps them apart.
  EXPECT_EQ(first.out, name + "_queue created\n" + name +
                           "_delayqueue created\nworkflow created\njobspec "
                           "created\nraw created\nidempotency_key created\n");
  CommandResult again = admin({"db", "init"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, name + "_queue exists\n" + name +
                           "_delayqueue exists\nworkflow exists\njobspec "
                           "exists\nraw exists\nidempotency_key exists\n");
  vd::Session s = vd::get_session_for_settings(url);
  // Looks the tables up by schema, since the command's output does not say where they were made.
  for (const char* t : {"workflow", "jobspec", "raw", "idempotency_key"})
    EXPECT_TRUE(vd::table_exists(s, schema, t)) << t;
  // Relies on nothing else having made a workflow table in the public schema of the test database.
  EXPECT_FALSE(vd::table_exists(s, "public", "workflow")) << "the store tables went outside store.schema";
}

TEST_F(AdminDbStoreTest, StoreAndJobCommandsWorkOnThePostgresStore) {
  ASSERT_EQ(admin({"db", "init"}).exit_code, 0);
  // The library writes the data from this process and the command reads it from another, so the
  // test also shows that both ways of naming the schema lead to the same tables. The tables must
  // exist first, hence the db init above.
  auto store = library_store();
  // Two workflows that differ in their team let the filter below select one, while the unfiltered
  // listing counts both.
  const std::string wf =
      store->create_new_workflow_from_data(tarvo_test::store::workflow_data({{"team", "a"}}));
  store->create_new_workflow_from_data(tarvo_test::store::workflow_data({{"team", "b"}}));
  const std::string js = store->create_new_jobspec_from_data(wf, tarvo_test::store::jobspec_data());
  store->set_raw_data_by_guid("j1", R"({"request":{},"status":"COMPLETE","id":"j1"})", true);

  CommandResult show = admin({"store", "workflow", "show", wf});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  // The expected text comes from the library's own reading of the workflow, so generated values
  // such as the guid need not be known here.
  EXPECT_EQ(show.out, omblen::compact_json_str(store->get_workflow(wf)) + "\n");
  CommandResult list = admin({"store", "workflow", "list", "--sort", "-created", "--filter", "team=a"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(Json::parse(list.out)["total"], 1);
  EXPECT_EQ(Json::parse(list.out)["workflows"][0]["guid"], wf);
  // The limit cuts the page to one workflow, but total still counts both that match.
  EXPECT_EQ(Json::parse(admin({"store", "workflow", "list", "--limit", "1"}).out)["total"], 2);
  EXPECT_EQ(admin({"store", "jobspec", "show", js}).out,
            omblen::compact_json_str(store->get_jobspec(js)) + "\n");
  EXPECT_EQ(admin({"store", "jobspec", "ids", wf}).out, "[\"" + js + "\"]\n");
  // The raw form prints the stored text exactly, with no newline added, whereas job show below
  // ends its output with one.
  EXPECT_EQ(admin({"store", "raw", "show", "j1"}).out, R"({"request":{},"status":"COMPLETE","id":"j1"})");
  EXPECT_EQ(admin({"job", "show", "j1"}).out, "{\"request\":{},\"status\":\"COMPLETE\",\"id\":\"j1\"}\n");
  // The microseconds are 6, so the expected output also checks that the fraction keeps its leading
  // zeros.
  const omblen::DateTime created = omblen::parse_canonical("2030-01-02T03:04:05.000006Z");
  // Storing data under a key leaves the key pending. Only bind_key() below turns it to bound, and
  // the command is asked for the state after each step.
  store->set_raw_data_for_key({"key one", "j2", "d", created}, "{}", created, created);
  EXPECT_EQ(admin({"store", "key", "show", "key one"}).out,
            R"({"key":"key one","job_id":"j2","created":"2030-01-02T03:04:05.000006Z","state":"pending"})"
            "\n");
  store->bind_key({"key one", "j2", "d", created});
  EXPECT_EQ(admin({"store", "key", "show", "key one"}).out,
            R"({"key":"key one","job_id":"j2","created":"2030-01-02T03:04:05.000006Z","state":"bound"})"
            "\n");
  EXPECT_EQ(admin({"store", "key", "remove", "key one"}).exit_code, 0);
  // Asks the library rather than the command, so the removal is confirmed from the other side.
  EXPECT_FALSE(store->get_key_binding("key one"));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case must exit with 1 and match standard error in full, so a change to the wording or to
  // the list of sort fields has to be repeated here.
  const std::vector<Case> failures = {
      {{"store", "workflow", "show", "nope"}, "tarvo-admin: ValueError: No such workflow: nope\n"},
      {{"store", "workflow", "list", "--sort", "metadata"},
       "tarvo-admin: NotImplementedError: Sorting by metadata not allowed. Valid sort fields: guid, meta, "
       "unmanaged_inputs, "
       "version, created, modified, status\n"},
      {{"store", "jobspec", "ids", "nope"}, "tarvo-admin: ValueError: No workflow found for nope\n"},
      {{"store", "raw", "show", "nope"}, "tarvo-admin: ValueError: Raw item not found for guid nope\n"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.args[1]);
    CommandResult r = admin(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(AdminDbStoreTest, AStoreThatCannotConnectNeverShowsItsPassword) {
  // Names an address on this machine where no server is expected to listen, so the connection
  // fails without a real database. The password is made up for this test and appears in the
  // configuration only to be searched for in the output.
  tarvo_test::write_file(
      dir / "down.ini",
      "[config-default]\nmorva.tarvo.executor.store.type = PostgresStore\n"
      "morva.tarvo.executor.store.server = 127.0.0.1\nmorva.tarvo.executor.store.port = 1\n"
      "morva.tarvo.executor.store.username = u\n"
      "morva.tarvo.executor.store.password = s3cr3t-pw\n");
  // Covers a store, a db and a job command, each with -v, so that the more detailed output is
  // searched too.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-v", "store", "workflow", "show", "x"}, {"-v", "db", "init"}, {"-v", "job", "show", "j1"}}) {
    SCOPED_TRACE(args[1]);
    CommandResult r = admin(args, "down.ini");
    EXPECT_EQ(r.exit_code, 1);
    // Without a message on standard error the searches below would pass without having checked
    // anything.
    EXPECT_FALSE(r.err.empty());
    // Searches for the first part of the password only, which also finds a copy that was cut
    // short.
    EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos) << r.out;
  }
}

}  // namespace
