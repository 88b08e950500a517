// The database queue without a database: its argument checks, type words and
// text form, and the placeholder of a build without the relational toolkit.
#include "velder/datasource/aqueue/database_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "omblen/errors.hpp"
#include "velder/datasource/engine.hpp"

namespace velder::datasource::aqueue {
namespace {

using namespace std::chrono_literals;

// Nothing listens here: construction must not connect.
constexpr const char* URL = "postgresql://u:secret@127.0.0.1:1/postgres?options=-c+lock_timeout%3D5s";

class DatabaseQueueArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!relational_layer_available()) GTEST_SKIP() << "built without the relational toolkit";
  }
};

TEST_F(DatabaseQueueArguments, BaseNamesMustBePlainPostgresNames) {
  for (const char* ok : {"jobs", "_jobs1", "job_queue", "_q1"}) {
    PostgresQueue q(ok, 2s, URL);
    EXPECT_EQ(q.table_name(), std::string(ok) + "_queue");
  }
  // Names that would change the SQL if they were spliced into it.
  for (const char* bad : {"Jobs", "jobs-1", "1q", "", "jobs\n", "a b", "jobs\"; DROP TABLE x; --",
                          "x_queue WHERE true; --", "j\u00f6bs"}) {
    SCOPED_TRACE(bad);
    try {
      PostgresQueue q(bad, 2s, URL);
      ADD_FAILURE() << "accepted";
    } catch (const omblen::ValueError& e) {
      const std::string detail =
          std::string("Parameter ") + bad +
          " failed validation (Not a valid Postgres name (^[a-z_][a-z0-9_]*$): " + bad + ")";
      EXPECT_EQ(std::string(e.what()), "Failed to validate: " + detail + ", " + detail);
    }
  }
}

TEST_F(DatabaseQueueArguments, UrlsNeedASchemeAndAHostAndNeverShowThePassword) {
  for (const char* bad : {"postgresql:///postgres", "db:5432/x", "postgresql://u:sec ret@db/x", ""}) {
    SCOPED_TRACE(bad);
    try {
      DatabaseQueue q("jobs", 2s, bad);
      ADD_FAILURE() << "accepted";
    } catch (const omblen::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to validate: ", 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find("sec ret"), std::string::npos) << e.what();
    }
  }
}

TEST_F(DatabaseQueueArguments, TypeWordsAndTextForm) {
  DatabaseQueue d("jobs", 2s, URL);
  PostgresQueue p("jobs", 2s, URL);
  EXPECT_EQ(d.get_type(), "database");
  EXPECT_EQ(p.get_type(), "postgres");
  EXPECT_EQ(p.str(), "Queue(postgres)/jobs");
  EXPECT_EQ(d.str(), "Queue(database)/jobs");
  EXPECT_EQ(p.visibility_timeout(), 2s);
  EXPECT_EQ(&is_queue(p), &p);
}

TEST_F(DatabaseQueueArguments, NonObjectItemsAreRefusedBeforeTheDatabaseIsReached) {
  PostgresQueue q("jobs", 2s, URL);
  try {
    q.queue_item(omblen::Json::array({1}));
    FAIL() << "accepted";
  } catch (const omblen::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to validate: Parameter [1] failed validation (Not a mapping: [1]), "
              "Parameter [1] failed validation (Not a mapping: [1])");
  }
}

TEST(DatabaseQueuePlaceholder, WithoutTheToolkitConstructionFails) {
  if (relational_layer_available()) GTEST_SKIP() << "built with the relational toolkit";
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0)
        DatabaseQueue("jobs", 2s, URL);
      else
        PostgresQueue("jobs", 2s, URL);
      ADD_FAILURE() << "no error";
    } catch (const omblen::RuntimeError& e) {
      EXPECT_STREQ(e.what(), DATABASE_STORAGE_UNAVAILABLE);
    }
  }
}

}  // namespace
}  // namespace velder::datasource::aqueue
