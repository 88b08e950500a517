#include "tarvo/log/log_context.hpp"

#include <memory>

#include "omblen/log/config.hpp"

namespace tarvo::log {

namespace {
// A plain pointer, set only while a context is open, rather than a
// thread_local vector, whose destruction crashed in the MinGW runtime's
// clean-up of an ending thread.
thread_local std::vector<omblen::Json>* t_stack = nullptr;
}  // namespace

log_context::log_context(omblen::Json members) {
  if (!t_stack) t_stack = new std::vector<omblen::Json>;
  t_stack->push_back(std::move(members));
}

log_context::~log_context() {
  t_stack->pop_back();
  if (t_stack->empty()) {
    delete t_stack;
    t_stack = nullptr;
  }
}

const std::vector<omblen::Json>& context_stack() {
  static const std::vector<omblen::Json> none;
  return t_stack ? *t_stack : none;
}

omblen::Json tarvo_header_ids(const omblen::web::Request& request) {
  omblen::Json ids = omblen::Json::object();
  if (auto w = request.header("tarvo-workflow-id")) ids["workflow_id"] = *w;
  if (auto j = request.header("tarvo-jobspec-id")) ids["jobspec_id"] = *j;
  return ids;
}

omblen::web::Handler log_tarvo_headers(omblen::web::Handler handler) {
  return [handler = std::move(handler)](omblen::web::Request& req, omblen::web::Response& resp) {
    omblen::Json ctx = tarvo_header_ids(req);
    req.context["tarvo_context"] = ctx;
    log_context scope(std::move(ctx));
    handler(req, resp);
  };
}

bool LogContextFilter::filter(omblen::log::LogRecord& record) {
  const auto& entries = context_stack();
  if (entries.empty()) return true;
  if (!record.extra) record.extra = omblen::Json::object();
  if (!record.extra->is_object()) return true;
  omblen::Json& data = (*record.extra)["data"];
  if (data.is_null()) data = omblen::Json::object();
  if (!data.is_object()) return true;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    for (const auto& [key, value] : entry.items()) data[key] = value;
  }
  return true;
}

void register_log_factories() {
  omblen::log::register_filter_factory("tarvo.log.LogContextFilter", [](omblen::log::FactorySettings& s) {
    s.finish();
    return std::make_shared<LogContextFilter>();
  });
}

}  // namespace tarvo::log
