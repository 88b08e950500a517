// The database delay queue without a database: argument checks, names and
// text forms, the table binding, and the placeholder of a build without the
// relational toolkit.
#include "tarvo/util/dqueue/database_delay_queue.hpp"

#include <gtest/gtest.h>

#include "omblen/errors.hpp"
#include "velder/datasource/engine.hpp"

namespace tarvo::util::dqueue {
namespace {

namespace vd = velder::datasource;

constexpr const char* URL = "postgresql://u:secret@127.0.0.1:1/postgres";

TEST(DatabaseDelayQueueArguments, NamesUrlsAndTextForms) {
  if (!vd::relational_layer_available()) GTEST_SKIP() << "built without the relational toolkit";
  DatabaseDelayQueue d("_jobs1", URL);
  PostgresDelayQueue p("jobs", URL);
  EXPECT_EQ(d.table_name(), "_jobs1_delayqueue");
  EXPECT_EQ(d.str(), "DatabaseDelayQueue(_jobs1_delayqueue)");
  EXPECT_EQ(p.str(), "PostgresDelayQueue(jobs_delayqueue)");
  EXPECT_EQ(p.str().find("secret"), std::string::npos);

  for (const char* bad : {"Jobs", "jobs-1", "1q", "", "j\n", "jobs; DROP TABLE x"}) {
    SCOPED_TRACE(bad);
    try {
      PostgresDelayQueue q(bad, URL);
      ADD_FAILURE() << "accepted";
    } catch (const omblen::ValueError& e) {
      const std::string detail =
          std::string("Parameter ") + bad +
          " failed validation (Not a valid Postgres name (^[a-z_][a-z0-9_]*$): " + bad + ")";
      EXPECT_EQ(std::string(e.what()), "Failed to validate: " + detail + ", " + detail);
    }
  }
  for (const char* bad : {"postgresql:///x", "nothing", "postgresql://u:p w@db/x"}) {
    SCOPED_TRACE(bad);
    try {
      PostgresDelayQueue q("jobs", bad);
      ADD_FAILURE() << "accepted";
    } catch (const omblen::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to validate: ", 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find("p w"), std::string::npos) << e.what();
    }
  }
}

TEST(DatabaseDelayQueueArguments, TheTableBinding) {
  const vd::Table t = delay_queue_table("jobs_delayqueue");
  EXPECT_EQ(t.name(), "jobs_delayqueue");
  ASSERT_EQ(t.columns().size(), 4u);
  EXPECT_EQ(t.primary_key().name, "guid");
  EXPECT_EQ(t.primary_key().sql_type, vd::VARCHAR_64);
  for (const char* c : {"runat", "created", "modified"}) {
    ASSERT_NE(t.column(c), nullptr) << c;
    EXPECT_EQ(t.column(c)->sql_type, vd::TIMESTAMP) << c;
    EXPECT_TRUE(t.column(c)->default_now) << c;
  }
  EXPECT_TRUE(t.column("modified")->on_update_now);
  EXPECT_FALSE(t.column("runat")->on_update_now);
}

TEST(DatabaseDelayQueuePlaceholder, WithoutTheToolkitConstructionFails) {
  if (vd::relational_layer_available()) GTEST_SKIP() << "built with the relational toolkit";
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0)
        DatabaseDelayQueue("jobs", URL);
      else
        PostgresDelayQueue("jobs", URL);
      ADD_FAILURE() << "no error";
    } catch (const omblen::RuntimeError& e) {
      EXPECT_STREQ(e.what(), DATABASE_DELAY_QUEUE_UNAVAILABLE);
    }
  }
}

}  // namespace
}  // namespace tarvo::util::dqueue
