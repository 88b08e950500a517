#include "tarvo/executor/server/jobs.hpp"

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/time.hpp"
#include "tarvo/executor/server/metrics.hpp"
#include "tarvo/util/job_status.hpp"
#include "velder/errors.hpp"

namespace tarvo::executor::server {

namespace {

omblen::log::Logger& logger() { return omblen::log::get_logger("tarvo.executor.server.api"); }

// A member of the request body as the intake line shows it.
std::string member_text(const omblen::Json& body, const char* name) {
  if (!body.is_object() || !body.contains(name)) return "None";
  const auto& v = body[name];
  return v.is_string() ? v.get<std::string>() : omblen::compact_json_str(v);
}

}  // namespace

void Jobs::on_post(omblen::web::Request& req, omblen::web::Response& resp) {
  omblen::Json job = omblen::Json::object();
  job["request"] = req.media.value_or(omblen::Json::object());
  job["received"] = omblen::isoformat(omblen::utcnow());
  job["status"] = util::JobStatus::QUEUED;
  if (auto it = req.context.find("tarvo_context"); it != req.context.end())
    for (const auto& [key, value] : it->items()) job[key] = value;

  if (!store_) throw omblen::RuntimeError("No job store is configured");
  std::string job_id;
  try {
    job_id = store_->add(job);
    if (!queue_) throw omblen::RuntimeError("No work queue is configured");
    queue_->queue_item(omblen::Json{{"job_id", job_id}});
  } catch (const velder::StorageFailure&) {
    if (counters_) counters_->store_failures.inc();
    logger().exception("Failure adding job to store or queue");
    throw omblen::web::HttpError(507);
  } catch (const velder::QueueFailure&) {
    if (counters_) counters_->queue_failures.inc();
    logger().exception("Failure adding job to store or queue");
    throw omblen::web::HttpError(507);
  }
  if (counters_) {
    counters_->accepted.inc();
    counters_->queue_depth.add(1);
  }

  resp.status = 201;
  resp.set_header("Location", "/jobs/" + job_id);
  resp.body = omblen::compact_json_str(job);

  const omblen::Json& body = job["request"];
  logger().info("New job: {} {}", job_id, member_text(body, "package") + ":" + member_text(body, "method"));
}

void Job::on_get(omblen::web::Request& req, omblen::web::Response& resp) {
  if (!store_) throw omblen::RuntimeError("No job store is configured");
  const std::string& job_id = req.params.at("job_id");
  std::string record;
  try {
    record = store_->get_text(job_id);
  } catch (const omblen::ValueError&) {
    throw omblen::web::HttpError(404);
  } catch (const velder::StorageFailure& e) {
    logger().error("Failure retrieving job from store {}. Exception: {}", job_id, e.what());
    throw omblen::web::HttpError(500);
  } catch (const omblen::IOError& e) {
    logger().error("Failure retrieving job from store {}. Exception: {}", job_id, e.what());
    throw omblen::web::HttpError(500);
  }
  resp.status = 200;
  resp.body = std::move(record);
}

}  // namespace tarvo::executor::server
