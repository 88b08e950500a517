// The work queue kept in one PostgreSQL table, {base_name}_queue, so that
// producers and consumers in many processes and on many machines share it.
//
// A row is one item: guid, item (jsonb), status READY or PROCESSING, created,
// modified. It is available when READY, or when PROCESSING and its modified
// time is older than the visibility timeout; otherwise hidden. Single delivery
// comes from row locks that skip rows other transactions hold (SKIP LOCKED).
// All parties need synchronised UTC clocks: modified times are written with
// the writer's clock and compared with the reader's.
//
// The table must exist before the queue is used (create_queue_tables, after
// constructing the queue, which binds it); the constructor does not touch the
// database.
//
// Session rule: each operation runs in its own session on the queue's URL. On
// failure it is rolled back; an operational or programming database error
// (a lost connection, a lock, a missing table) discards the connection and
// becomes velder::QueueFailure with the operation's message and the database
// error nested; every other error passes unchanged. Nothing of a failed
// operation is committed.
//
// Thread-safety: any number of threads and processes may share a queue; an
// instance holds no mutable state besides its clock, which is set before use.
//
// Without the relational toolkit in the build, constructing either class
// throws omblen::RuntimeError DATABASE_STORAGE_UNAVAILABLE.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "omblen/json.hpp"
#include "omblen/time.hpp"
#include "velder/datasource/aqueue/queue.hpp"

namespace velder::datasource {
class Engine;
class Table;
}  // namespace velder::datasource

namespace velder::datasource::aqueue {

class DatabaseQueue : public Queue {
 public:
  // omblen::ValueError from the argument checks when `base_name` is not a
  // PostgreSQL name (is_postgres_name) or `db_url` is not a URL with a scheme
  // and a host (its password masked in the message). Binds the table.
  // `clock` is read for the times written and compared (empty: utcnow).
  DatabaseQueue(std::string base_name, omblen::Duration visibility_timeout, std::string db_url,
                omblen::Clock clock = {});

  std::optional<std::string> queue_type() const override { return "database"; }

  const std::string& table_name() const noexcept { return table_name_; }

  // Available rows. QueueFailure with an empty message.
  long get_count() override;

  // The available row with the oldest modified time, locked with SKIP LOCKED;
  // a READY row becomes PROCESSING, an expired PROCESSING row only gets a new
  // modified time. Nothing when none is available. QueueFailure naming the
  // queue and the database's error when the database fails.
  std::optional<QueueItem> get_next_item() override;

  // Takes, and when nothing is available waits for a notification on the
  // channel named after the table (queue_item and reset_visibility_timeout
  // send one at their commit) or WAIT_RECHECK, whichever comes first, then
  // takes again. The process listens on one connection of the engine's own
  // (Engine::listen); while it cannot, the waits end every WAIT_RECHECK.
  std::optional<QueueItem> wait_next_item(omblen::Duration timeout) override;

  // Every row not locked by another transaction, READY and PROCESSING alike.
  // QueueFailure naming the queue and the database's error.
  std::vector<QueueItem> get_all_items() override;

  // The same rows as JSON objects with "guid", "item", "created" and
  // "modified" (canonical timestamp texts) and "status". Same failure.
  std::vector<omblen::Json> get_all_records();

  // omblen::ValueError naming the guid for a guid without a row (and for
  // database errors that are neither operational nor programming); QueueFailure
  // naming the queue and the error for the others. Waits for a row lock
  // that another transaction holds, as far as the connection's lock_timeout
  // allows.
  void delete_item(const std::string& guid) override;

  // A new READY row, announced on the table's channel at its commit (NOTIFY).
  // omblen::ValueError from the argument check for an item
  // that is not a JSON object; QueueFailure naming the queue and the
  // database's error.
  std::string queue_item(const omblen::Json& item) override;

  // Sets a PROCESSING row READY (its modified time becomes now, so it queues
  // behind the rows already waiting, and waiters are notified as by
  // queue_item); a READY row is left unchanged. Never
  // waits for a lock: QueueFailure naming the guid when another transaction
  // holds the row (or on any operational or programming error), and one naming
  // the guid when there is no row.
  void reset_visibility_timeout(const std::string& guid) override;

  // Moves the modified time of a PROCESSING row whose timeout has not run
  // out to now. Never waits for a lock: QueueFailure naming the guid when
  // another transaction holds the row, when there is no such row, or when it
  // is READY or already available again.
  void extend_visibility_timeout(const std::string& guid) override;

  // Proves that the table exists and the database answers by queueing
  // {"key": "test"} (any failure but running out of memory: QueueFailure naming
  // the queue, with the failure as its cause), then drops the table; errors of
  // the drop pass unchanged.
  void destroy() override;

 private:
  std::string db_url_;
  std::string table_name_;
  std::string channel_;       // of the LISTEN/NOTIFY wake-ups
  Engine* engine_ = nullptr;  // the process's engine of db_url_
  const Table* table_ = nullptr;
  omblen::Clock clock_;
};

class PostgresQueue : public DatabaseQueue {
 public:
  using DatabaseQueue::DatabaseQueue;
  std::optional<std::string> queue_type() const override { return "postgres"; }
};

}  // namespace velder::datasource::aqueue
