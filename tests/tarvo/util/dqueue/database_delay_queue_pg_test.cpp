// The database delay queue against a real server: the contract suite, and
// what the table adds (commit rules of ready, row locks across processes,
// peek, failures).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "tarvo/util/dqueue/database_delay_queue.hpp"
#include "tarvo/util/dqueue/delay_queue_contract.hpp"
#include "tarvo/util/dqueue/peekable_priority_queue.hpp"
#include "velder/datasource/database_errors.hpp"
#include "velder/datasource/pg_test_support.hpp"

namespace tarvo::util::dqueue {
namespace {

using tarvo_test::nested_cause;

using namespace std::chrono_literals;
namespace vd = velder::datasource;
using omblen::DateTime;
using tarvo_test::dqueue::DelayQueueBackend;
using tarvo_test::dqueue::DelayQueueContract;
using tarvo_test::dqueue::DelayQueueHarness;
using Ids = std::vector<std::string>;

// One delay queue table per harness, on the test database; the queues read a
// clock that moves only when told.
class DatabaseHarness : public DelayQueueHarness {
 public:
  // Members are initialised in the order of their declaration, so name_ already has its value when
  // tables_ is built from it. Declared below tables_, it would be read before it exists.
  explicit DatabaseHarness(const std::string& url)
      : url_(url), tables_(url, {delay_queue_table(name_ + "_delayqueue")}) {}
  std::unique_ptr<DelayQueue> make() override {
    // Every call gives another queue on the same table and the same clock, so a test can act as
    // several consumers.
    return std::make_unique<PostgresDelayQueue>(name_, url_, clock_.fn());
  }
  void advance(Seconds by) override { clock_.advance(std::chrono::round<std::chrono::microseconds>(by)); }

 private:
  std::string url_;
  std::string name_ = tarvo_test::pg::unique_name("d");
  tarvo_test::pg::TempTables tables_;
  tarvo_test::FakeClock clock_{omblen::utcnow()};
};

// The factory dereferences the URL without a check. The last function gives the reason to skip
// when there is none, so it has to be asked first.
INSTANTIATE_TEST_SUITE_P(Database, DelayQueueContract,
                         ::testing::Values(DelayQueueBackend{
                             "Postgres",
                             [] { return std::make_unique<DatabaseHarness>(*tarvo_test::pg::test_db_url()); },
                             []() -> std::optional<std::string> {
                               if (tarvo_test::pg::test_db_url()) return std::nullopt;
                               return "no test database (TARVO_TEST_DB_URL) configured";
                             }}),
                         tarvo_test::dqueue::backend_name);

class DatabaseDelayQueuePg : public tarvo_test::pg::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip in the base class only returns from that method, not from this one. Without the check
    // the set-up would go on without a database.
    if (IsSkipped()) return;
    tables.emplace(url, std::vector<vd::Table>{delay_queue_table(name + "_delayqueue")});
    q = make(url);
  }
  std::unique_ptr<PostgresDelayQueue> make(const std::string& at) {
    return std::make_unique<PostgresDelayQueue>(name, at, clock.fn());
  }
  // Rows as another connection sees them (committed only).
  std::int64_t committed_rows() {
    // The variant of the URL gets a session of its own. On the queue's own connection the count
    // would already leave out rows whose deletion is still uncommitted.
    vd::Session s = vd::get_session_for_settings(tarvo_test::pg::url_variant(url, "observer"));
    return s.exec("SELECT count(*) AS n FROM " + s.quote_name(name + "_delayqueue"))[0].integer("n");
  }

  std::string name = tarvo_test::pg::unique_name("d");
  tarvo_test::FakeClock clock{omblen::utcnow()};
  // A reference into the clock, so "now += 1s" in a test moves the time for every queue made by
  // make.
  DateTime& now = clock.now;
  // Created in SetUp, because the URL is known only once the base class has run; the table must
  // exist before the queue is used.
  std::optional<tarvo_test::pg::TempTables> tables;
  std::unique_ptr<PostgresDelayQueue> q;
};

TEST_F(DatabaseDelayQueuePg, AnIdThatAlreadyWaitsCannotBeEnqueuedAgain) {
  q->enqueue("j", Seconds(5));
  // Caught by hand rather than with EXPECT_THROW, as both the text and the nested database error
  // are examined.
  try {
    q->enqueue("j", Seconds(0));
    FAIL() << "no error";
  } catch (const omblen::IOError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to queue item for PostgresDelayQueue(" + name +
                                         "_delayqueue) (duplicate key value violates unique constraint \"" +
                                         name + "_delayqueue_pkey\")");
    EXPECT_TRUE(nested_cause<vd::IntegrityError>(e));
  }
  // The refused call asked for a delay of 0; the entry still runs at 5 s, so it was not
  // overwritten.
  EXPECT_EQ(q->peek().runat, now + 5s) << "the first enqueue stands";
}

TEST_F(DatabaseDelayQueuePg, ADeletionIsCommittedOnlyWhenTheConsumerAsksForTheNextId) {
  q->enqueue("a", Seconds(0));
  q->enqueue("b", Seconds(0.5));
  // Both ids are due now: a since 0 s and b since 0.5 s.
  now += 1s;
  ReadySequence seq = q->ready();
  EXPECT_EQ(seq.next(), "a");
  EXPECT_EQ(committed_rows(), 2) << "a is deleted, but not yet committed";
  // Meanwhile another consumer skips the row held and takes the next.
  EXPECT_EQ(tarvo_test::dqueue::drain(make(tarvo_test::pg::url_variant(url, "other"))->ready()), Ids{"b"});
  // Asking again commits the deletion of a. It finds nothing more, because the other consumer has
  // taken b, and so both rows are gone.
  EXPECT_EQ(seq.next(), std::nullopt);
  EXPECT_EQ(committed_rows(), 0);
}

TEST_F(DatabaseDelayQueuePg, AnAbandonedOrFailedIterationRollsItsIdBack) {
  q->enqueue("a", Seconds(0));
  {
    ReadySequence seq = q->ready();
    // The sequence goes out of scope without being asked for another id, so the deletion of a is
    // rolled back and its row stays.
    EXPECT_EQ(seq.next(), "a");
  }
  EXPECT_EQ(committed_rows(), 1);
  EXPECT_THROW(
      {
        for (const std::string& id : q->ready()) throw std::runtime_error("job " + id + " failed");
      },
      std::runtime_error);
  // An exception in the loop body destroys the sequence in the same way, so a job that failed is
  // not lost.
  EXPECT_EQ(committed_rows(), 1);
  // The id is handed out again, and this time the drain runs to the end, which commits the
  // deletion.
  EXPECT_EQ(tarvo_test::dqueue::drain(q->ready()), Ids{"a"});
  EXPECT_TRUE(q->is_empty());
}

TEST_F(DatabaseDelayQueuePg, PeekShowsTheEarliestEntryDueOrNotAndRemovesNothing) {
  EXPECT_THROW(q->peek(), EmptyQueueError);
  q->enqueue("later", Seconds(10));
  const DateTime at = now;
  now += 1s;
  // Enqueued second but due first: 1 s + 2.5 s = 3.5 s after the start, against 10 s for the other
  // entry.
  q->enqueue("sooner", Seconds(2.5));
  const DelayEntry e = q->peek();
  EXPECT_EQ(e.guid, "sooner");
  EXPECT_EQ(e.runat, now + 2500ms);
  EXPECT_EQ(e.created, now);
  EXPECT_EQ(e.modified, now);
  EXPECT_EQ(q->peek().guid, "sooner");
  EXPECT_EQ(committed_rows(), 2);
  EXPECT_EQ(tarvo_test::dqueue::drain(q->ready()), Ids{}) << "nothing is due yet";
  // The creation time comes from the queue's clock at the moment of the enqueue, one second after
  // the first entry's.
  EXPECT_LT(at, e.created);
}

TEST_F(DatabaseDelayQueuePg, EmptinessAndClearing) {
  EXPECT_TRUE(q->is_empty());
  q->enqueue("a", Seconds(100));
  // An entry due only in 100 s counts: emptiness is about rows that wait, not about rows that are
  // due.
  EXPECT_FALSE(q->is_empty());
  q->enqueue("b", Seconds(0));
  // A negative delay is accepted and puts the due time in the past.
  q->enqueue("c", Seconds(-5));
  EXPECT_FALSE(q->is_empty());
  EXPECT_TRUE(q->clear_queue());
  EXPECT_TRUE(q->is_empty());
  // Seen from another connection, so the clearing has been committed.
  EXPECT_EQ(committed_rows(), 0);
}

TEST_F(DatabaseDelayQueuePg, IdsAreValuesNeverSql) {
  // A statement in quotes, a double quote, a LIKE wildcard and characters outside ASCII: each must
  // come back unchanged.
  const Ids ids{"'; DROP TABLE " + name + "_delayqueue; --", "a\"b", "%", "\u00e9\u4e2d"};
  for (const auto& id : ids) q->enqueue(id, Seconds(0));
  Ids out = tarvo_test::dqueue::drain(q->ready());
  // All ids are due at the same moment, so their order is not part of the check and both lists are
  // sorted.
  std::sort(out.begin(), out.end());
  Ids expected = ids;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(out, expected);
}

TEST_F(DatabaseDelayQueuePg, WhatTheTableCannotHoldIsAnIOError) {
  struct Case {
    std::string id;
    double delay;
    std::string cause;
  };
  // The first id is one character over the column's 64. The second is built with an explicit
  // length of 3, since a plain literal would end at the zero byte.
  const Case cases[] = {
      {std::string(65, 'j'), 0, "value too long for type character varying(64)"},
      {std::string("a\0b", 3), 0, "invalid byte sequence for encoding \"UTF8\": 0x00"},
      {"nan", std::nan(""), "Not a usable delay: nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    try {
      // All cases use the same queue, so a refused entry must not leave its session in a failed
      // transaction that would change the error of the next case.
      q->enqueue(c.id, Seconds(c.delay));
      ADD_FAILURE() << "no error";
    } catch (const omblen::IOError& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to queue item for " + q->str() + " (" + c.cause + ")");
    }
  }
  EXPECT_TRUE(q->is_empty());
}

TEST_F(DatabaseDelayQueuePg, AMissingTableFailsEveryOperation) {
  // No table is created for this name, so each operation fails on the server with the same cause
  // and only the text in front of it differs.
  PostgresDelayQueue missing(tarvo_test::pg::unique_name("never"), url);
  const std::string cause = "relation \"" + missing.table_name() + "\" does not exist";
  const auto io_message = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const omblen::IOError& e) {
      return e.what();
    }
    return "no IOError";
  };
  EXPECT_EQ(io_message([&] { missing.enqueue("j", Seconds(1)); }),
            "Failed to queue item for " + missing.str() + " (" + cause + ")");
  // The drain is inside the function, so the error is caught whether it comes from ready itself or
  // from the first id asked for.
  EXPECT_EQ(io_message([&] { tarvo_test::dqueue::drain(missing.ready()); }),
            "Failed to acquire item for " + missing.str() + " (" + cause + ")");
  EXPECT_EQ(io_message([&] { missing.peek(); }),
            "Failed to acquire item for " + missing.str() + " (" + cause + ")");
  EXPECT_EQ(io_message([&] { missing.is_empty(); }),
            "Failed to acquire item for " + missing.str() + " (" + cause + ")");
  // Unlike the other operations, clearing does not wrap the error in an IOError.
  EXPECT_THROW(missing.clear_queue(), vd::ProgrammingError) << "the database's own error";
}

// Two processes work through the same due ids at the same time; each id goes
// to exactly one of them.
TEST_F(DatabaseDelayQueuePg, TwoConsumerProcessesNeverReceiveTheSameId) {
  std::set<std::string> all;
  for (int i = 0; i < 30; ++i) {
    all.insert("job" + std::to_string(i));
    // The consumers are built without the test's clock. That clock starts at the current time, so
    // a delay of -1 s makes the entries due for them as well.
    q->enqueue("job" + std::to_string(i), Seconds(-1));
  }
  tarvo_test::TempDir dir;
  // The pipe is the starting gate: both children connect first and then block in read until the
  // parent writes, so that they work through the table side by side.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::unique_ptr<tarvo_test::pg::Child>> children;
  for (int c = 0; c < 2; ++c)
    children.push_back(std::make_unique<tarvo_test::pg::Child>([&, c] {
      PostgresDelayQueue mine(name, tarvo_test::pg::url_variant(url, "consumer" + std::to_string(c)));
      mine.is_empty();  // connected before the start
      char byte;
      // A failed read ends the child with 3, which the parent's check of the exit status reports.
      if (::read(go[0], &byte, 1) != 1) return 3;
      std::string got;
      for (const std::string& id : mine.ready()) {
        got += id + "\n";
        ::usleep(2000);  // working on it, the row held
      }
      // Written only after the loop has ended, when the deletion of the last id has been committed
      // too.
      tarvo_test::write_file(dir / std::to_string(c), got);
      return 0;
    }));
  // One byte for each child, as each reads exactly one.
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);
  ::close(go[0]);
  ::close(go[1]);

  // A multiset keeps duplicates. Compared as a set, the ids show that none is missing; the size
  // then shows that none came twice, so 31 received ids would fail against 30.
  std::multiset<std::string> received;
  for (int c = 0; c < 2; ++c) {
    std::string text = tarvo_test::read_file(dir / std::to_string(c));
    // Each id ends with a line break, so the search finds one every time. In "job3\njob7\n" the
    // first break is at 4 and the next id starts at 5.
    for (std::size_t pos = 0; pos < text.size();) {
      const auto nl = text.find('\n', pos);
      received.insert(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
  }
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()), all);
  EXPECT_EQ(received.size(), all.size()) << "an id was handed out twice";
  EXPECT_TRUE(q->is_empty());
}

}  // namespace
}  // namespace tarvo::util::dqueue
