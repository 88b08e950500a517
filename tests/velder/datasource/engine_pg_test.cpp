// Engines, sessions, the standard session semantics and table creation against
// a real PostgreSQL server.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "support/test_support.hpp"
#include "velder/datasource/database_errors.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/pg_test_support.hpp"
#include "velder/datasource/semantics.hpp"
#include "velder/datasource/tables.hpp"
#include "velder/errors.hpp"

namespace velder::datasource {
namespace {

using tarvo_test::nested_cause;

using namespace std::chrono_literals;
using tarvo_test::pg::PgTest;
using tarvo_test::pg::scratch_table;
using tarvo_test::pg::TempTables;
using Clock = std::chrono::steady_clock;

std::int64_t count_rows(const std::string& url, const std::string& table) {
  Session s = get_session_for_settings(url);
  return s.exec("SELECT count(*) AS n FROM " + s.quote_name(table))[0].integer("n");
}

class SessionPg : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    tables.emplace(url, std::vector<Table>{scratch_table(name)});
  }
  const Table& table() const { return (*tables)[0]; }

  std::string name = tarvo_test::pg::unique_name();
  std::optional<TempTables> tables;
};

TEST_F(SessionPg, ValuesTravelAsBoundParametersAndComeBackUnchanged) {
  const std::string tricky = "it's'); DROP TABLE " + name + "; -- \"\\ \u00e9\u4e2d";
  const omblen::DateTime at = omblen::make_datetime(2024, 5, 6, 7, 8, 9, 10);
  const omblen::Json item = omblen::Json{{"b", {1, 2.5, nullptr}}, {"a", "x'y"}};
  {
    Session s = get_session_for_settings(url);
    table().insert(s,
                   {{"guid", "g1"},
                    {"data", tricky},
                    {"n", sql_value(-5)},
                    {"item", json_value(item)},
                    {"at", sql_value(at)}},
                   omblen::utcnow());
    table().insert(s, {{"guid", "g2"}}, omblen::utcnow());
    s.commit();
  }
  Session s = get_session_for_settings(url);
  const Result r = s.exec_params("SELECT guid, data, n, item, at FROM " + s.quote_name(name) +
                                     " WHERE guid = $1 OR "
                                     "data = $2 ORDER BY guid",
                                 "g2", tricky);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].text("data"), tricky);
  EXPECT_EQ(r[0].integer("n"), -5);
  EXPECT_EQ(omblen::Json(nlohmann::json(r[0].json("item"))), omblen::Json(nlohmann::json(item)));
  EXPECT_EQ(r[0].timestamp("at"), at);
  EXPECT_TRUE(r[1].is_null("data"));
  EXPECT_TRUE(r[1].is_null("n"));
  EXPECT_EQ(count_rows(url, name), 2);
}

TEST_F(SessionPg, InsertAndUpdateApplyTheDeclaredDefaults) {
  const omblen::DateTime t0 = omblen::make_datetime(2024, 1, 1, 0, 0, 0, 1);
  const omblen::DateTime t1 = omblen::make_datetime(2024, 1, 1, 0, 0, 5, 0);
  Session s = get_session_for_settings(url);
  table().insert(s, {{"guid", "g"}}, t0);
  Result r = s.exec("SELECT at, modified FROM " + s.quote_name(name));
  EXPECT_EQ(r[0].timestamp("at"), t0);
  EXPECT_EQ(r[0].timestamp("modified"), t0);
  EXPECT_EQ(table().update(s, "g", {{"n", "3"}}, t1).affected_rows(), 1u);
  r = s.exec("SELECT at, modified, n FROM " + s.quote_name(name));
  EXPECT_EQ(r[0].timestamp("at"), t0) << "default now applies on insert only";
  EXPECT_EQ(r[0].timestamp("modified"), t1) << "on update now";
  // A value the update gives itself wins over the on-update rule.
  table().update(s, "g", {{"modified", sql_value(t0)}}, t1);
  EXPECT_EQ(s.exec("SELECT modified FROM " + s.quote_name(name))[0].timestamp("modified"), t0);
  EXPECT_EQ(table().update(s, "nobody", {{"n", "1"}}, t1).affected_rows(), 0u);
  EXPECT_THROW(table().insert(s, {{"nope", "x"}}, t0), omblen::LookupError);
}

TEST_F(SessionPg, CloseRollsBackWhatWasNotCommitted) {
  {
    Session s = get_session_for_settings(url);
    table().insert(s, {{"guid", "kept"}}, omblen::utcnow());
    s.commit();
    table().insert(s, {{"guid", "lost"}}, omblen::utcnow());  // a new transaction, never committed
  }
  Session s = get_session_for_settings(url);
  const Result r = s.exec("SELECT guid FROM " + s.quote_name(name));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text("guid"), "kept");
}

// A statement made the last of its transaction: committed with it, or, when
// it fails, nothing of the transaction is, and the session goes on cleanly.
TEST_F(SessionPg, AStatementCommittedInItsOwnRoundTripCommitsOnlyWhenItSucceeds) {
  {
    Session s = get_session_for_settings(url);
    table().insert(s, {{"guid", "taken"}}, omblen::utcnow());
    s.commit();
  }
  struct Case {
    const char* name;
    bool open_first;  // a statement of the transaction ran before
    const char* guid;
    bool commits;
  };
  const Case cases[] = {
      {"alone", false, "a", true},
      {"after another statement", true, "b", true},
      {"alone, failing", false, "taken", false},
      {"after another statement, failing", true, "taken", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = std::string("before-") + c.guid + (c.open_first ? "-open" : "");
    Session s = get_session_for_settings(url);
    if (c.open_first) table().insert(s, {{"guid", before}}, omblen::utcnow());
    s.commit_with_next_statement();
    if (c.commits) {
      EXPECT_EQ(table().insert(s, {{"guid", c.guid}}, omblen::utcnow()).affected_rows(), 1u);
    } else {
      EXPECT_THROW(table().insert(s, {{"guid", c.guid}}, omblen::utcnow()), IntegrityError);
      s.rollback();
    }
    // The next statement runs in a transaction of its own, which close drops.
    EXPECT_EQ(s.exec("SELECT 1 AS one")[0].integer("one"), 1);
    s.close();
    Session other = get_session_for_settings(url);
    const auto present = [&](const std::string& guid) {
      return !other.exec_params("SELECT guid FROM " + other.quote_name(name) + " WHERE guid = $1", guid)
                  .empty();
    };
    if (c.commits) {
      EXPECT_TRUE(present(c.guid));
    }
    EXPECT_EQ(present(before), c.open_first && c.commits);
  }
  EXPECT_EQ(count_rows(url, name), 4);
}

TEST_F(SessionPg, OverlongValuesAreUnsupportedDataAndNothingIsCommitted) {
  struct Case {
    const char* what;
    ColumnValues values;
  };
  const Case cases[] = {
      {"a guid of 65 characters", {{"guid", std::string(65, 'g')}}},
      {"a NUL character", {{"guid", "x"}, {"data", std::string("a\0b", 3)}}},
      {"a time that does not parse", {{"guid", "x"}, {"at", "not a time"}}},
      {"a number out of range", {{"guid", "x"}, {"n", "99999999999"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      standard_session_semantics(url, [&](Session& s) {
        table().insert(s, {{"guid", "first"}}, omblen::utcnow());  // done before the failure
        table().insert(s, c.values, omblen::utcnow());
        s.commit();
      });
      ADD_FAILURE() << "no error";
    } catch (const UnsupportedData& e) {
      const auto cause = nested_cause<DataError>(e);
      ASSERT_TRUE(cause);
      EXPECT_EQ(std::string(e.what()), cause->what());
    }
    EXPECT_EQ(count_rows(url, name), 0);
  }
  try {
    standard_session_semantics(url, [&](Session& s) {
      table().insert(s, {{"guid", std::string(65, 'g')}}, {});
    });
  } catch (const UnsupportedData& e) {
    EXPECT_STREQ(e.what(), "value too long for type character varying(64)");
  }
}

TEST_F(SessionPg, OtherFailuresPassUnchangedAfterRollbackAndReleaseTheirLocks) {
  standard_session_semantics(url, [&](Session& s) {
    table().insert(s, {{"guid", "g"}}, omblen::utcnow());
    s.commit();
  });
  // The operation's own error, after it has written and locked.
  EXPECT_THROW(standard_session_semantics(url,
                                          [&](Session& s) {
                                            table().insert(s, {{"guid", "h"}}, omblen::utcnow());
                                            s.exec_params("SELECT guid FROM " + s.quote_name(name) +
                                                              " WHERE guid = $1 FOR UPDATE",
                                                          "g");
                                            throw omblen::ValueError("No such workflow: g");
                                          }),
               omblen::ValueError);
  EXPECT_EQ(count_rows(url, name), 1);
  // The lock ended with the session: another transaction gets it at once.
  {
    Session other = get_session_for_settings(url);
    EXPECT_EQ(
        other
            .exec_params("SELECT guid FROM " + other.quote_name(name) + " WHERE guid = $1 FOR UPDATE NOWAIT",
                         "g")
            .size(),
        1u);
  }
  // Integrity and programming errors are not storage failures.
  EXPECT_THROW(standard_session_semantics(url,
                                          [&](Session& s) {
                                            table().insert(s, {{"guid", "g"}}, {});
                                          }),
               IntegrityError);
  EXPECT_THROW(
      standard_session_semantics(url, [&](Session& s) { s.exec("SELECT * FROM no_such_table_here"); }),
      ProgrammingError);
  // A value comes back.
  EXPECT_EQ(standard_session_semantics(
                url, [&](Session& s) { return s.exec("SELECT 41 + 1 AS n")[0].integer("n"); }),
            42);
}

TEST_F(PgTest, OneConnectionServesSessionAfterSession) {
  Engine engine(url);
  int first = 0;
  {
    Session s = engine.session();
    first = s.backend_pid();
  }
  EXPECT_EQ(engine.idle_connections(), 1u);
  Session s = engine.session();
  EXPECT_EQ(s.backend_pid(), first);
  EXPECT_EQ(engine.connections_opened(), 1u);
  s.invalidate();
  EXPECT_EQ(engine.idle_connections(), 0u) << "an invalidated connection does not go back";
  s.close();
  EXPECT_EQ(engine.idle_connections(), 0u);
}

TEST_F(PgTest, ADeadIdleConnectionIsReplacedWithoutTheCallerNoticing) {
  Engine engine(url);
  int first = 0;
  {
    Session s = engine.session();
    first = s.backend_pid();
  }
  tarvo_test::pg::terminate_backend(url, first);
  Session s = engine.session();
  EXPECT_EQ(s.exec("SELECT 1 AS one")[0].integer("one"), 1);
  EXPECT_NE(s.backend_pid(), first);
  EXPECT_EQ(engine.connections_opened(), 2u);
}

TEST_F(PgTest, ConnectionsAreRecycledOnceOld) {
  Engine old_soon(url, Engine::Options{.recycle = 0s});
  int first = 0;
  {
    Session s = old_soon.session();
    first = s.backend_pid();
  }
  Session s = old_soon.session();
  EXPECT_NE(s.backend_pid(), first);
  EXPECT_EQ(old_soon.connections_opened(), 2u);
}

TEST_F(PgTest, AConnectionKilledUnderAnOperationIsAStorageFailureAndTheNextGetsAFreshOne) {
  const std::string own = tarvo_test::pg::url_variant(url, "victim");
  std::atomic<int> victim{0};
  auto killer = std::async(std::launch::async, [&] {
    if (!tarvo_test::eventually([&] { return victim.load() != 0; })) return;
    // Killed only once the statement runs.
    Session watcher = get_session_for_settings(tarvo_test::pg::url_variant(url, "watcher"));
    tarvo_test::eventually([&] {
      const Result r = watcher.exec_params(
          "SELECT 1 FROM pg_stat_activity WHERE pid = $1::integer AND state = 'active' AND query LIKE "
          "'%pg_sleep%'",
          victim.load());
      watcher.commit();
      return !r.empty();
    });
    tarvo_test::pg::terminate_backend(url, victim.load());
  });
  const auto start = Clock::now();
  try {
    standard_session_semantics(own, [&](Session& s) {
      victim = s.backend_pid();
      s.exec("SELECT pg_sleep(30)");
    });
    ADD_FAILURE() << "no error";
  } catch (const StorageFailure& e) {
    EXPECT_STREQ(e.what(), "Encountered DB error");
    EXPECT_EQ(dynamic_cast<const UnsupportedData*>(&e), nullptr);
    EXPECT_TRUE(nested_cause<OperationalError>(e));
  }
  killer.get();
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_EQ(get_engine_for_settings(own).idle_connections(), 0u) << "the broken connection was discarded";
  const int next = standard_session_semantics(own, [](Session& s) {
    s.exec("SELECT 1");
    return s.backend_pid();
  });
  EXPECT_NE(next, victim.load());
}

TEST_F(SessionPg, LockTimeoutBoundsALockWaitAndWithoutItTheWaitLastsUntilTheLockIsFree) {
  const std::string bounded = tarvo_test::pg::with_query(url, "options=-c+lock_timeout%3D300ms");
  standard_session_semantics(url, [&](Session& s) {
    table().insert(s, {{"guid", "g"}}, omblen::utcnow());
    s.commit();
  });
  EXPECT_EQ(standard_session_semantics(
                bounded, [](Session& s) { return s.exec("SHOW lock_timeout")[0].text("lock_timeout"); }),
            "300ms");

  auto holder =
      std::make_unique<Session>(get_session_for_settings(tarvo_test::pg::url_variant(url, "holder")));
  holder->exec_params("SELECT guid FROM " + holder->quote_name(name) + " WHERE guid = $1 FOR UPDATE", "g");

  const auto lock_row = [&](Session& s) {
    s.exec_params("SELECT guid FROM " + s.quote_name(name) + " WHERE guid = $1 FOR UPDATE", "g");
  };
  auto start = Clock::now();
  try {
    standard_session_semantics(bounded, lock_row);
    ADD_FAILURE() << "no error";
  } catch (const StorageFailure& e) {
    EXPECT_STREQ(e.what(), "Encountered DB error");
    const auto cause = nested_cause<OperationalError>(e);
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->sqlstate(), "55P03");
  }
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);

  // Without lock_timeout the same wait ends only when the holder lets go.
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(600ms);
    holder->close();
  });
  start = Clock::now();
  EXPECT_NO_THROW(standard_session_semantics(url, lock_row));
  EXPECT_GE(Clock::now() - start, 500ms);
  release.get();
}

TEST_F(PgTest, ManyThreadsShareOneEngine) {
  TempTables tables(url, {scratch_table(tarvo_test::pg::unique_name())});
  const Table& t = tables[0];
  std::vector<std::future<void>> workers;
  for (int w = 0; w < 8; ++w)
    workers.push_back(std::async(std::launch::async, [&, w] {
      for (int i = 0; i < 15; ++i)
        standard_session_semantics(url, [&](Session& s) {
          t.insert(s, {{"guid", std::to_string(w) + "-" + std::to_string(i)}}, omblen::utcnow());
          s.commit();
        });
    }));
  for (auto& f : workers) f.get();
  EXPECT_EQ(count_rows(url, t.name()), 8 * 15);
  EXPECT_LE(get_engine_for_settings(url).idle_connections(), POOL_IDLE_LIMIT);
}

// Every thread holds a session at the same moment, then all give theirs back
// at once, round after round: a pool of as many connections as threads opens
// each connection once and keeps them all, more than POOL_IDLE_LIMIT.
TEST_F(PgTest, ThreadsOverAPoolOfTheirNumberOpenEachConnectionOnce) {
  constexpr std::size_t kThreads = POOL_IDLE_LIMIT + 7;
  constexpr int kRounds = 6;
  Engine engine(url, Engine::Options{.pool_size = kThreads});
  std::barrier all_held(static_cast<std::ptrdiff_t>(kThreads)),
      all_back(static_cast<std::ptrdiff_t>(kThreads));
  std::vector<std::set<int>> pids(kThreads);
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < kThreads; ++w)
    workers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        {
          Session s = engine.session();
          pids[w].insert(s.backend_pid());
          EXPECT_EQ(s.exec("SELECT 1 AS one")[0].integer("one"), 1);
          s.commit();
          all_held.arrive_and_wait();
        }
        all_back.arrive_and_wait();
      }
    });
  for (auto& t : workers) t.join();
  std::set<int> seen;
  for (const auto& p : pids) seen.insert(p.begin(), p.end());
  EXPECT_EQ(engine.connections_opened(), kThreads);
  EXPECT_EQ(seen.size(), kThreads) << "the same server processes serve every round";
  EXPECT_EQ(engine.idle_connections(), kThreads);
}

TEST_F(PgTest, TablesAreCreatedAndDroppedAfterTheCatalogueCheck) {
  // Run alone (as CTest runs every case), this process has bound no queue yet.
  if (!queue_tables().empty()) GTEST_SKIP() << "other cases of this process bound queues";
  EXPECT_EQ(create_queue_tables(url), std::vector<std::string>{});
  EXPECT_EQ(drop_queue_tables(url), std::vector<std::string>{});

  const std::string name = tarvo_test::pg::unique_name("q") + "_queue";
  const Table& q = queue_class(name);
  EXPECT_EQ(create_queue_tables(url), std::vector<std::string>{name});
  standard_session_semantics(url, [&](Session& s) {
    q.insert(s, {{"guid", "g"}, {"item", "{}"}}, omblen::utcnow());
    s.commit();
  });
  EXPECT_EQ(create_queue_tables(url), std::vector<std::string>{}) << "an existing table is left as it is";
  EXPECT_EQ(count_rows(url, name), 1);

  // The columns as bound, no database defaults, no constraint but the key.
  Session s = get_session_for_settings(url);
  const Result cols = s.exec_params(
      "SELECT column_name, data_type, character_maximum_length AS len, is_nullable, column_default "
      "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = $1 "
      "ORDER BY ordinal_position",
      name);
  std::vector<std::string> described;
  for (const Row& r : cols)
    described.push_back(r.text("column_name") + " " + r.text("data_type") + " " + r["len"].value_or("-") +
                        " " + r.text("is_nullable") + " " + r["column_default"].value_or("no default"));
  EXPECT_EQ(described, (std::vector<std::string>{
                           "guid character varying 64 NO no default",
                           "item jsonb - YES no default",
                           "status character varying 64 YES no default",
                           "created timestamp without time zone - YES no default",
                           "modified timestamp without time zone - YES no default",
                       }));
  const Result cons = s.exec_params(
      "SELECT contype FROM pg_catalog.pg_constraint WHERE conrelid = to_regclass(quote_ident($1))", name);
  ASSERT_EQ(cons.size(), 1u);
  EXPECT_EQ(cons[0].text("contype"), "p");
  s.close();

  EXPECT_EQ(drop_queue_tables(url), std::vector<std::string>{name});
  EXPECT_EQ(drop_queue_tables(url), std::vector<std::string>{}) << "a missing table is skipped";
}

TEST_F(PgTest, TableNamesAreQuotedSoNoNameCanInjectSql) {
  const std::string victim = tarvo_test::pg::unique_name("victim");
  TempTables keep(url, {scratch_table(victim)});
  const Table odd = scratch_table("we\"ird; DROP TABLE " + victim + "; --");
  Engine& e = get_engine_for_settings(url);
  EXPECT_EQ(create_tables(e, {&odd}), std::vector<std::string>{odd.name()});
  standard_session_semantics(url, [&](Session& s) {
    odd.insert(s, {{"guid", "g"}}, omblen::utcnow());
    s.commit();
  });
  EXPECT_EQ(count_rows(url, odd.name()), 1);
  EXPECT_EQ(drop_tables(e, {&odd}), std::vector<std::string>{odd.name()});
  EXPECT_EQ(count_rows(url, victim), 0) << "the victim table still exists";
}

TEST_F(PgTest, TheSchemaOptionOfTheUrlDecidesWhereTablesGo) {
  const std::string schema = tarvo_test::pg::unique_name("s");
  standard_session_semantics(url, [&](Session& s) {
    s.exec("CREATE SCHEMA " + s.quote_name(schema));
    s.commit();
  });
  const std::string in_schema = tarvo_test::pg::with_query(url, "options=-c+search_path%3D" + schema);
  const Table t = scratch_table("placed");
  EXPECT_EQ(create_tables(get_engine_for_settings(in_schema), {&t}), std::vector<std::string>{"placed"});
  standard_session_semantics(url, [&](Session& s) {
    EXPECT_TRUE(table_exists(s, schema, "placed"));
    EXPECT_FALSE(table_exists(s, current_schema(s), "placed"));
    s.exec("DROP SCHEMA " + s.quote_name(schema) + " CASCADE");
    s.commit();
  });
}

TEST(EngineWithoutServer, AConnectionThatCannotBeMadeIsAStorageFailureAndShowsNoPassword) {
  if (!relational_layer_available()) GTEST_SKIP() << "built without the relational toolkit";
  omblen::log::LogCapture capture;
  const std::string url = "postgresql://someone:hunter2@127.0.0.1:1/postgres";
  try {
    standard_session_semantics(url, [](Session& s) { s.exec("SELECT 1"); });
    FAIL() << "no error";
  } catch (const StorageFailure& e) {
    const auto cause = nested_cause<OperationalError>(e);
    ASSERT_TRUE(cause);
    EXPECT_EQ(std::string(cause->what()).find("hunter2"), std::string::npos) << cause->what();
    EXPECT_NE(std::string(cause->what()).find("127.0.0.1"), std::string::npos) << cause->what();
  }
  for (const auto& r : capture.records())
    EXPECT_EQ(r.message.find("hunter2"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace velder::datasource
