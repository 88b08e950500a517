// The request log context: one stack of id mappings per thread, pushed around a
// piece of work so that every log record made meanwhile can carry the ids.
#pragma once

#include <vector>

#include "omblen/json.hpp"
#include "omblen/log/filter.hpp"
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

// The ids a request names in its headers "tarvo-workflow-id" and
// "tarvo-jobspec-id": an object holding "workflow_id" and then "jobspec_id"
// for those present.
omblen::Json tarvo_header_ids(const omblen::web::Request& request);

// Wraps a request handler: sets request.context["tarvo_context"] to
// tarvo_header_ids(request) and runs the handler inside log_context of that
// object.
omblen::web::Handler log_tarvo_headers(omblen::web::Handler handler);

// Copies the calling thread's context into every record: when the stack is
// not empty, the members of its entries, bottom to top, are set in the
// record's extra["data"] (both made when missing), replacing members of the
// same name. A record whose `extra` or extra["data"] is not a mapping is left
// as it is. Never drops a record; safe on any thread (it reads only the
// calling thread's stack).
class LogContextFilter : public omblen::log::Filter {
 public:
  bool filter(omblen::log::LogRecord& record) override;
};

// Registers the factory "tarvo.log.LogContextFilter" with the logging
// configuration. Idempotent; thread-safe.
void register_log_factories();

}  // namespace tarvo::log
