#include "tarvo/executor/job_store.hpp"

#include <fmt/format.h>

#include "omblen/errors.hpp"
#include "omblen/uuid.hpp"

namespace tarvo::executor {

JobStore::JobStore(std::shared_ptr<velder::datasource::store::Store> store) : store_(std::move(store)) {}

velder::datasource::store::Store& JobStore::require_store() const {
  if (!store_) throw omblen::RuntimeError("No store is configured");
  return *store_;
}

std::string JobStore::add(omblen::Json& job) {
  // Checked before the id is set, so without a store the caller's job stays unchanged.
  auto& store = require_store();
  std::string id = omblen::uuid4_str();
  job["id"] = id;
  store.set_raw_data_by_guid(id, omblen::compact_json_str(job), true);
  return id;
}

std::optional<velder::datasource::store::KeyBinding> JobStore::add_for_key(
    omblen::Json& job, velder::datasource::store::KeyBinding& binding, omblen::DateTime expired_before,
    omblen::DateTime abandoned_before) {
  auto& store = require_store();
  // The id goes into binding and record before the call, because the store receives both. If
  // another request already holds the key, job keeps this new id although nothing was stored under
  // it.
  binding.guid = omblen::uuid4_str();
  job["id"] = binding.guid;
  return store.set_raw_data_for_key(binding, omblen::compact_json_str(job), expired_before, abandoned_before);
}

std::optional<velder::datasource::store::KeyBinding> JobStore::key_binding(const std::string& key) {
  return require_store().get_key_binding(key);
}

void JobStore::bind_key(const velder::datasource::store::KeyBinding& binding) {
  require_store().bind_key(binding);
}

bool JobStore::remove_key_binding(const std::string& key, std::optional<omblen::DateTime> created_before) {
  return require_store().remove_key_binding(key, created_before);
}

namespace {

// A record nested deeper than the reader accepts is there but cannot be read:
// a read failure, not a missing or malformed record.
omblen::Json read_record(const std::string& job_id, const std::string& text) {
  try {
    return omblen::loads_with_datetimes(text);
  } catch (const omblen::NestingTooDeep& e) {
    std::throw_with_nested(omblen::IOError(fmt::format("Cannot read record {}: {}", job_id, e.what())));
  }
}

}  // namespace

omblen::Json JobStore::get(const std::string& job_id) {
  std::string text = require_store().get_raw_data(job_id);
  return read_record(job_id, text);
}

std::string JobStore::get_text(const std::string& job_id) {
  std::string text = require_store().get_raw_data(job_id);
  if (omblen::is_compact_form(text)) return text;
  return omblen::compact_json_str(read_record(job_id, text));
}

std::optional<std::size_t> JobStore::stored_size(const std::string& job_id) const noexcept {
  return store_ ? store_->raw_data_size(job_id) : std::nullopt;
}

void JobStore::update(const omblen::Json& job) {
  auto& store = require_store();
  // The order matters: the member is read only once it is known to exist.
  if (!job.is_object() || !job.contains("id") || !job["id"].is_string())
    throw omblen::ValueError("A job record needs a text \"id\" member");
  // add() passes true here; with false the store refuses an id it does not hold.
  store.set_raw_data_by_guid(job["id"].get<std::string>(), omblen::compact_json_str(job), false);
}

}  // namespace tarvo::executor
