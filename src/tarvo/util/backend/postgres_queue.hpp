// PostgresQueue: the work queue as a PostgreSQL table named by queue.name, at
// the URL of the queue.* keys; its delay queue is a table beside it. Both
// tables are made by `tarvo-admin db init`.
#pragma once

#include "tarvo/util/backend/registry.hpp"

namespace tarvo::util::backend {

inline constexpr const char* POSTGRES_QUEUE = "PostgresQueue";

const QueueBackend& postgres_queue();

}  // namespace tarvo::util::backend
