// The thin layer between the job resources and the store: job records kept as
// raw data records under their job id.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "omblen/json.hpp"
#include "velder/datasource/store/store.hpp"

namespace tarvo::executor {

// Keeps no state of its own and takes no lock: job ids are random, and the
// store writes each record atomically. Safe to share between threads.
class JobStore {
 public:
  // `store` may be null when the configuration names no store backend; every
  // operation then throws omblen::RuntimeError.
  explicit JobStore(std::shared_ptr<velder::datasource::store::Store> store);

  // Sets job["id"] to a new random job id (as the last member), stores the
  // record's compact text with force, and returns the id.
  std::string add(omblen::Json& job);

  // add() for a request with an idempotency key: sets job["id"] and
  // binding.guid to a new job id and stores the record through the store's
  // set_raw_data_for_key. Absent, or the binding of the key that another
  // request made first (then nothing is stored; see Store).
  std::optional<velder::datasource::store::KeyBinding> add_for_key(
      omblen::Json& job, velder::datasource::store::KeyBinding& binding, omblen::DateTime expired_before,
      omblen::DateTime abandoned_before);

  // The key operations of the store that add_for_key writes through (see
  // Store): the binding of `key`, its binding made bound once the job is
  // queued, and the removal of a binding whose job could not be queued.
  std::optional<velder::datasource::store::KeyBinding> key_binding(const std::string& key);
  void bind_key(const velder::datasource::store::KeyBinding& binding);
  bool remove_key_binding(const std::string& key, std::optional<omblen::DateTime> created_before);

  // Reads and parses the record with the date-time decoding. omblen::ValueError
  // for a missing record or one that does not read.
  omblen::Json get(const std::string& job_id);

  // The record's compact text, as compact_json_str(get(job_id)) gives it; a
  // record already stored in that form is answered as it is, unparsed.
  std::string get_text(const std::string& job_id);
  // The size of the record's stored text when the store can tell it without
  // reading it (Store::raw_data_size); absent otherwise. Never throws.
  std::optional<std::size_t> stored_size(const std::string& job_id) const noexcept;

  // Rewrites an existing record under its "id" member (omblen::ValueError when
  // it does not exist).
  void update(const omblen::Json& job);

 private:
  velder::datasource::store::Store& require_store() const;
  std::shared_ptr<velder::datasource::store::Store> store_;
};

}  // namespace tarvo::executor
