// The delay queue kept in a PostgreSQL table. This build has no relational
// toolkit behind it: constructing either class throws omblen::RuntimeError
// DATABASE_DELAY_QUEUE_UNAVAILABLE, and the file delay queue works as usual.
#pragma once

#include <string>

#include "tarvo/util/dqueue/delay_queue.hpp"

namespace tarvo::util::dqueue {

inline constexpr const char* DATABASE_DELAY_QUEUE_UNAVAILABLE =
    "Database queue engine was unable to load. Please install the SQL toolkit (libpqxx) to use it.";

class DatabaseDelayQueue : public DelayQueue {
 public:
  // The table is `base_name` + "_delayqueue" at `db_url`. Always throws here.
  DatabaseDelayQueue(const std::string& base_name, const std::string& db_url);

  void enqueue(const std::string& job_id, Seconds delay) override;
  ReadySequence ready() override;
  bool clear_queue() override;
  bool is_empty() override;
};

class PostgresDelayQueue : public DatabaseDelayQueue {
 public:
  using DatabaseDelayQueue::DatabaseDelayQueue;
};

}  // namespace tarvo::util::dqueue
