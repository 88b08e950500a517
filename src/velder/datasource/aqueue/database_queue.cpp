/*
 * Runs a work queue on one PostgreSQL table, with the table row itself holding the state of an
 * item. Each database operation goes through in_session, which opens a session, runs the
 * operation's lambda and turns database errors into the queue's own. Taking an item locks a row,
 * marks it PROCESSING with a fresh modified time and commits; from then on that time, not a lock,
 * hides it. The consumer later deletes the row, extends its time or sets it READY again. Inserts
 * and resets notify the table's channel at their commit, which wakes the loop in wait_next_item.
 */
#include "velder/datasource/aqueue/database_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>

#include "omblen/errors.hpp"
#include "omblen/uuid.hpp"
#include "omblen/validator/validator.hpp"
#include "omblen/validator/validators.hpp"
#include "omblen/validator/value.hpp"
#include "velder/datasource/database_errors.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/tables.hpp"
#include "velder/errors.hpp"

namespace velder::datasource::aqueue {

namespace {

// Decides which database errors cost the connection and become QueueFailure; delete_item asks it
// too, so that its own translation leaves these errors to in_session.
bool breaks_the_queue(const DatabaseError& e) {
  return e.error_class() == DbErrorClass::operational || e.error_class() == DbErrorClass::programming;
}

// The queue's session rule around `op(session)`. `message(error text)` is the
// QueueFailure's message for operational and programming errors.
template <class Op, class Message>
auto in_session(Engine& engine, Message&& message, Op&& op) {
  Session session = engine.session();
  try {
    return op(session);
  } catch (const DatabaseError& e) {
    // The rollback comes before the test, so the transaction is ended for both kinds of error;
    // only the kind that breaks the queue also gives up the connection.
    session.rollback();
    if (!breaks_the_queue(e)) throw;
    session.invalidate();
    std::throw_with_nested(QueueFailure(message(std::string(e.what()))));
  } catch (...) {
    // Errors that op throws itself, such as the QueueFailure for a missing guid, come through
    // here: rolled back, but not wrapped a second time.
    session.rollback();
    throw;
  }
}

// The LISTEN/NOTIFY channel of a table: its name as the server keeps it
// (names are cut to 63 bytes, and a base name is plain ASCII).
std::string channel_of(const std::string& table_name) { return table_name.substr(0, 63); }

}  // namespace

DatabaseQueue::DatabaseQueue(std::string base_name, omblen::Duration visibility_timeout, std::string db_url,
                             omblen::Clock clock)
    : Queue(std::move(base_name), visibility_timeout),
      db_url_(std::move(db_url)),
      clock_(omblen::clock_or_utcnow(std::move(clock))) {
  if (!relational_layer_available()) throw omblen::RuntimeError(DATABASE_STORAGE_UNAVAILABLE);
  // Checked before the name goes into the table and channel names: base name "jobs" gives
  // "jobs_queue" for both.
  omblen::validator::check_argument(omblen::validator::is_postgres_name, omblen::validator::Value(name()));
  engine_ = &get_engine_for_settings(db_url_);  // the URL check; connects only when used
  table_name_ = name() + "_queue";
  channel_ = channel_of(table_name_);
  table_ = &queue_class(table_name_);
}

long DatabaseQueue::get_count() {
  // With a timeout of 5 minutes at 12:00:00 the cutoff is 11:55:00: a PROCESSING row modified at
  // 11:54:59 counts as available, one modified at exactly 11:55:00 does not yet.
  const omblen::DateTime cutoff = clock_() - visibility_timeout();
  return in_session(
      *engine_, [](const std::string&) { return std::string(); },
      [&](Session& s) {
        const std::string t = s.quote_name(table_name_);
        const Result r = s.exec_params(
            "SELECT count(*) AS n FROM " + t + " WHERE status = $1 OR (status = $2 AND modified < $3)", READY,
            PROCESSING, cutoff);
        return static_cast<long>(r[0].integer("n"));
      });
}

std::optional<QueueItem> DatabaseQueue::get_next_item() {
  // One clock reading serves both the cutoff and the new modified time, so the row is judged and
  // stamped by the same instant.
  const omblen::DateTime now = clock_();
  const omblen::DateTime cutoff = now - visibility_timeout();
  return in_session(
      *engine_,
      [this](const std::string& exc) {
        return fmt::format("Failed to acquire item for {} ({})", str(), exc);
      },
      [&](Session& s) -> std::optional<QueueItem> {
        const std::string t = s.quote_name(table_name_);
        // Consumers asking at the same moment get different rows, as each skips those the others
        // have locked. The lock must last until the update commits; released sooner, a second
        // consumer could take the same row.
        const Result r = s.exec_params("SELECT guid, item, status FROM " + t +
                                           " WHERE status = $1 OR (status = $2 AND modified < $3)"
                                           " ORDER BY modified LIMIT 1 FOR UPDATE OF " +
                                           t + " SKIP LOCKED",
                                       READY, PROCESSING, cutoff);
        if (r.empty()) return std::nullopt;
        const Row& row = r[0];
        const std::string guid = row.text("guid");
        s.commit_with_next_statement();  // the update and the COMMIT in one round trip
        if (row["status"] == PROCESSING)
          table_->update(s, guid, {{"modified", format_timestamp(now)}},
                         now);  // its hidden period starts again
        else
          table_->update(s, guid, {{"status", PROCESSING}}, now);
        return QueueItem{guid, row.json("item")};
      });
}

std::optional<QueueItem> DatabaseQueue::wait_next_item(omblen::Duration timeout) {
  using std::chrono::steady_clock;
  // Measured on the steady clock, so that setting the system time neither shortens nor prolongs
  // the wait; clock_ serves only the times in rows.
  const auto deadline = steady_clock::now() + timeout;
  const auto slice = [&] {
    // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as expired; once the
    // deadline has passed the result is zero or less.
    return std::chrono::ceil<std::chrono::milliseconds>(
        std::min<steady_clock::duration>(deadline - steady_clock::now(), WAIT_RECHECK));
  };
  // Listening before the first take: a row committed after the take looked is
  // announced, not missed.
  std::uint64_t seen = engine_->listen(channel_, slice());
  for (;;) {
    // A wake-up is only a hint: another waiter may have taken the row.
    if (auto item = get_next_item()) return item;
    // Tested only after a take, so a timeout of zero still tries once for an item.
    const auto left = slice();
    if (left.count() <= 0) return std::nullopt;
    seen = engine_->wait_notification(channel_, seen, left);
  }
}

std::vector<QueueItem> DatabaseQueue::get_all_items() {
  return in_session(
      *engine_,
      [this](const std::string& exc) {
        return fmt::format("Failed to acquire items for {} ({})", str(), exc);
      },
      [&](Session& s) {
        const std::string t = s.quote_name(table_name_);
        // No condition on status or age and no ORDER BY: hidden rows are included and the order is
        // the server's. While the locks last, a concurrent take skips these rows.
        const Result r = s.exec("SELECT guid, item, status, created, modified FROM " + t + " FOR UPDATE OF " +
                                t + " SKIP LOCKED");
        std::vector<QueueItem> out;
        out.reserve(r.size());
        for (const Row& row : r)
          out.push_back(QueueItem{row.text("guid"), row.json("item"), row["status"], row.timestamp("created"),
                                  row.timestamp("modified")});
        return out;  // the locks end with the session
      });
}

std::vector<omblen::Json> DatabaseQueue::get_all_records() {
  std::vector<omblen::Json> out;
  for (const QueueItem& qi : get_all_items()) out.push_back(to_json(qi));
  return out;
}

void DatabaseQueue::delete_item(const std::string& guid) {
  in_session(
      *engine_,
      [this](const std::string& exc) { return fmt::format("Failed to delete item for {} ({})", str(), exc); },
      [&](Session& s) {
        const auto no_such_item = [&] {
          return omblen::ValueError(fmt::format("No such item to delete: {}", guid));
        };
        try {
          const std::string t = s.quote_name(table_name_);
          // A DELETE that matches no row succeeds silently, so this lookup is what tells an
          // unknown guid apart. It takes no lock; waiting for another transaction's lock happens
          // in the DELETE.
          if (s.exec_params("SELECT guid FROM " + t + " WHERE guid = $1", guid).empty()) throw no_such_item();
          s.commit_with_next_statement();
          s.exec_params("DELETE FROM " + t + " WHERE guid = $1", guid);
        } catch (const DatabaseError& e) {
          // Rethrown as it is, so that in_session discards the connection and makes it a
          // QueueFailure; the remaining database errors become the ValueError below.
          if (breaks_the_queue(e)) throw;
          std::throw_with_nested(no_such_item());
        }
      });
}

std::string DatabaseQueue::queue_item(const omblen::Json& item) {
  if (!item.is_object())
    omblen::validator::check_argument(omblen::validator::is_mapping, omblen::validator::Value(item));
  const omblen::DateTime now = clock_();
  return in_session(
      *engine_,
      [this](const std::string& exc) { return fmt::format("Failed to queue item for {} ({})", str(), exc); },
      [&](Session& s) {
        // Made here rather than by the server, so it can be returned without reading the row back.
        const std::string guid = omblen::uuid1_hex();
        // The insert, its NOTIFY and the COMMIT in one round trip.
        s.commit_with_next_statement(channel_);
        table_->insert(s, {{"guid", guid}, {"item", json_value(item)}}, now);
        return guid;
      });
}

void DatabaseQueue::reset_visibility_timeout(const std::string& guid) {
  const omblen::DateTime now = clock_();
  in_session(
      *engine_,
      [&guid](const std::string&) {
        return fmt::format("Failed to acquire lock for {} during set_queue_item_status", guid);
      },
      [&](Session& s) {
        const std::string t = s.quote_name(table_name_);
        // NOWAIT makes a held lock an immediate database error instead of a wait, and in_session
        // turns that into the message above.
        const Result r = s.exec_params(
            "SELECT guid, status FROM " + t + " WHERE guid = $1 FOR UPDATE OF " + t + " NOWAIT", guid);
        if (r.empty()) throw QueueFailure(fmt::format("No record found for guid {}", guid));
        // Nothing to change: the commit just releases the lock, and the row keeps its modified
        // time and thus its place in the order.
        if (r[0]["status"] == READY) return s.commit();
        table_->update(s, guid, {{"status", READY}}, now);
        s.commit_and_notify(channel_);
      });
}

void DatabaseQueue::extend_visibility_timeout(const std::string& guid) {
  const omblen::DateTime now = clock_();
  const omblen::DateTime cutoff = now - visibility_timeout();
  in_session(
      *engine_,
      [&guid](const std::string& exc) {
        return fmt::format("Failed to extend visibility for {} ({})", guid, exc);
      },
      [&](Session& s) {
        // With a timeout of 60 s, a row taken at 12:00:00 and extended at 12:00:50 stays hidden
        // until 12:01:50. Without that call, an attempt at 12:01:01 finds no row, as the cutoff is
        // then 12:00:01.
        const std::string t = s.quote_name(table_name_);
        // The same test as the take's: a row older than the cutoff is
        // available again and no longer the caller's.
        const Result r =
            s.exec_params("SELECT guid FROM " + t + " WHERE guid = $1 AND status = $2 AND modified >= $3" +
                              " FOR UPDATE OF " + t + " NOWAIT",
                          guid, PROCESSING, cutoff);
        if (r.empty())
          throw QueueFailure(fmt::format("Failed to extend visibility for {} (not being processed)", guid));
        table_->update(s, guid, {{"modified", format_timestamp(now)}}, now);
        // Commits without a notification, since the row stays hidden and waiters have nothing new
        // to take.
        s.commit();
      });
}

void DatabaseQueue::destroy() {
  try {
    // The test row is really committed and announced; it goes when the table is dropped.
    queue_item(omblen::Json{{"key", "test"}});
  } catch (const std::bad_alloc&) {
    // Must stand before the std::exception handler, which would otherwise catch bad_alloc as well.
    throw;  // out of memory is not a failure of the backend
  } catch (const std::exception& e) {
    std::throw_with_nested(QueueFailure(fmt::format("Failed to drop tables for {} ({})", str(), e.what())));
  }
  drop_tables(*engine_, {table_});
}

}  // namespace velder::datasource::aqueue
