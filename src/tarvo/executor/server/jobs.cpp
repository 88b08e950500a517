#include "tarvo/executor/server/jobs.hpp"

#include <chrono>
#include <thread>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/time.hpp"
#include "tarvo/executor/server/metrics.hpp"
#include "tarvo/log/log_context.hpp"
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

// A store or queue failure of the intake: logged, counted, answered 507.
[[noreturn]] void intake_failed(omblen::web::Counter& failures) {
  failures.inc();
  logger().exception("Failure adding job to store or queue");
  throw omblen::web::HttpError(507);
}

// A job made by this request: counted, answered 201 with its record, logged.
void answer_new_job(const std::string& job_id, const omblen::Json& job, IntakeCounters& counters,
                    omblen::web::Response& resp) {
  counters.accepted.inc();
  counters.queue_depth.add(1);
  resp.status = 201;
  resp.set_header("Location", "/jobs/" + job_id);
  resp.body = omblen::compact_json_str(job);
  const omblen::Json& body = job.at("request");
  logger().info("New job: {} {}", job_id, member_text(body, "package") + ":" + member_text(body, "method"));
}

}  // namespace

Jobs::Jobs(velder::datasource::aqueue::Queue* queue, JobStore* store, IntakeCounters& counters,
           IdempotencyOptions options, std::shared_ptr<KeyLocks> locks)
    : queue_(queue),
      store_(store),
      counters_(counters),
      options_(std::move(options)),
      locks_(locks ? std::move(locks) : std::make_shared<KeyLocks>()) {
  options_.clock = omblen::clock_or_utcnow(std::move(options_.clock));
}

void Jobs::on_post(omblen::web::Request& req, omblen::web::Response& resp) {
  omblen::Json job = omblen::Json::object();
  job["request"] = req.media.value_or(omblen::Json::object());
  job["received"] = omblen::isoformat(options_.clock());
  job["status"] = util::JobStatus::QUEUED;
  // Read here rather than taken from the log context's hook: the record must
  // not lose them when a route's logging changes.
  const omblen::Json ids = tarvo::log::tarvo_header_ids(req);
  for (const auto& [key, value] : ids.items()) job[key] = value;

  if (auto key = req.header(IDEMPOTENCY_KEY_HEADER)) return on_keyed_post(*key, job, resp);

  if (!store_) throw omblen::RuntimeError("No job store is configured");
  std::string job_id;
  try {
    job_id = store_->add(job);
    if (!queue_) throw omblen::RuntimeError("No work queue is configured");
    queue_->queue_item(omblen::Json{{"job_id", job_id}});
  } catch (const velder::StorageFailure&) {
    intake_failed(counters_.store_failures);
  } catch (const velder::QueueFailure&) {
    intake_failed(counters_.queue_failures);
  }
  answer_new_job(job_id, job, counters_, resp);
}

// Crash safety (kill -9 at any moment): the record, then its queue entry,
// then the key's binding made durable, then the answer. A bound key thus
// always names a job whose record and entry were written; a crash before
// that leaves a job that was never acknowledged, and its repeat makes a new
// one. On the filesystem the binding is written last; a binding whose record
// is gone counts as absent. The database store writes the binding pending
// in the record's transaction and marks it bound after the entry: a pending
// binding is the first request in flight (here or in another daemon sharing
// the database) or one that died, told apart by its age. A queue failure
// removes the pending binding, so that the repeat of a 507 makes a new job.
void Jobs::on_keyed_post(const std::string& key, omblen::Json& job, omblen::web::Response& resp) {
  namespace st = velder::datasource::store;
  if (!valid_idempotency_key(key))
    throw omblen::web::HttpError(400, "BAD_IDEMPOTENCY_KEY",
                                 "The Idempotency-Key header must be 1 to 255 printable ASCII characters");
  if (!store_) throw omblen::RuntimeError("No job store is configured");

  // The record's request part: the body and the id headers, not the time.
  omblen::Json request = omblen::Json::object();
  for (const auto& [name, value] : job.items())
    if (name != "received" && name != "status") request[name] = value;
  const std::string digest = request_digest(request);

  // An elapsed-time bound, as try_lock_for's below: the wall clock given is
  // for the times recorded, and one that stands still (a test's) would
  // otherwise never give up on a young pending binding.
  const auto give_up = std::chrono::steady_clock::now() + options_.in_flight_wait;
  const auto in_flight = [] {
    return omblen::web::HttpError(409, "IDEMPOTENCY_KEY_IN_FLIGHT",
                                  "A request with this Idempotency-Key is still being processed; try again");
  };
  const auto held = locks_->try_lock_for(key, options_.in_flight_wait);
  if (!held) throw in_flight();

  st::KeyBinding binding;
  try {
    for (;;) {
      // No request of this key is in flight in this process: a pending
      // binding that stays young is another process's.
      const auto wait_for_other = [&] {
        if (std::chrono::steady_clock::now() >= give_up) throw in_flight();
        std::this_thread::sleep_for(options_.pending_poll);
      };
      const omblen::DateTime now = options_.clock();
      omblen::DateTime replace_before = now - options_.ttl;
      const omblen::DateTime abandoned_before = now - options_.abandon_after;
      binding = st::KeyBinding{key, {}, digest, now};
      if (auto found = store_->key_binding(key); found && found->created >= replace_before) {
        if (found->pending) {
          if (found->created >= abandoned_before) {
            wait_for_other();
            continue;
          }
          // Left by a request that died: taken over below, its job never
          // acknowledged.
        } else {
          if (answer_repeat(*found, digest, resp)) return;
          // Its record is gone: this binding, and no later one, gives way.
          replace_before = found->created + std::chrono::microseconds(1);
        }
      }
      auto first = store_->add_for_key(job, binding, replace_before, abandoned_before);
      if (!first) break;
      // Written by another process meanwhile.
      if (!first->pending && answer_repeat(*first, digest, resp)) return;
      wait_for_other();
    }
    if (!queue_) throw omblen::RuntimeError("No work queue is configured");
    try {
      queue_->queue_item(omblen::Json{{"job_id", binding.guid}});
    } catch (const velder::QueueFailure&) {
      try {
        // Only this request's binding: one that took it over stays.
        store_->remove_key_binding(key, binding.created + std::chrono::microseconds(1));
      } catch (const std::exception& e) {
        logger().error("Failed to remove the idempotency key of job {}: {}", binding.guid, e.what());
      }
      throw;
    }
    store_->bind_key(binding);
  } catch (const velder::StorageFailure&) {
    intake_failed(counters_.store_failures);
  } catch (const velder::QueueFailure&) {
    intake_failed(counters_.queue_failures);
  }
  answer_new_job(binding.guid, job, counters_, resp);
}

bool Jobs::answer_repeat(const velder::datasource::store::KeyBinding& binding, const std::string& digest,
                         omblen::web::Response& resp) {
  if (binding.request_digest != digest)
    throw omblen::web::HttpError(422, "IDEMPOTENCY_KEY_REUSED",
                                 "The Idempotency-Key was used for another request");
  std::string record;
  try {
    record = store_->get_text(binding.guid);
  } catch (const omblen::ValueError&) {
    return false;
  }
  resp.status = 201;
  resp.set_header("Location", "/jobs/" + binding.guid);
  resp.body = std::move(record);
  logger().info("Repeated job: {} answered for its idempotency key", binding.guid);
  return true;
}

bool Job::reads_on_loop(const std::string& job_id) const noexcept {
  const std::optional<std::size_t> size = store_ ? store_->stored_size(job_id) : std::nullopt;
  return !size || *size <= MAX_ON_LOOP_RECORD_BYTES;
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
