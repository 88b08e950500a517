#include "tarvo/log/log_context.hpp"

#include <memory>

#include "omblen/log/config.hpp"

namespace tarvo::log {

namespace {
std::vector<omblen::Json>& stack() {
  thread_local std::vector<omblen::Json> s;
  return s;
}
}  // namespace

log_context::log_context(omblen::Json members) { stack().push_back(std::move(members)); }

log_context::~log_context() { stack().pop_back(); }

const std::vector<omblen::Json>& context_stack() { return stack(); }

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
  const auto& entries = stack();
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
