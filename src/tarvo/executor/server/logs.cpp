#include "tarvo/executor/server/logs.hpp"

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/web/http.hpp"
#include "tarvo/executor/log_tail.hpp"
#include "tarvo/executor/settings_table.hpp"

namespace tarvo::executor::server {

namespace {

omblen::log::Logger& logger() { return omblen::log::get_logger("tarvo.executor.server.api"); }

std::optional<std::string> param(const std::map<std::string, std::string>& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

void Logs::on_get(omblen::web::Request& req, omblen::web::Response& resp) const {
  if (!is_customer(config_))
    throw omblen::web::HttpError(422, "INVALID_EXECUTOR_TYPE", "Cannot retrieve logs for KYX executor");

  const auto params = req.query_params();
  std::int64_t num_lines;
  if (auto text = param(params, "num_lines")) {
    num_lines = omblen::to_int(*text);
  } else {
    num_lines = read_int(config_, "agent.log.default_num_lines");
  }
  const std::string service_type = param(params, "service_type").value_or("worker");

  std::optional<std::string> log_file = config_.get(service_type + ".log.file");
  if (!log_file) {
    logger().error("Unable to retrieve executor {} log file path", service_type);
    throw omblen::web::HttpError(500);
  }

  // Written line by line: no array of the lines is built beside the answer.
  std::string body = "[";
  for_each_tail_line(*log_file, num_lines, [&body](std::string_view line) {
    if (body.size() > 1) body += ", ";
    body += omblen::spaced_json_str(omblen::Json(std::string(line)));
  });
  body += ']';
  resp.status = 200;
  resp.body = std::move(body);
}

}  // namespace tarvo::executor::server
