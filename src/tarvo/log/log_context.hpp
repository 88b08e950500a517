// The request log context: one stack of id mappings per thread, pushed around a
// piece of work so that every log record made meanwhile can carry the ids.
#pragma once

#include <vector>

#include "omblen/json.hpp"
#include "omblen/web/router.hpp"

namespace tarvo::log {

// Pushes `members` (a JSON object) on the calling thread's stack for the
// lifetime of the scope; pops it on exit, normal or by an exception.
class log_context {
 public:
  explicit log_context(omblen::Json members);
  ~log_context();
  log_context(const log_context&) = delete;
  log_context& operator=(const log_context&) = delete;
};

// The calling thread's stack, bottom first.
const std::vector<omblen::Json>& context_stack();

// Wraps a request handler: reads the headers "tarvo-workflow-id" and
// "tarvo-jobspec-id", sets request.context["tarvo_context"] to an object
// holding "workflow_id" and then "jobspec_id" for those present, and runs the
// handler inside log_context of that object.
omblen::web::Handler log_tarvo_headers(omblen::web::Handler handler);

}  // namespace tarvo::log
