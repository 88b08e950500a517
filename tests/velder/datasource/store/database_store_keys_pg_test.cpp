// Idempotency key bindings of the database store against a real server: the
// key is written pending in the raw row's transaction and bound afterwards,
// a live binding made first wins (also one of another connection at the same
// moment), an expired one or an abandoned pending one is replaced, and
// removal and the expiry listing see the created times.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/pg_test_support.hpp"
#include "velder/datasource/session.hpp"
#include "velder/datasource/store/database_store.hpp"
#include "velder/datasource/tables.hpp"
#include "velder/errors.hpp"

namespace velder::datasource::store {
namespace {

using namespace std::chrono_literals;

class DatabaseStoreKeysPg : public tarvo_test::pg::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    exec_admin("CREATE SCHEMA \"" + schema + "\"");
    db = tarvo_test::pg::with_query(url, "options=-c+search_path%3D" + schema);
    create_store_tables(db);
    create_tables(get_engine_for_settings(db), {&idempotency_key_table()});
    store = std::make_unique<PostgresStore>("jobs", db, clock.fn());
  }
  void TearDown() override {
    if (!IsSkipped()) exec_admin("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE");
  }
  void exec_admin(const std::string& sql) {
    Session s = get_session_for_settings(url);
    s.exec(sql);
    s.commit();
  }
  std::size_t raw_rows() {
    Session s = get_session_for_settings(db);
    return static_cast<std::size_t>(s.exec("SELECT count(*) AS n FROM raw")[0].integer("n"));
  }
  KeyBinding binding(const std::string& key, const std::string& guid, const std::string& digest = "d") {
    return {key, guid, digest, clock.now};
  }

  std::string schema = tarvo_test::pg::unique_name("s");
  std::string db;
  tarvo_test::FakeClock clock;
  std::unique_ptr<PostgresStore> store;
};

TEST_F(DatabaseStoreKeysPg, TheKeyIsWrittenPendingWithTheRowAndALiveBindingWins) {
  EXPECT_FALSE(store->get_key_binding("k"));
  KeyBinding first = binding("k", "job-1");
  EXPECT_FALSE(store->set_raw_data_for_key(first, "one", clock.now - 1h, clock.now - 1h));
  EXPECT_EQ(store->get_raw_data("job-1"), "one");
  first.pending = true;
  EXPECT_EQ(store->get_key_binding("k"), first);
  store->bind_key(first);
  first.pending = false;
  EXPECT_EQ(store->get_key_binding("k"), first);

  clock.advance(10s);
  const auto taken =
      store->set_raw_data_for_key(binding("k", "job-2", "other"), "two", clock.now - 1h, clock.now);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, first) << "a bound key is never taken over as abandoned";
  EXPECT_EQ(raw_rows(), 1u) << "nothing written for a key that is taken";
  EXPECT_EQ(tarvo_test::error_of<omblen::ValueError>([&] { store->get_raw_data("job-2"); }),
            "Raw item not found for guid job-2");

  // Once expired, the key is written again, with its new row.
  KeyBinding later = binding("k", "job-3");
  EXPECT_FALSE(store->set_raw_data_for_key(later, "three", first.created + 1us, clock.now - 1h));
  later.pending = true;
  EXPECT_EQ(store->get_key_binding("k"), later);
  EXPECT_EQ(store->get_raw_data("job-3"), "three");
}

TEST_F(DatabaseStoreKeysPg, BindingMarksOnlyThePendingRowOfItsOwnJob) {
  const KeyBinding mine = binding("k", "job-1");
  store->set_raw_data_for_key(mine, "one", clock.now - 1h, clock.now - 1h);
  EXPECT_EQ(tarvo_test::error_of<velder::StorageFailure>([&] { store->bind_key(binding("k", "job-2")); }),
            "Idempotency key k no longer names job job-2 pending");
  EXPECT_TRUE(store->get_key_binding("k")->pending);
  store->bind_key(mine);
  EXPECT_FALSE(store->get_key_binding("k")->pending);
  EXPECT_THROW(store->bind_key(mine), velder::StorageFailure) << "bound twice";
  EXPECT_THROW(store->bind_key(binding("gone", "job-1")), velder::StorageFailure);
}

TEST_F(DatabaseStoreKeysPg, APendingRowIsTakenOverOnlyOnceAbandoned) {
  const KeyBinding old = binding("k", "job-1");
  store->set_raw_data_for_key(old, "one", clock.now - 1h, clock.now - 1h);
  clock.advance(30s);
  // Younger than the abandon bound: still the first request's.
  auto young = store->set_raw_data_for_key(binding("k", "job-2"), "two", clock.now - 1h, old.created);
  ASSERT_TRUE(young);
  EXPECT_EQ(young->guid, "job-1");
  EXPECT_TRUE(young->pending);

  KeyBinding over = binding("k", "job-3");
  EXPECT_FALSE(store->set_raw_data_for_key(over, "three", clock.now - 1h, old.created + 1us));
  over.pending = true;
  EXPECT_EQ(store->get_key_binding("k"), over);
  EXPECT_EQ(store->get_raw_data("job-1"), "one") << "the abandoned job's record stays";
  EXPECT_THROW(store->bind_key(old), velder::StorageFailure) << "the first request, back late, binds nothing";
  store->bind_key(over);
  EXPECT_FALSE(store->get_key_binding("k")->pending);
}

TEST_F(DatabaseStoreKeysPg, OfConnectionsTakingOverOneAbandonedRowAtOnceOneDoes) {
  store->set_raw_data_for_key(binding("shared", "job-old"), "x", clock.now - 1h, clock.now - 1h);
  clock.advance(1min);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> taken{0};
  tarvo_test::TestThreads threads;
  for (int t = 0; t < kThreads; ++t)
    threads.start([&, t] {
      PostgresStore own("jobs", db, clock.fn());
      start.arrive_and_wait();
      if (!own.set_raw_data_for_key(binding("shared", "job-" + std::to_string(t)), "y", clock.now - 1h,
                                    clock.now - 30s))
        ++taken;
    });
  ASSERT_EQ(threads.join(), 0);
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(raw_rows(), 2u);
  EXPECT_NE(store->get_key_binding("shared")->guid, "job-old");
}

TEST_F(DatabaseStoreKeysPg, OfTwoConnectionsBindingOneKeyAtOnceOneWins) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> bound{0};
  tarvo_test::TestThreads threads;
  for (int t = 0; t < kThreads; ++t)
    threads.start([&, t] {
      PostgresStore own("jobs", db, clock.fn());
      start.arrive_and_wait();
      if (!own.set_raw_data_for_key(binding("shared", "job-" + std::to_string(t)), "x", clock.now - 1h,
                                    clock.now - 1h))
        ++bound;
    });
  ASSERT_EQ(threads.join(), 0);
  EXPECT_EQ(bound.load(), 1);
  EXPECT_EQ(raw_rows(), 1u);
  EXPECT_EQ(store->get_raw_data(store->get_key_binding("shared")->guid), "x");
}

TEST_F(DatabaseStoreKeysPg, RemovalAndTheExpiryListingGoByTheCreatedTime) {
  store->set_raw_data_for_key(binding("old", "j1"), "x", clock.now - 1h, clock.now - 1h);
  clock.advance(1min);
  const omblen::DateTime cutoff = clock.now;
  store->set_raw_data_for_key(binding("new", "j2"), "x", clock.now - 1h, clock.now - 1h);

  const auto expired = store->key_bindings_created_before(cutoff);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].key, "old");
  EXPECT_FALSE(store->remove_key_binding("new", cutoff));
  EXPECT_TRUE(store->remove_key_binding("old", cutoff));
  EXPECT_FALSE(store->get_key_binding("old"));
  EXPECT_TRUE(store->remove_key_binding("new"));
  EXPECT_FALSE(store->remove_key_binding("new"));
  EXPECT_EQ(raw_rows(), 2u) << "the rows stay";
}

}  // namespace
}  // namespace velder::datasource::store
