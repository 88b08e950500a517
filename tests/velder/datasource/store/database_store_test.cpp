// The database store without a database: its URL check, type words and text
// form, the checks that run before the database is reached, what an
// unreachable server gives, the Jobspec row's set_status, and the placeholder
// of a build without the relational toolkit.
#include "velder/datasource/store/database_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "support/test_support.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/store/store_test_data.hpp"
#include "velder/errors.hpp"

namespace velder::datasource::store {
namespace {

using tarvo_test::error_of;
using tarvo_test::store::jobspec_data;
using tarvo_test::store::workflow_data;

using namespace std::chrono_literals;
using omblen::Json;

// Nothing listens here: construction must not connect, and operations that
// reach the database find no server.
constexpr const char* URL = "postgresql://u:s3cr3t-pw@127.0.0.1:1/postgres?options=-c+lock_timeout%3D5s";

class DatabaseStoreArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!relational_layer_available()) GTEST_SKIP() << "built without the relational toolkit";
  }
};

TEST_F(DatabaseStoreArguments, UrlsNeedASchemeAndAHostAndNeverShowThePassword) {
  for (const char* bad :
       {"postgresql:///postgres", "db:5432/x", "postgresql://u:s3cr3t pw@db/x", "", "no url"}) {
    SCOPED_TRACE(bad);
    const std::string msg = error_of<omblen::ValueError>([&] { PostgresStore s("jobs", bad); });
    EXPECT_TRUE(msg.starts_with("Failed to validate: ")) << msg;
    EXPECT_EQ(msg.find("s3cr3t"), std::string::npos) << msg;
  }
}

TEST_F(DatabaseStoreArguments, TypeWordsAndTextFormWithoutTheUrl) {
  DatabaseStore d("jobs", URL);
  PostgresStore p("jobs", URL);
  PostgresStore unnamed(std::nullopt, URL);
  EXPECT_EQ(d.get_type(), "database");
  EXPECT_EQ(p.get_type(), "postgres");
  EXPECT_EQ(d.str(), "Store(database)/jobs");
  EXPECT_EQ(p.str(), "Store(postgres)/jobs");
  EXPECT_EQ(unnamed.str(), "Store(postgres)/None");
  EXPECT_TRUE(p.valid_sorts().empty());
  EXPECT_EQ(p.db_url(), URL);
  EXPECT_EQ(&is_store(p), &p);
  EXPECT_NO_THROW(p.validate_sort("workflows", {"created", "-status", "anything"}));
}

// Each of these fails on its arguments alone; a store on a URL where no server
// listens proves that the database was never asked.
TEST_F(DatabaseStoreArguments, ChecksRunBeforeTheDatabaseIsReached) {
  PostgresStore s("jobs", URL);
  const std::string columns = "guid, meta, unmanaged_inputs, version, created, modified, status";
  EXPECT_EQ(error_of<omblen::NotImplementedError>([&] { s.get_workflows({.sort = {"metadata"}}); }),
            "Sorting by metadata not allowed. Valid sort fields: " + columns);
  EXPECT_EQ(error_of<omblen::ValueError>([&] {
              s.get_workflows({.filters = {{"modified_start", "2024"}}});
            }),
            "time data '2024' does not match format '%Y-%m-%dT%H:%M:%S'");
  Json partial{{"status", "DONE"}};
  EXPECT_TRUE(error_of<omblen::ValueError>([&] {
                s.update_workflow("wf", partial);
              }).starts_with("Failed to validate: Parameter {\"status\":\"DONE\"} failed validation ("));
  Json no_version = jobspec_data();
  no_version["guid"] = "js";
  no_version["workflow_guid"] = nullptr;
  no_version.erase("version");
  const std::string js_msg = error_of<omblen::ValueError>([&] { s.update_jobspec("js", no_version); });
  EXPECT_TRUE(js_msg.starts_with("Failed to validate: ")) << js_msg;
  EXPECT_NE(js_msg.find("'version' is missing"), std::string::npos) << js_msg;

  Json object_command = jobspec_data();
  object_command["command"] = {{"run", "x"}};
  EXPECT_EQ(error_of<UnsupportedData>([&] { s.create_new_jobspec_from_data("wf", object_command); }),
            "Jobspec command must be text in this store: {\"run\":\"x\"}");
  Json bad_workflow = workflow_data();
  bad_workflow["extra"] = 1;
  EXPECT_TRUE(error_of<omblen::ValueError>([&] {
                s.create_new_workflow_from_data(bad_workflow);
              }).starts_with("Invalid workflow data: "));
  EXPECT_TRUE(error_of<omblen::ValueError>([&] {
                s.lease_jobspec("js", std::string("2030-01-01"));
              }).starts_with("Failed to validate: Parameter 2030-01-01 failed validation (Not a datetime"));
}

// Without a server every operation fails with the kind the session rule gives
// it, and no message or cause anywhere shows the password.
TEST_F(DatabaseStoreArguments, AnUnreachableServerIsAStorageFailureWithoutThePassword) {
  PostgresStore s("jobs", URL);
  Json wf = workflow_data();
  wf["guid"] = "wf";
  wf["created"] = wf["modified"] = "2024-01-01T00:00:00.000000Z";
  Json js = jobspec_data();
  js["guid"] = "js";
  js["workflow_guid"] = "wf";
  struct Case {
    const char* label;
    std::function<void()> call;
    std::string expected;  // the message of the outermost error
  };
  const std::string db_error = "Encountered DB error";
  const std::vector<Case> cases = {
      {"get_workflow", [&] { s.get_workflow("wf"); }, db_error},
      {"get_workflows", [&] { s.get_workflows(); }, db_error},
      {"update_workflow", [&] { s.update_workflow("wf", wf); }, db_error},
      {"create_workflow", [&] { s.create_new_workflow_from_data(workflow_data()); }, db_error},
      {"get_jobspec", [&] { s.get_jobspec("js"); }, db_error},
      {"update_jobspec", [&] { s.update_jobspec("js", js); }, db_error},
      {"update_jobspec_status", [&] { s.update_jobspec_status("js", "running", ""); }, db_error},
      {"cancel_workflow", [&] { s.cancel_workflow("wf", ""); }, db_error},
      {"set_raw_data", [&] { s.set_raw_data("x"); }, db_error},
      {"get_raw_data", [&] { s.get_raw_data("x"); }, db_error},
      {"destroy", [&] { s.destroy(); }, db_error},
      {"get_jobspec_ids", [&] { s.get_jobspec_ids_for_workflow("wf"); },
       "Failed to get jobspecs for Store(postgres)/jobs (Encountered DB error)"},
      {"lease", [&] { s.lease_jobspec("js", omblen::utcnow()); },
       "Failed to acquire lease for jobspec js: already in lease process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
      const std::string trace = omblen::exception_trace(std::current_exception());
      EXPECT_NE(trace.find("127.0.0.1"), std::string::npos) << "the cause is not attached: " << trace;
      EXPECT_EQ(trace.find("s3cr3t"), std::string::npos) << trace;
    }
  }
  EXPECT_THROW(s.get_workflow("wf"), StorageFailure);
  EXPECT_THROW(s.get_jobspec_ids_for_workflow("wf"), omblen::IOError);
}

TEST(JobspecSetStatus, AppendsToNewArraysAndSetsTheReason) {
  const auto columns =
      std::make_shared<std::vector<std::string>>(std::vector<std::string>{"status", "status_change_times"});
  const Row row(columns, {SqlValue(R"(["queued"])"), SqlValue(R"(["2024-01-01T00:00:00.000000Z"])")});
  const omblen::DateTime at = omblen::parse_canonical("2024-02-03T04:05:06.070809Z");
  const ColumnValues values = jobspec_set_status(row, "running", "picked up", at);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].first, "status");
  EXPECT_EQ(Json::parse(*values[0].second), Json::array({"queued", "running"}));
  EXPECT_EQ(values[1].first, "status_change_times");
  EXPECT_EQ(Json::parse(*values[1].second),
            Json::array({"2024-01-01T00:00:00.000000Z", "2024-02-03T04:05:06.070809Z"}));
  EXPECT_EQ(values[2], (std::pair<std::string, SqlValue>{"reason", "picked up"}));

  const Row empty(columns, {std::nullopt, std::nullopt});
  const ColumnValues first = jobspec_set_status(empty, "queued", "", at);
  EXPECT_EQ(Json::parse(*first[0].second), Json::array({"queued"}));
  EXPECT_EQ(Json::parse(*first[1].second), Json::array({"2024-02-03T04:05:06.070809Z"}));
}

TEST(StoreTables, BindTheThreeTablesInForeignKeyOrder) {
  const auto tables = store_tables();
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0]->name(), "workflow");
  EXPECT_EQ(tables[1]->name(), "jobspec");
  EXPECT_EQ(tables[2]->name(), "raw");
  const Column* fk = jobspec_table().column("workflow_guid");
  ASSERT_NE(fk, nullptr);
  ASSERT_TRUE(fk->references);
  EXPECT_EQ(fk->references->table, "workflow");
  EXPECT_TRUE(jobspec_table().column("lease_guid")->indexed);
  EXPECT_EQ(workflow_table().column("metadata"), nullptr) << "the record's metadata is the column meta";
  EXPECT_TRUE(workflow_table().column("modified")->on_update_now);
}

TEST(DatabaseStorePlaceholder, WithoutTheToolkitConstructionFails) {
  if (relational_layer_available()) GTEST_SKIP() << "built with the relational toolkit";
  EXPECT_EQ(error_of<omblen::RuntimeError>([] { DatabaseStore("jobs", URL); }), DATABASE_STORAGE_UNAVAILABLE);
  EXPECT_EQ(error_of<omblen::RuntimeError>([] { PostgresStore("jobs", URL); }), DATABASE_STORAGE_UNAVAILABLE);
  EXPECT_EQ(
      std::string(DATABASE_STORAGE_UNAVAILABLE).rfind("Database storage engine was unable to load. ", 0), 0u);
}

}  // namespace
}  // namespace velder::datasource::store
