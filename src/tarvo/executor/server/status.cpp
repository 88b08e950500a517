#include "tarvo/executor/server/status.hpp"

#include "omblen/errors.hpp"
#include "tarvo/executor/host.hpp"

namespace tarvo::executor::server {

namespace {

// An absent value becomes JSON null, so its member stays in the document.
omblen::Json text_or_null(const std::optional<std::string>& v) {
  return v ? omblen::Json(*v) : omblen::Json();
}

}  // namespace

std::unique_ptr<installer::AbstractPackageManager> version_manager() {
  return installer::get_package_manager();
}

omblen::Json system_facts() {
#if defined(__clang__)
  const char* implementation = "Clang";
#elif defined(__GNUC__)
  const char* implementation = "GCC";
#else
  const char* implementation = "C++";
#endif
  omblen::Json j = omblen::Json::object();
  j["runtime_version"] = __VERSION__;
  j["runtime_implementation"] = implementation;
  j["os_type"] = host::os_type();
  return j;
}

ProcessResult Status::worker_status() const {
  std::promise<ProcessResult> promise;
  std::shared_future<ProcessResult> result;
  bool runs = false;
  {
    omblen::MutexLock g(running_mutex_);
    if (!running_.valid()) {
      running_ = promise.get_future().share();
      runs = true;
    }
    result = running_;
  }
  if (runs) {
    std::exception_ptr failed;
    std::optional<ProcessResult> done;
    try {
      done = worker_().status();
    } catch (...) {
      failed = std::current_exception();
    }
    // A request that comes after the run has ended starts a new one.
    {
      omblen::MutexLock g(running_mutex_);
      running_ = {};
    }
    if (failed)
      promise.set_exception(failed);
    else
      promise.set_value(std::move(*done));
  }
  return result.get();
}

omblen::Json Status::document() const {
  auto packages = packages_();
  std::optional<std::string> tarvo_version = packages->get_package_version("tarvo");
  std::optional<std::string> velder_version = packages->get_package_version("velder");

  ProcessResult run = worker_status();

  if (!queue_) throw omblen::RuntimeError("No work queue is configured");
  std::string queue_type = queue_->get_type();
  long length = queue_->get_count();
  if (depth_) depth_->set(length);

  omblen::Json doc = omblen::Json::object();
  doc["version"] = text_or_null(tarvo_version);
  doc["worker"] = {{"running", run.return_code == 0},
                   {"status",
                    {{"stdout", text_or_null(run.out)},
                     {"stderr", text_or_null(run.err)},
                     {"return_code", run.return_code}}}};
  doc["queue"] = {{"type", queue_type}, {"length", length}, {"version", text_or_null(velder_version)}};
  doc["system"] = system_facts();
  return doc;
}

void Status::on_get(omblen::web::Request&, omblen::web::Response& resp) const {
  resp.status = 200;
  resp.body = omblen::spaced_json_str(document());
}

}  // namespace tarvo::executor::server
