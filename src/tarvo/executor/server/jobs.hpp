// The job resources: intake (POST /jobs) and lookup (GET /jobs/{job_id}).
#pragma once

#include "omblen/web/router.hpp"
#include "tarvo/executor/job_store.hpp"
#include "velder/datasource/aqueue/queue.hpp"

namespace tarvo::executor::server {

struct IntakeCounters;

// POST "/jobs". The queue and the store live as long as the process; either
// may be null when the configuration names no backend (requests then fail
// with 500). `counters`, when given, live as long as the process too.
class Jobs {
 public:
  Jobs(velder::datasource::aqueue::Queue* queue, JobStore* store, IntakeCounters* counters = nullptr)
      : queue_(queue), store_(store), counters_(counters) {}

  // Expects request.media (the JSON body hook) and request.context["tarvo_context"]
  // (the header capture).
  void on_post(omblen::web::Request& req, omblen::web::Response& resp);

 private:
  velder::datasource::aqueue::Queue* queue_;
  JobStore* store_;
  IntakeCounters* counters_;
};

// GET "/jobs/{job_id}".
class Job {
 public:
  explicit Job(JobStore* store) : store_(store) {}
  void on_get(omblen::web::Request& req, omblen::web::Response& resp);

 private:
  JobStore* store_;
};

}  // namespace tarvo::executor::server
