// The queue table's index for the take, made with new tables and added to
// tables made before it existed, and used by the take's plan.
#include <gtest/gtest.h>

#include <string>

#include "velder/datasource/engine.hpp"
#include "velder/datasource/pg_test_support.hpp"
#include "velder/datasource/tables.hpp"

namespace velder::datasource {
namespace {

using tarvo_test::pg::PgTest;

// Checks that PostgreSQL's planner uses the index on modified for the queue's take, including on a
// table that lacked it. The fixture gives the test a table name of its own, and its helpers each
// open a new session, so exec commits for later helpers to see its changes. The test compares the
// plan without the index to the plan after a second create_tables call.
class QueueIndexPg : public PgTest {
 protected:
  void TearDown() override {
    // TearDown runs even when SetUp skipped, and then url was not set and no table was made.
    if (!IsSkipped()) drop_tables(engine(), {&queue_class(name)});
  }
  Engine& engine() { return get_engine_for_settings(url); }
  Result exec(const std::string& sql) {
    Session s = engine().session();
    Result r = s.exec(sql);
    s.commit();
    return r;
  }
  bool has_index() {
    Session s = engine().session();
    return !s.exec_params("SELECT 1 FROM pg_catalog.pg_indexes WHERE tablename = $1 AND indexname = $2", name,
                          "ix_" + name + "_modified")
                .empty();
  }
  // The plan of the take (the queue's statement) with 10,000 rows waiting.
  std::string take_plan() {
    Session s = engine().session();
    const std::string t = s.quote_name(name);
    std::string plan;
    // Plain EXPLAIN plans the statement without running it, so no row is locked and no commit is
    // needed.
    for (const Row& row : s.exec_params("EXPLAIN SELECT guid, item, status FROM " + t +
                                            " WHERE status = $1 OR (status = $2 AND modified < $3)"
                                            " ORDER BY modified LIMIT 1 FOR UPDATE OF " +
                                            t + " SKIP LOCKED",
                                        "READY", "PROCESSING", "2020-01-01 00:00:00"))
      plan += *row[0] + "\n";
    return plan;
  }

  // 2 + 32 + 6 = 40 characters; the index name adds 12, and 52 stays under PostgreSQL's 63-byte
  // limit, beyond which names are cut and has_index would miss it.
  std::string name = tarvo_test::pg::unique_name("q") + "_queue";
};

TEST_F(QueueIndexPg, TheTakeUsesTheIndexAlsoOnATableMadeWithoutIt) {
  create_tables(engine(), {&queue_class(name)});
  ASSERT_TRUE(has_index()) << "a new queue table comes with the index";
  // A table as an older version made it.
  exec("DROP INDEX " + std::string("\"ix_") + name + "_modified\"");
  exec("INSERT INTO \"" + name +
       "\" (guid, item, status, created, modified) SELECT md5(i::text), '{}', 'READY', "
       "timestamp '2021-01-01' + i * interval '1 s', timestamp '2021-01-01' + i * interval '1 s' "
       "FROM generate_series(1, 10000) AS i");
  // Fresh statistics tell the planner about the 10,000 rows, instead of leaving the plan to
  // autovacuum's timing.
  exec("ANALYZE \"" + name + "\"");
  const std::string before = take_plan();
  EXPECT_EQ(before.find("Index Scan"), std::string::npos) << before;

  EXPECT_TRUE(create_tables(engine(), {&queue_class(name)}).empty()) << "the table exists";
  ASSERT_TRUE(has_index()) << "the migration step adds the index";
  exec("ANALYZE \"" + name + "\"");
  const std::string after = take_plan();
  EXPECT_NE(after.find("Index Scan using ix_" + name + "_modified"), std::string::npos) << after;
  // Without a sort, rows arrive in modified order and LIMIT 1 can stop early.
  EXPECT_EQ(after.find("Sort"), std::string::npos) << after;
}

}  // namespace
}  // namespace velder::datasource
