// The workflow store contract. A store holds workflows, job specifications
// ("jobspecs"), leases on jobspecs and raw data elements (opaque texts under a
// guid). Every backend answers this one contract; the text form is
// Store({type word})/{name}.
//
// Records are JSON objects (omblen::Json) checked against the schemas of
// velder/utils/schemas.hpp; date-times inside them are canonical timestamp text
// ("%Y-%m-%dT%H:%M:%S.%fZ"). Every guid a store makes is a version 1 UUID as 32
// lower-case hex digits; callers may pass guids of their own, taken as text.
//
// Argument checks run before any work, in the base, for every backend: record
// data must be a JSON object, a lease expiry a date-time or text in the
// canonical form. A failed check is the argument check's omblen::ValueError and
// leaves the store unchanged.
//
// Error kinds (each backend adds its messages):
//   omblen::ValueError          a bad argument, invalid data, a missing workflow,
//                               jobspec or raw element, a lease guid that does
//                               not match
//   omblen::IOError             a lease conflict, an unexpected failure to read
//   omblen::NotImplementedError a sort field the backend does not allow
//   velder::StorageFailure      the backend cannot save (UnsupportedData: data
//                               the medium cannot hold)
//
// Leases: at most one per jobspec, a lease guid and an expiry (UTC). A lease is
// valid while now <= expiry. Of several callers that lease one unleased (or
// expired) jobspec at once, at most one gets a lease.
//
// Thread-safety: each backend states its own. Store objects are not copyable;
// the clock, given at construction, must be safe to call from every thread
// that uses the store.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/time.hpp"
#include "omblen/validator/validator.hpp"
#include "omblen/validator/value.hpp"
#include "velder/utils/text_form.hpp"

namespace velder::datasource::store {

// A lease expiry as callers give it: a date-time, or text that must parse in the
// canonical timestamp form (checked when the operation runs).
using Expiration = std::variant<omblen::DateTime, std::string>;
// Filters of get_workflows: named text values, in the order given.
using Filters = std::vector<std::pair<std::string, std::string>>;
// Data type name ("workflows") to the sort fields allowed for it. A type without
// an entry, or with an empty list, allows every field.
using ValidSorts = std::map<std::string, std::vector<std::string>, std::less<>>;

// The arguments of get_workflows, for designated initialisers:
//   store.get_workflows({.sort = {"-modified"}, .limit = 10, .filters = {{"team", "a"}}});
struct WorkflowQuery {
  // Sort fields in order; a leading "-" asks for descending order.
  std::vector<std::string> sort = {};
  // Absent: unlimited.
  std::optional<std::size_t> limit = std::nullopt;
  std::size_t offset = 0;
  Filters filters = {};
};

// The answer of get_workflows; binds as auto [total, workflows].
struct WorkflowPage {
  // Every matching workflow, whatever the page.
  std::size_t total = 0;
  // The workflows numbered n with offset < n <= offset + limit, in result order.
  std::vector<omblen::Json> workflows = {};
};

// An idempotency key bound to the raw element made for the first request
// that carried it.
struct KeyBinding {
  // The caller's key, as given (any text; the caller checks its form).
  std::string key;
  // The raw element's guid (the executor's job id).
  std::string guid;
  // What tells a repeat of the first request from another one (a digest of it).
  std::string request_digest;
  omblen::DateTime created;
  // Written with the element but not yet made durable by bind_key: the
  // request that made it has not been answered, and may never be.
  bool pending = false;

  bool operator==(const KeyBinding&) const = default;
};

class Store {
 public:
  using Expiration = store::Expiration;
  using Filters = store::Filters;
  using ValidSorts = store::ValidSorts;
  using WorkflowQuery = store::WorkflowQuery;
  using WorkflowPage = store::WorkflowPage;

  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- identity ---------------------------------------------------------------

  // The name given at construction; its meaning belongs to the backend.
  const std::optional<std::string>& base_name() const noexcept { return base_name_; }
  const std::optional<std::string>& name() const noexcept { return base_name_; }

  // The class's type word; absent on the contract itself.
  virtual std::optional<std::string> store_type() const { return std::nullopt; }
  // store_type(), or omblen::NotImplementedError when there is none.
  virtual std::string get_type() const;
  // The sort fields allowed per data type; empty (no restriction) here.
  virtual const ValidSorts& valid_sorts() const;

  // "Store({type word})/{name}" ("None" for an absent name).
  std::string str() const;

  // --- workflows ----------------------------------------------------------------

  // ValueError: no such workflow; IOError: it cannot be read.
  virtual omblen::Json get_workflow(const std::string& workflow_guid) = 0;

  // The matching workflows, sorted, then paged. NotImplementedError for a sort
  // field that valid_sorts() does not allow (see validate_sort).
  WorkflowPage get_workflows(const WorkflowQuery& query = {});

  // Replaces the whole record (nothing is merged). Backends that stamp
  // "modified" write it into `data` itself, which the caller then sees.
  // ValueError: data not an object, no such workflow, data invalid;
  // StorageFailure.
  void update_workflow(const std::string& workflow_guid, omblen::Json& data);

  // Builds the record with _create_workflow_dict and stores it; returns its
  // guid (`guid_`, or a new one). `data` is never changed.
  std::string create_new_workflow_from_data(const omblen::Json& data,
                                            const std::optional<std::string>& guid_ = std::nullopt);

  // The guids of the workflow's jobspecs. ValueError: no such workflow.
  virtual std::vector<std::string> get_jobspec_ids_for_workflow(const std::string& workflow_guid) = 0;

  // --- jobspecs -------------------------------------------------------------------

  // ValueError: no such jobspec (callers take this as "not stored yet");
  // IOError: it cannot be read.
  virtual omblen::Json get_jobspec(const std::string& jobspec_guid) = 0;

  // Replaces the whole record. ValueError: data not an object, no such jobspec,
  // data invalid; StorageFailure.
  void update_jobspec(const std::string& jobspec_guid, const omblen::Json& data);

  // Builds the record with _create_jobspec_dict and stores it; returns its guid.
  // An absent workflow guid is stored as null in the record.
  std::string create_new_jobspec_from_data(const std::optional<std::string>& workflow_guid,
                                           const omblen::Json& data,
                                           const std::optional<std::string>& guid_ = std::nullopt);

  // Appends `status` (not checked) to the record's "status", now as canonical
  // text to "status_change_times", sets "reason", and writes the record back
  // with update_jobspec. A plain read-modify-write here: a concurrent write
  // between the read and the write is lost. Backends may replace it.
  virtual void update_jobspec_status(const std::string& jobspec_guid, const std::string& status,
                                     const std::string& reason);

  // --- leases ---------------------------------------------------------------------
  // The in-process and filesystem stores keep leases apart from the records:
  // there these never change a jobspec record's "lease_guid" or
  // "lease_expiry_time". The database store keeps the lease in the jobspec's
  // row, so its records show it.

  // Takes the lease and returns the new lease guid. ValueError: no such jobspec;
  // IOError: validly leased by someone; StorageFailure.
  std::string lease_jobspec(const std::string& jobspec_guid, const Expiration& expiration_to_set);

  // Replaces the expiry of the lease `lease_guid`, valid or expired. ValueError:
  // another lease guid, no such jobspec; IOError: not leased; StorageFailure.
  void renew_lease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid,
                           const Expiration& expiration_to_set);

  // Releases the lease. ValueError: another lease guid, no such jobspec;
  // IOError: not leased; StorageFailure. A backend may answer a lease
  // identifier; none of the backends here does (std::nullopt).
  virtual std::optional<std::string> unlease_jobspec(const std::string& jobspec_guid,
                                                     const std::string& lease_guid) = 0;

  // --- raw data ---------------------------------------------------------------------

  // Stores `data` under a new guid and returns it. StorageFailure.
  virtual std::string set_raw_data(const std::string& data) = 0;
  // Stores `data` under `guid`; without `force` the element must exist already
  // (ValueError), with it the element is created when missing. StorageFailure.
  virtual void set_raw_data_by_guid(const std::string& guid, const std::string& data, bool force = false) = 0;
  // The element's text. ValueError: no such element; IOError: it cannot be read.
  virtual std::string get_raw_data(const std::string& guid) = 0;
  // The size in bytes of the element's text when the backend can tell it
  // without reading the text (a stat of its file, a look in memory), so that
  // a caller can decide where to read a big one; absent when it cannot (the
  // contract's default) or when there is no such element. Never throws.
  virtual std::optional<std::size_t> raw_data_size(const std::string& guid) noexcept;

  // Removes the store's data. StorageFailure: the store cannot be destroyed.
  virtual void destroy() = 0;

  // --- idempotency keys -------------------------------------------------------------
  // Bindings of caller keys to raw elements, kept beside them. Backends without
  // them (the contract's defaults) throw omblen::NotImplementedError "%s keeps
  // no idempotency keys" with the text form. A binding is never taken for a
  // record by any other operation.
  //
  // The order of a keyed creation is: get_key_binding; set_raw_data_for_key;
  // the caller's own step (queueing the job); bind_key. A backend that can
  // write in one transaction with the element (database) writes the binding
  // there, pending, and bind_key marks it bound; one that cannot
  // (filesystem) writes it in bind_key only. A binding thus never names an
  // element that does not exist, and a bound one names an element whose
  // caller's step was done.

  // The binding of `key`, expired or not; absent when there is none (or its
  // file does not read). IOError / StorageFailure when it cannot be read.
  virtual std::optional<KeyBinding> get_key_binding(const std::string& key);

  // Creates (or replaces) raw element binding.guid with `data`, as
  // set_raw_data_by_guid with force does. A backend that writes bindings
  // here writes a pending one in the same transaction, unless a binding of
  // the key exists that was created at or after `expired_before` and is
  // bound or (pending) was created at or after `abandoned_before`: then
  // nothing is written and that binding is returned. Otherwise absent.
  // StorageFailure.
  virtual std::optional<KeyBinding> set_raw_data_for_key(const KeyBinding& binding, const std::string& data,
                                                         omblen::DateTime expired_before,
                                                         omblen::DateTime abandoned_before);

  // Makes the binding durable and bound, over any older binding of its key
  // where set_raw_data_for_key wrote none; else marks the pending binding
  // bound, StorageFailure when the key no longer names binding.guid pending
  // (taken over or removed meanwhile). StorageFailure.
  virtual void bind_key(const KeyBinding& binding);

  // Removes the binding of `key`, with `created_before` only when it was
  // created before that time; false when nothing was removed. StorageFailure.
  virtual bool remove_key_binding(const std::string& key,
                                  std::optional<omblen::DateTime> created_before = std::nullopt);

  // The bindings created before `cutoff`, for an expiry sweep (which removes
  // each with remove_key_binding and `created_before`, so that a binding made
  // again meanwhile stays). StorageFailure / IOError when they cannot be
  // listed.
  virtual std::vector<KeyBinding> key_bindings_created_before(omblen::DateTime cutoff);

  // --- shared rules -------------------------------------------------------------------

  // Checks the sort fields in order against valid_sorts()[datatype]; the first
  // one not allowed throws NotImplementedError naming it and the fields that
  // are allowed.
  void validate_sort(std::string_view datatype, const std::vector<std::string>& sort_fields) const;

  // True when at least one filter (key, value) fails: the key is not in the
  // workflow's "metadata" object, or `value` differs from metadata_text of the
  // value under it. No filters: false.
  static bool metadata_doesnt_match(const omblen::Json& workflow, const Filters& filters);

  // The text a metadata value is compared as: text as it is, whole numbers in
  // decimal, "True", "False", "None"; other values as compact JSON.
  static std::string metadata_text(const omblen::Json& value);

  // Whether the n-th result (counted from 1) is on the page.
  static bool in_page(std::size_t n, std::size_t offset, std::optional<std::size_t> limit) noexcept;

 protected:
  // `clock` is read for record times and lease expiry (empty: utcnow).
  explicit Store(std::optional<std::string> base_name, omblen::Clock clock = {});

  omblen::DateTime now() const { return clock_(); }

  // A complete, checked workflow record: a deep copy of `data` with "guid"
  // (given or new) and "created" = "modified" = now set over anything the data
  // held. ValueError naming the completed record and the schema's detail when
  // the record does not pass WORKFLOW_SCHEMA.
  omblen::Json _create_workflow_dict(const omblen::Json& data, const std::optional<std::string>& guid) const;

  // A complete, checked jobspec record: a deep copy of `data` with "guid" and
  // "workflow_guid" (null when absent) set. ValueError naming the data as given
  // and the schema's detail when it does not pass JOBSPEC_SCHEMA. No times are added.
  omblen::Json _create_jobspec_dict(const std::optional<std::string>& workflow_guid, const omblen::Json& data,
                                    const std::optional<std::string>& guid) const;

  // The backends' operations, called after the argument checks. The expiry
  // arrives as a date-time.
  virtual WorkflowPage do_get_workflows(const WorkflowQuery& query) = 0;
  virtual void do_update_workflow(const std::string& workflow_guid, omblen::Json& data) = 0;
  virtual std::string do_create_new_workflow_from_data(const omblen::Json& data,
                                                       const std::optional<std::string>& guid_) = 0;
  virtual void do_update_jobspec(const std::string& jobspec_guid, const omblen::Json& data) = 0;
  virtual std::string do_create_new_jobspec_from_data(const std::optional<std::string>& workflow_guid,
                                                      const omblen::Json& data,
                                                      const std::optional<std::string>& guid_) = 0;
  virtual std::string do_lease_jobspec(const std::string& jobspec_guid,
                                       omblen::DateTime expiration_to_set) = 0;
  virtual void do_renew_lease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid,
                                      omblen::DateTime expiration_to_set) = 0;

 private:
  std::optional<std::string> base_name_;
  omblen::Clock clock_;
};

// A store as a value for argument specifications: wrapped as Store (whatever
// its class), with its text form. The Value refers to the store without owning
// it.
omblen::validator::Value as_value(const Store& store);

namespace validators {
// Passes a value holding a store (see as_value); otherwise omblen::ValueError
// "Not a store: %s" with the value's text form.
omblen::validator::Value check_is_store(const omblen::validator::Value& value);
inline const omblen::validator::Validator is_store{"is_store", &check_is_store};
}  // namespace validators

// is_store: the argument itself when it is a store of any backend, else
// omblen::ValueError "Not a store: %s" with its text form (a null pointer reads
// "None"; an object with str() shows it; JSON its compact text; anything else
// its type name).
namespace detail {

template <class T>
std::string text_form(const T& value) {
  return utils::text_form(value, [](const omblen::Json& j) { return omblen::validator::Value(j).str(); });
}

[[noreturn]] void throw_not_a_store(const std::string& text);

}  // namespace detail

inline Store& is_store(Store& store) { return store; }
inline const Store& is_store(const Store& store) { return store; }

template <class T>
requires(!std::is_base_of_v<Store, T>) Store& is_store(T& value) {
  if constexpr (std::is_polymorphic_v<T>) {
    if (auto* s = dynamic_cast<Store*>(&value)) return *s;
  }
  detail::throw_not_a_store(detail::text_form(value));
}

template <class T>
requires(!std::is_base_of_v<Store, T>) const Store& is_store(const T& value) {
  if constexpr (std::is_polymorphic_v<T>) {
    if (auto* s = dynamic_cast<const Store*>(&value)) return *s;
  }
  detail::throw_not_a_store(detail::text_form(value));
}

template <class T>
auto* is_store(T* value) {
  if (value == nullptr) detail::throw_not_a_store("None");
  return &is_store(*value);
}

}  // namespace velder::datasource::store
