// What a worker service includes: the queue and store of the daemon's
// configuration, the job record's words, JSON and the errors a worker tells
// apart, under one namespace.
//
//   #include "tarvo/worker.hpp"
//   auto [queue, store] = tarvo::worker::backends_from_ini();
//   while (auto item = queue->wait_next_item(std::chrono::seconds(5))) ...
//
// Errors a worker meets (see the worker guide for which are worth a retry):
// QueueFailure and StorageFailure from the backends, omblen::ValueError for an
// unknown guid, omblen::IOError from the file system, omblen::RuntimeError for
// a configuration that names no backend. All derive from omblen::Error, which
// is a std::exception.
#pragma once

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "tarvo/util/backends.hpp"
#include "tarvo/util/job_status.hpp"
#include "velder/datasource/aqueue/queue.hpp"
#include "velder/datasource/store/store.hpp"
#include "velder/errors.hpp"

namespace tarvo::worker {

using omblen::Json;
using tarvo::util::Backends;
using tarvo::util::backends_from_ini;
using velder::datasource::aqueue::Queue;
using velder::datasource::aqueue::QueueItem;
using velder::datasource::store::Store;
namespace JobStatus = tarvo::util::JobStatus;

using omblen::compact_json_str;
using omblen::loads;

using velder::QueueFailure;
using velder::StorageFailure;

}  // namespace tarvo::worker
