// The delay queue kept in one PostgreSQL table, {base_name}_delayqueue: job ids
// wait in it until their run-at time, and `ready` hands each due id to exactly
// one consumer. The table is the queue; the object keeps nothing else, so the
// queue survives restarts and can be shared by many threads and processes.
//
// Table (delay_queue_table): guid varchar(64) primary key (the job id), runat
// timestamp (UTC) default now, created timestamp default now, modified
// timestamp default now and on update now. It must exist before the queue is
// used (`tarvo-admin db init` creates it); no operation here creates or drops
// it. One job id can wait only once at a time.
//
// Run-at times are written with the enqueuer's clock and compared with the
// consumer's: all parties need synchronised UTC clocks.
//
// Errors: each operation runs in its own session on the URL and rolls back on
// any failure. enqueue, ready, peek and is_empty report failures as
// omblen::IOError "Failed to queue item for %s (%s)" / "Failed to acquire item
// for %s (%s)" (the queue's text form, the error's text; the error nested);
// clear_queue lets the database's error pass.
//
// Thread-safety: an instance may be used by several threads at once; a
// ReadySequence belongs to the thread that made it.
//
// Without the relational toolkit in the build, constructing either class
// throws omblen::RuntimeError DATABASE_DELAY_QUEUE_UNAVAILABLE.
#pragma once

#include <functional>
#include <string>

#include "omblen/time.hpp"
#include "tarvo/util/dqueue/delay_queue.hpp"
#include "velder/datasource/tables.hpp"

namespace tarvo::util::dqueue {

inline constexpr const char* DATABASE_DELAY_QUEUE_UNAVAILABLE =
    "Database queue engine was unable to load. Please install the SQL toolkit (libpqxx) to use it.";

// The binding of a delay queue table named `table_name`.
velder::datasource::Table delay_queue_table(const std::string& table_name);

// One waiting entry, as peek shows it.
struct DelayEntry {
  std::string guid;  // the job id
  omblen::DateTime runat;
  omblen::DateTime created;
  omblen::DateTime modified;
};

class DatabaseDelayQueue : public DelayQueue {
 public:
  // omblen::ValueError "Failed to validate: %s, %s" when `base_name` is not a
  // PostgreSQL name or `db_url` is not a URL with a scheme and a host (its
  // password masked). Does not touch the database.
  // `clock` is read for run-at times (empty: utcnow).
  DatabaseDelayQueue(const std::string& base_name, const std::string& db_url, omblen::Clock clock = {});

  // Inserts (job id, now + delay). A negative delay makes the id due at once.
  // Any failure, an id that already waits included: IOError
  // "Failed to queue item for %s (%s)".
  void enqueue(const std::string& job_id, Seconds delay) override;

  // The due ids, earliest run-at first, each fetched when asked for: the row
  // is locked (rows that other consumers hold are skipped) and deleted in a
  // transaction that stays open while the consumer works with the id, and is
  // committed only when the consumer asks for the next id. A sequence given up
  // after an id (destroyed, or its consumer failed) rolls that deletion back,
  // and the id stays due for a later call. Each step reads the clock anew.
  // IOError "Failed to acquire item for %s (%s)".
  ReadySequence ready() override;

  // The entry with the earliest run-at time, due or not; nothing is removed.
  // EmptyQueueError on an empty table; IOError
  // "Failed to acquire item for %s (%s)".
  DelayEntry peek();

  // Deletes every row and commits; then is_empty(). Database errors pass
  // unchanged.
  bool clear_queue() override;

  // IOError "Failed to acquire item for %s (%s)".
  bool is_empty() override;

  // "{class}({table})", e.g. PostgresDelayQueue(jobs_delayqueue).
  std::string str() const;
  const std::string& table_name() const noexcept { return table_name_; }

 protected:
  virtual const char* class_name() const noexcept { return "DatabaseDelayQueue"; }

 private:
  friend class DatabaseReadySource;
  std::string db_url_;
  std::string table_name_;
  velder::datasource::Table table_;
  velder::datasource::Engine* engine_ = nullptr;  // the process's engine of db_url_
  omblen::Clock clock_;
};

class PostgresDelayQueue : public DatabaseDelayQueue {
 public:
  using DatabaseDelayQueue::DatabaseDelayQueue;

 protected:
  const char* class_name() const noexcept override { return "PostgresDelayQueue"; }
};

}  // namespace tarvo::util::dqueue
