// The job resources: intake (POST /jobs) and lookup (GET /jobs/{job_id}).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "omblen/time.hpp"
#include "omblen/web/router.hpp"
#include "tarvo/executor/idempotency.hpp"
#include "tarvo/executor/job_store.hpp"
#include "tarvo/executor/settings_table.hpp"
#include "velder/datasource/aqueue/queue.hpp"

namespace tarvo::executor::server {

struct IntakeCounters;

// How intake treats the Idempotency-Key header.
struct IdempotencyOptions {
  // How long a key names its job (server.idempotency_ttl).
  std::chrono::seconds ttl = DEFAULT_IDEMPOTENCY_TTL;
  // How long a request waits for another one with its key to finish before it
  // is answered 409.
  std::chrono::milliseconds in_flight_wait{5000};
  // How old a pending binding (one whose request has not been answered; see
  // Store) must be to count as left by a request that died, so that the next
  // request of its key makes a new job. The daemon takes twice
  // server.request_timeout.
  std::chrono::milliseconds abandon_after{60000};
  // How often a request polls a pending binding of another process.
  std::chrono::milliseconds pending_poll{20};
  // The time of the bindings and of the records' "received" (empty: utcnow).
  omblen::Clock clock = {};
};

// POST "/jobs". The queue and the store live as long as the process; either
// may be null when the configuration names no backend (requests then fail
// with 500). `counters` outlive the Jobs.
//
// With an Idempotency-Key header (1 to 255 printable ASCII characters, else
// 400 BAD_IDEMPOTENCY_KEY), a request whose key names a job made for the
// same body and id headers within the ttl creates nothing and is answered
// 201 with that job's Location and its record as stored now; one with another
// body is answered 422 IDEMPOTENCY_KEY_REUSED. Requests with one key are
// taken one at a time in the process; one that waits longer than
// in_flight_wait, for this process or for a pending binding another process
// made, is answered 409 IDEMPOTENCY_KEY_IN_FLIGHT.
class Jobs {
 public:
  Jobs(velder::datasource::aqueue::Queue* queue, JobStore* store, IntakeCounters& counters,
       IdempotencyOptions options = {}, std::shared_ptr<KeyLocks> locks = nullptr);

  // Expects request.media (the JSON body hook). The record takes the ids of
  // the "tarvo-workflow-id" and "tarvo-jobspec-id" headers itself.
  void on_post(omblen::web::Request& req, omblen::web::Response& resp);

  const std::shared_ptr<KeyLocks>& key_locks() const { return locks_; }

 private:
  void on_keyed_post(const std::string& key, omblen::Json& job, omblen::web::Response& resp);
  // Answers a repeat of the request that made `binding`'s job: false when
  // that job's record is gone. HttpError 422 for another request's key.
  bool answer_repeat(const velder::datasource::store::KeyBinding& binding, const std::string& digest,
                     omblen::web::Response& resp);

  velder::datasource::aqueue::Queue* queue_;
  JobStore* store_;
  IntakeCounters& counters_;
  IdempotencyOptions options_;
  std::shared_ptr<KeyLocks> locks_;
};

// GET "/jobs/{job_id}".
class Job {
 public:
  // Records up to this size are read on the event loop when the store is
  // local; reading and checking a record costs time in its size, so bigger
  // ones go to the handler threads and cannot hold the loop's other
  // connections.
  static constexpr std::size_t MAX_ON_LOOP_RECORD_BYTES = 64 * 1024;

  explicit Job(JobStore* store) : store_(store) {}
  void on_get(omblen::web::Request& req, omblen::web::Response& resp);
  // Whether the record of `job_id` is small enough to read on the event loop
  // (also when the store cannot tell its size, or it does not exist). Quick: a
  // stat at most.
  bool reads_on_loop(const std::string& job_id) const noexcept;

 private:
  JobStore* store_;
};

}  // namespace tarvo::executor::server
