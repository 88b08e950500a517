// The delay queue that a configuration's work-queue type names.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "omblen/config.hpp"
#include "tarvo/util/dqueue/delay_queue.hpp"

namespace tarvo::util::dqueue {

using DelayQueueBuilder =
    std::function<std::unique_ptr<DelayQueue>(const omblen::Config&, const std::string&)>;

// By the exact text of queue.type, the make_delay_queue of each work queue
// entry of the backend registry (tarvo/util/backend/): for one, a
// PostgresQueue's is a PostgresDelayQueue named by queue.name at the work
// queue's URL, a filesystem queue's the FileDelayQueue of the worker id.
// Built once; thread-safe to read.
const std::map<std::string, DelayQueueBuilder, std::less<>>& DELAYQUEUE_TYPES();

// The delay queue for `worker_id`, or nullptr after an error line naming a
// type that is not in DELAYQUEUE_TYPES.
// Construction errors pass through (omblen::RuntimeError for the database
// queue in a build without the relational toolkit; omblen::ValueError when
// queue.name is not set for it).
std::unique_ptr<DelayQueue> delayqueue(const omblen::Config& config, const std::string& worker_id);

}  // namespace tarvo::util::dqueue
