// A job specification ("jobspec"): one unit of work of a workflow, in object
// form. It checks its arguments, builds the canonical jobspec record
// (as_dict), saves itself to any store, moves through statuses, takes, renews
// and releases its lease through the store and tells whether its inputs are
// present.
//
// The status is a convenience flag: whether a jobspec may be processed now is
// decided by its lease in the store. A JobSpec without a store can only be
// turned into a record; every operation that needs the store throws
// omblen::RuntimeError naming the jobspec before it changes anything.
//
// Ownership: the store is referred to, not owned; the caller keeps it alive as
// long as the JobSpec (and its copies) use it.
//
// Thread-safety: a JobSpec belongs to one caller and has no lock. Competing
// callers are separated only by the store's lease: of several objects that
// lease one jobspec at once, at most one gets a lease guid.
//
// Errors of the store (omblen::ValueError, omblen::IOError,
// velder::StorageFailure) reach the caller unless an operation says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "omblen/json.hpp"
#include "omblen/time.hpp"
#include "velder/datasource/store/store.hpp"

namespace velder {

inline constexpr std::int64_t DEFAULT_LEASE_TIMEOUT_SECS = 300;
inline constexpr std::string_view JOBSPEC_DATA_VERSION = "1.0.0";

// A lease length as callers give it: whole seconds, or text that reads as a
// whole number (checked at construction; held as the number).
using LeaseTimeout = std::variant<std::int64_t, std::string>;

// The optional construction arguments, for designated initialisers:
//   JobSpec js(&store, inputs, outputs, "run", {.workflow_guid = "w1", .lease_timeout = 60});
// A status history or change times that are not given get their defaults
// independently of each other.
struct JobSpecOptions {
  // Default ["queued"].
  std::optional<omblen::Json> status = std::nullopt;
  std::string reason = "";
  // Entries of text, JSON objects or null.
  omblen::Json metadata = omblen::Json::array();
  omblen::Json queues = omblen::Json::array();
  LeaseTimeout lease_timeout = DEFAULT_LEASE_TIMEOUT_SECS;
  std::optional<std::string> workflow_guid = std::nullopt;
  std::optional<std::string> lease_guid = std::nullopt;
  // A date-time, or text in the canonical timestamp form.
  std::optional<datasource::store::Expiration> lease_expiry_time = std::nullopt;
  // Canonical timestamp texts; default: one element, the construction time.
  std::optional<omblen::Json> status_change_times = std::nullopt;
  // Default: a new version 1 UUID, 32 lower-case hex digits.
  std::optional<std::string> guid = std::nullopt;
  // The UTC wall clock for change times and lease expiry (default
  // omblen::utcnow).
  omblen::Clock clock = nullptr;
};

class JobSpec {
 public:
  using Store = datasource::store::Store;

  // `store` may be null (a jobspec only turned into a record). `inputs` and
  // `outputs` must be JSON arrays and `command` text or a JSON object, an
  // object being held as its compact text with sorted keys (omblen::ValueError
  // otherwise). Before those: a lease timeout text that is not a whole number
  // or a lease expiry text that is not canonical fails the argument checks
  // with omblen::ValueError.
  JobSpec(Store* store, omblen::Json inputs, omblen::Json outputs, const omblen::Json& command,
          JobSpecOptions options = {});

  // The JobSpec of the stored record `guid`. A null store: omblen::ValueError
  // "Failed to validate: %s, %s"; a missing jobspec: the store's ValueError; a
  // lease expiry that is not canonical text: the time parser's ValueError.
  // `clock` as in JobSpecOptions.
  static JobSpec load_from_record_id(const std::string& guid, Store* store, omblen::Clock clock = {});

  // --- fields ------------------------------------------------------------------

  Store* store_implementation() const noexcept { return store_; }
  const omblen::Json& inputs() const noexcept { return inputs_; }
  const omblen::Json& outputs() const noexcept { return outputs_; }
  // The held text parsed as JSON when it begins with "{" (omblen::ValueError
  // with the parser's message when it is not JSON), else the text itself.
  omblen::Json command() const;
  const std::string& command_text() const noexcept { return command_; }
  const omblen::Json& queues() const noexcept { return queues_; }
  const omblen::Json& status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }
  const omblen::Json& metadata() const noexcept { return metadata_; }
  std::int64_t lease_timeout() const noexcept { return lease_timeout_; }
  const std::optional<std::string>& workflow_guid() const noexcept { return workflow_guid_; }
  const std::optional<std::string>& lease_guid() const noexcept { return lease_guid_; }
  const std::optional<omblen::DateTime>& lease_expiry_time() const noexcept { return lease_expiry_time_; }
  const std::string& guid() const noexcept { return guid_; }

  // The last element of the status history (text as it is, other values as
  // compact JSON). omblen::LookupError when the history is empty.
  std::string get_status() const;
  const omblen::Json& get_status_change_times() const noexcept { return status_change_times_; }

  // The record form that save writes; keys and types of JOBSPEC_SCHEMA, absent
  // values as null, the expiry as canonical text, "version" "1.0.0".
  omblen::Json as_dict() const;

  // "{guid}: ({inputs}) -> ({outputs}) [{status}]", each array as ['a', 'b']
  // (texts in single quotes, other items as compact JSON). Fails like
  // get_status when the history is empty.
  std::string str() const;

  // --- status ------------------------------------------------------------------

  // Records a status change. Not stored yet (the store's get_jobspec answers
  // a ValueError): appended here, with now as change time, nothing written.
  // Stored: the store's update_jobspec_status, then the three status fields
  // reloaded, so the object carries exactly the stored history.
  void set_status(const std::string& status, const std::string& reason);

  // Appends an entry (text, JSON object or null); nothing is written.
  void add_metadata(omblen::Json entry);

  // Replaces status, reason and status change times with the stored ones
  // (construction defaults for any that are null). Logs at info level.
  void load_status_fields_from_store();

  // Creates the stored record under this guid, or replaces it when it exists.
  // The store's schema check and StorageFailure reach the caller.
  void save();

  // --- lease -------------------------------------------------------------------

  // Sets the expiry to now + lease_timeout, then takes the lease and keeps its
  // guid. When the store refuses (ValueError: no such jobspec; IOError:
  // validly leased by someone else; StorageFailure) the new expiry stays set
  // and the lease guid keeps its old value.
  void lease();

  // Sets the expiry to now + lease_timeout, then renews the lease in the store
  // under the held lease guid (an absent one reaches the store as "None",
  // which it refuses).
  void renew_lease();

  // Releases the held lease and clears both lease fields; returns what the
  // store returns. Without a lease guid: omblen::IOError "You can't unlease a
  // null lease guid, jobspec %s" before any store call. A store IOError is
  // logged at info level and rethrown; after any failure both lease fields
  // keep their values.
  std::optional<std::string> unlease();

  // True when now is strictly later than the held expiry (the store is not
  // asked). omblen::ValueError "Can't validly check lease expiry for non
  // existent lease" without one.
  bool lease_is_old() const;

  // True when every input names a raw data element of the store (inputs that
  // are not text are looked up by their compact JSON text); false at the first
  // that the store reports missing (ValueError). No inputs: true.
  bool inputs_satisfied() const;

 private:
  Store& require_store() const;
  omblen::DateTime now() const;
  std::string now_text() const;

  Store* store_;
  omblen::Json inputs_;
  omblen::Json outputs_;
  std::string command_;
  omblen::Json queues_;
  omblen::Json status_;
  std::string reason_;
  omblen::Json status_change_times_;
  omblen::Json metadata_;
  std::int64_t lease_timeout_;
  std::optional<std::string> workflow_guid_;
  std::optional<std::string> lease_guid_;
  std::optional<omblen::DateTime> lease_expiry_time_;
  std::string guid_;
  omblen::Clock clock_;
};

}  // namespace velder
