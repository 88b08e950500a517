/*
 * Holds one job specification in memory and exchanges it with a store as a JSON record. The
 * constructor checks and normalises the fields; load_from_record_id feeds a stored record through
 * that same constructor, and save() writes the result of as_dict() back. Status changes to a
 * stored job go to the store first and are then read back, while lease calls keep the lease guid
 * and expiry here for later calls. The store pointer is borrowed and may be null until a method
 * needs it. A ValueError from a store lookup is taken to mean that the record does not exist.
 */
#include "velder/jobspec.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/uuid.hpp"
#include "omblen/validator/validator.hpp"
#include "omblen/validator/validators.hpp"
#include "velder/status.hpp"

namespace velder {

namespace {

namespace ov = omblen::validator;

omblen::log::Logger& logger() { return omblen::log::get_logger("velder.jobspec"); }

// A number is taken as it is; text must pass the integer check before it is converted. lease() and
// renew_lease() read the result as seconds.
std::int64_t checked_lease_timeout(const LeaseTimeout& timeout) {
  if (const auto* n = std::get_if<std::int64_t>(&timeout)) return *n;
  const ov::Value value(std::get<std::string>(timeout));
  ov::check_argument(ov::to_integer, value);
  return ov::checks::to_integer(value).json()->get<std::int64_t>();
}

// A time passes straight through; text is validated before it is parsed.
std::optional<omblen::DateTime> checked_expiry(const std::optional<datasource::store::Expiration>& expiry) {
  if (!expiry) return std::nullopt;
  if (const auto* t = std::get_if<omblen::DateTime>(&*expiry)) return *t;
  const std::string& text = std::get<std::string>(*expiry);
  ov::validate_param({ov::null_marker, ov::is_datetime}, ov::Value(text));
  return omblen::parse_canonical(text);
}

// Text as it is, anything else as compact JSON.
std::string item_text(const omblen::Json& item) {
  return item.is_string() ? item.get<std::string>() : omblen::compact_json_str(item);
}

// ['a', 'b']: texts in single quotes, other items as compact JSON.
std::string list_text(const omblen::Json& list) {
  if (!list.is_array()) return item_text(list);
  std::string out = "[";
  bool first = true;
  for (const auto& item : list) {
    if (!first) out += ", ";
    first = false;
    out += item.is_string() ? "'" + item.get<std::string>() + "'" : omblen::compact_json_str(item);
  }
  return out + "]";
}

// The status is a history, oldest first, so even the first status is wrapped in a list.
omblen::Json default_status() { return omblen::Json::array({std::string(JOBSPEC_STATUS.queued)}); }

// Null becomes absent, and a value that is not text becomes its JSON text: the number 12 gives
// "12".
std::optional<std::string> optional_text(const omblen::Json& value) {
  if (value.is_null()) return std::nullopt;
  return item_text(value);
}

}  // namespace

// clock_ is set in the initializer list because the body may need now_text(). The arguments are
// checked before the members are filled from them.
JobSpec::JobSpec(Store* store, omblen::Json inputs, omblen::Json outputs, const omblen::Json& command,
                 JobSpecOptions options)
    : store_(store), clock_(omblen::clock_or_utcnow(std::move(options.clock))) {
  lease_timeout_ = checked_lease_timeout(options.lease_timeout);
  lease_expiry_time_ = checked_expiry(options.lease_expiry_time);
  if (!inputs.is_array() || !outputs.is_array())
    throw omblen::ValueError("inputs and outputs must be lists or tuples");
  if (!command.is_string() && !command.is_object())
    throw omblen::ValueError("command must be a string or a dict");

  inputs_ = std::move(inputs);
  outputs_ = std::move(outputs);
  // An object is kept as JSON text, so the record holds a string either way. command() turns it
  // back into an object by its leading "{", which also works after a load, when the constructor is
  // given that text.
  command_ = command.is_string() ? command.get<std::string>() : omblen::pretty_json_str(command);
  queues_ = std::move(options.queues);

  status_ = options.status ? std::move(*options.status) : default_status();
  reason_ = std::move(options.reason);
  // One time to go with the one default status.
  status_change_times_ = options.status_change_times ? std::move(*options.status_change_times)
                                                     : omblen::Json::array({now_text()});

  metadata_ = std::move(options.metadata);
  workflow_guid_ = std::move(options.workflow_guid);
  lease_guid_ = std::move(options.lease_guid);
  // A given guid is kept, so that a loaded job still finds its own record on save().
  guid_ = options.guid ? std::move(*options.guid) : omblen::uuid1_hex();
}

JobSpec JobSpec::load_from_record_id(const std::string& guid, Store* store, omblen::Clock clock) {
  // A null pointer cannot be dereferenced for as_value, so the validator gets an empty value to
  // judge instead.
  ov::check_argument(datasource::store::validators::is_store,
                     store != nullptr ? datasource::store::as_value(*store) : ov::Value());
  const omblen::Json record = store->get_jobspec(guid);

  JobSpecOptions options;
  options.clock = std::move(clock);
  // at() throws for a missing key, so a record must hold every field read here, even where null is
  // accepted.
  const omblen::Json& expiry = record.at("lease_expiry_time");
  if (!expiry.is_null()) {
    if (!expiry.is_string())
      throw omblen::ValueError(fmt::format("Not a datetime: {}", omblen::compact_json_str(expiry)));
    // Parsed here, so the constructor receives a time and skips its text check.
    options.lease_expiry_time = omblen::parse_canonical(expiry.get<std::string>());
  }
  const ov::Value timeout = ov::checks::to_integer(ov::Value(record.at("lease_timeout")));
  options.lease_timeout = timeout.json()->get<std::int64_t>();
  options.status = record.at("status");
  options.reason = record.at("reason").is_null() ? "" : item_text(record.at("reason"));
  options.metadata = record.at("metadata");
  options.queues = record.at("queues");
  options.workflow_guid = optional_text(record.at("workflow_guid"));
  options.lease_guid = optional_text(record.at("lease_guid"));
  options.status_change_times = record.at("status_change_times");
  options.guid = item_text(record.at("guid"));
  // A null history or null change times take their construction defaults.
  if (options.status->is_null()) options.status.reset();
  // An optional that holds JSON null still counts as given, and the constructor would keep the
  // null; the reset makes it absent.
  if (options.status_change_times->is_null()) options.status_change_times.reset();
  return JobSpec(store, record.at("inputs"), record.at("outputs"), record.at("command"), std::move(options));
}

omblen::Json JobSpec::command() const {
  if (command_.starts_with('{')) return omblen::loads(command_);
  return command_;
}

// The current status is the last entry of the history; a history that is empty or not a list
// raises LookupError.
std::string JobSpec::get_status() const {
  if (!status_.is_array() || status_.empty())
    throw omblen::LookupError(fmt::format("jobspec {} has no status", guid_));
  return item_text(status_.back());
}

// Absent values are written as null, not left out, because loading looks up each key with at().
// The command goes out as its stored text, and the version is the current constant, not one taken
// from a loaded record.
omblen::Json JobSpec::as_dict() const {
  const auto or_null = [](const std::optional<std::string>& v) {
    return v ? omblen::Json(*v) : omblen::Json();
  };
  return omblen::Json{
      {"inputs", inputs_},
      {"outputs", outputs_},
      {"command", command_},
      {"queues", queues_},
      {"status", status_},
      {"reason", reason_},
      {"metadata", metadata_},
      {"lease_timeout", lease_timeout_},
      {"workflow_guid", or_null(workflow_guid_)},
      {"lease_guid", or_null(lease_guid_)},
      {"lease_expiry_time",
       lease_expiry_time_ ? omblen::Json(omblen::canonical_text(*lease_expiry_time_)) : omblen::Json()},
      {"status_change_times", status_change_times_},
      {"guid", guid_},
      {"version", std::string(JOBSPEC_DATA_VERSION)},
  };
}

// Guid g1 with input a, output b and status done reads "g1: (['a']) -> (['b']) [done]". Throws as
// get_status() does when there is no status.
std::string JobSpec::str() const {
  return fmt::format("{}: ({}) -> ({}) [{}]", guid_, list_text(inputs_), list_text(outputs_), get_status());
}

// A job that the store does not hold yet is changed in memory alone and needs a later save(). For
// a stored one the store makes the change.
void JobSpec::set_status(const std::string& status, const std::string& reason) {
  Store& store = require_store();
  bool stored = true;
  try {
    // The record itself is dropped; the call just tests for existence, and errors other than
    // ValueError reach the caller.
    store.get_jobspec(guid_);
  } catch (const omblen::ValueError&) {
    stored = false;
  }
  if (!stored) {
    // The history and the times grow together, one time per status, while the reason is replaced.
    status_.push_back(status);
    reason_ = reason;
    status_change_times_.push_back(now_text());
    return;
  }
  store.update_jobspec_status(guid_, status, reason);
  // Read back so that the local history matches the store's, including changes made there through
  // other objects.
  load_status_fields_from_store();
}

// Changes memory alone; save() carries it to the store.
void JobSpec::add_metadata(omblen::Json entry) { metadata_.push_back(std::move(entry)); }

void JobSpec::load_status_fields_from_store() {
  Store& store = require_store();
  logger().info("load_status_fields_from_store called for jobspec {}", guid_);
  const omblen::Json record = store.get_jobspec(guid_);
  const omblen::Json& status = record.at("status");
  const omblen::Json& reason = record.at("reason");
  const omblen::Json& times = record.at("status_change_times");
  status_ = status.is_null() ? default_status() : status;
  reason_ = reason.is_null() ? "" : item_text(reason);
  status_change_times_ = times.is_null() ? omblen::Json::array({now_text()}) : times;
}

// Looks the guid up first to choose between update and create; a new record is created under this
// object's guid, not a fresh one.
void JobSpec::save() {
  Store& store = require_store();
  const omblen::Json record = as_dict();
  bool stored = true;
  try {
    store.get_jobspec(guid_);
  } catch (const omblen::ValueError&) {
    stored = false;
  }
  if (stored)
    store.update_jobspec(guid_, record);
  else
    store.create_new_jobspec_from_data(workflow_guid_, record, guid_);
}

// The guid that the store returns identifies this lease in later renew_lease() and unlease()
// calls. With a timeout of 90, a lease taken at 12:00:00 expires at 12:01:30.
void JobSpec::lease() {
  Store& store = require_store();
  lease_expiry_time_ = now() + std::chrono::seconds(lease_timeout_);
  lease_guid_ = store.lease_jobspec(guid_, *lease_expiry_time_);
}

// The new expiry counts from now, not from the old expiry: with a timeout of 90, a renewal at
// 12:01:00 runs to 12:02:30. The lease guid stays the same.
void JobSpec::renew_lease() {
  Store& store = require_store();
  lease_expiry_time_ = now() + std::chrono::seconds(lease_timeout_);
  store.renew_lease_jobspec(guid_, lease_guid_.value_or("None"), *lease_expiry_time_);
}

std::optional<std::string> JobSpec::unlease() {
  if (!lease_guid_)
    throw omblen::IOError(fmt::format("You can't unlease a null lease guid, jobspec {}", guid_));
  Store& store = require_store();
  std::optional<std::string> result;
  try {
    result = store.unlease_jobspec(guid_, *lease_guid_);
  } catch (const omblen::IOError&) {
    // Logged for context and rethrown, so the caller still sees the failure.
    logger().info("Unable to unlease {}; probably invalid lease guid ({})", guid_, *lease_guid_);
    throw;
  }
  // Cleared after the store has accepted the release; if it throws, the guid and expiry are still
  // here for another attempt.
  lease_expiry_time_.reset();
  lease_guid_.reset();
  return result;
}

// Judged from the local expiry without asking the store. The comparison is strict, so a lease is
// not yet old at the exact moment of its expiry.
bool JobSpec::lease_is_old() const {
  if (!lease_expiry_time_)
    throw omblen::ValueError("Can't validly check lease expiry for non existent lease");
  return now() > *lease_expiry_time_;
}

// Each input is looked up as the guid of a raw record and its data discarded. The first missing
// one ends the search with false, and a job without inputs is satisfied.
bool JobSpec::inputs_satisfied() const {
  Store& store = require_store();
  for (const auto& input : inputs_) {
    try {
      store.get_raw_data(item_text(input));
    } catch (const omblen::ValueError&) {
      return false;
    }
  }
  return true;
}

// Turns a null store into an error naming the job, where a method would otherwise dereference the
// pointer.
JobSpec::Store& JobSpec::require_store() const {
  if (store_ == nullptr) throw omblen::RuntimeError(fmt::format("No store for jobspec {}", guid_));
  return *store_;
}

// The times this class makes come from this one clock, so a clock passed in the options governs
// expiries and status times alike.
omblen::DateTime JobSpec::now() const { return clock_(); }

std::string JobSpec::now_text() const { return omblen::canonical_text(now()); }

}  // namespace velder
