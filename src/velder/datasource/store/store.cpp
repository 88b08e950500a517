/*
 * Implements the backend-independent half of the store contract. Calls that take record data or a
 * lease expiry check it first and only then enter the backend's do_ hook, so a failed check stops
 * the call before backend code runs. The record builders complete a copy of the caller's data and
 * check it against a schema, while the helpers for sorting, filtering and paging give backends one
 * shared set of rules. The base holds just a name and a clock, both set at construction.
 */
#include "velder/datasource/store/store.hpp"

#include <fmt/ranges.h>

#include <algorithm>

#include "omblen/uuid.hpp"
#include "omblen/validator/validators.hpp"
#include "velder/utils/schemas.hpp"

namespace velder::datasource::store {

namespace {

namespace ov = omblen::validator;

void check_mapping(const omblen::Json& data) { ov::check_argument(ov::is_mapping, ov::Value(data)); }

// Reduces both forms of an expiry to a date-time, so the lease hooks never see text. Text is
// checked before it is parsed; whether the time lies in the past is not looked at here.
omblen::DateTime checked_expiration(const Store::Expiration& expiration) {
  if (const auto* t = std::get_if<omblen::DateTime>(&expiration)) {
    ov::check_argument(ov::is_datetime, ov::Value(*t));
    return *t;
  }
  const std::string& text = std::get<std::string>(expiration);
  ov::check_argument(ov::is_datetime, ov::Value(text));
  return omblen::parse_canonical(text);
}

// The text form of data inside messages; never fails for want of a JSON form.
std::string text_of(const omblen::Json& data) { return ov::Value(data).str(); }

}  // namespace

Store::Store(std::optional<std::string> base_name, omblen::Clock clock)
    : base_name_(std::move(base_name)), clock_(omblen::clock_or_utcnow(std::move(clock))) {}

// An empty type word counts as a missing one. str() calls this, so it throws too for a class that
// gives no word.
std::string Store::get_type() const {
  if (auto word = store_type(); word && !word->empty()) return *word;
  throw omblen::NotImplementedError(
      "Subclasses must have either a get_type() method, or specify a store_type.");
}

const Store::ValidSorts& Store::valid_sorts() const {
  static const ValidSorts none;
  return none;
}

namespace {

// Shared by the default key operations; because it never returns, those with a result need no
// return statement.
[[noreturn]] void no_keys(const Store& store) {
  throw omblen::NotImplementedError(store.str() + " keeps no idempotency keys");
}

}  // namespace

std::optional<KeyBinding> Store::get_key_binding(const std::string&) { no_keys(*this); }
std::optional<KeyBinding> Store::set_raw_data_for_key(const KeyBinding&, const std::string&, omblen::DateTime,
                                                      omblen::DateTime) {
  no_keys(*this);
}
std::optional<std::size_t> Store::raw_data_size(const std::string&) noexcept { return std::nullopt; }
void Store::bind_key(const KeyBinding&) { no_keys(*this); }
bool Store::remove_key_binding(const std::string&, std::optional<omblen::DateTime>) { no_keys(*this); }
std::vector<KeyBinding> Store::key_bindings_created_before(omblen::DateTime) { no_keys(*this); }

std::string Store::str() const { return "Store(" + get_type() + ")/" + base_name_.value_or("None"); }

Store::WorkflowPage Store::get_workflows(const WorkflowQuery& query) { return do_get_workflows(query); }

void Store::update_workflow(const std::string& workflow_guid, omblen::Json& data) {
  check_mapping(data);
  do_update_workflow(workflow_guid, data);
}

std::string Store::create_new_workflow_from_data(const omblen::Json& data,
                                                 const std::optional<std::string>& guid_) {
  check_mapping(data);
  return do_create_new_workflow_from_data(data, guid_);
}

void Store::update_jobspec(const std::string& jobspec_guid, const omblen::Json& data) {
  check_mapping(data);
  do_update_jobspec(jobspec_guid, data);
}

std::string Store::create_new_jobspec_from_data(const std::optional<std::string>& workflow_guid,
                                                const omblen::Json& data,
                                                const std::optional<std::string>& guid_) {
  check_mapping(data);
  return do_create_new_jobspec_from_data(workflow_guid, data, guid_);
}

// Built from the backend's get_jobspec and the public update_jobspec, so the changed record passes
// the argument check and the backend's own update rules again. Nothing is stored until that last
// call; a failure before it leaves the kept record untouched.
void Store::update_jobspec_status(const std::string& jobspec_guid, const std::string& status,
                                  const std::string& reason) {
  omblen::Json record = get_jobspec(jobspec_guid);
  record["status"].push_back(status);
  record["status_change_times"].push_back(omblen::canonical_text(now()));
  record["reason"] = reason;
  update_jobspec(jobspec_guid, record);
}

// The expiry is checked while the hook's argument is being built, so a bad one throws before the
// backend looks for the jobspec.
std::string Store::lease_jobspec(const std::string& jobspec_guid, const Expiration& expiration_to_set) {
  return do_lease_jobspec(jobspec_guid, checked_expiration(expiration_to_set));
}

void Store::renew_lease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid,
                                const Expiration& expiration_to_set) {
  do_renew_lease_jobspec(jobspec_guid, lease_guid, checked_expiration(expiration_to_set));
}

void Store::validate_sort(std::string_view datatype, const std::vector<std::string>& sort_fields) const {
  const ValidSorts& sorts = valid_sorts();
  auto it = sorts.find(datatype);
  // A datatype without an entry, or with an empty list, accepts every field.
  if (it == sorts.end() || it->second.empty()) return;
  const std::vector<std::string>& allowed = it->second;
  for (const std::string& field : sort_fields) {
    // Fields are compared whole, including a leading "-". With only "modified" listed, "-modified"
    // is refused, so a backend has to list each direction it allows.
    if (std::find(allowed.begin(), allowed.end(), field) == allowed.end())
      throw omblen::NotImplementedError(
          fmt::format("Sorting by {} not allowed. Valid sort fields: {}", field, fmt::join(allowed, ", ")));
  }
}

std::string Store::metadata_text(const omblen::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  // Unsigned comes before signed so that values above the signed 64-bit maximum keep their digits.
  // For example, 7 gives "7" and true gives "True"; fractions, arrays and objects fall through to
  // the JSON text.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return text_of(value);
}

// Filters combine as "and": the first missing key or differing text settles the answer. Values are
// compared as text, so a filter value "7" matches both the number 7 and the string "7".
bool Store::metadata_doesnt_match(const omblen::Json& workflow, const Filters& filters) {
  if (filters.empty()) return false;
  const auto meta = workflow.is_object() ? workflow.find("metadata") : workflow.end();
  // With at least one filter given, a record without a metadata object can't match.
  if (meta == workflow.end() || !meta->is_object()) return true;
  for (const auto& [key, value] : filters) {
    auto it = meta->find(key);
    if (it == meta->end() || metadata_text(*it) != value) return true;
  }
  return false;
}

bool Store::in_page(std::size_t n, std::size_t offset, std::optional<std::size_t> limit) noexcept {
  if (n <= offset) return false;
  // The check above guarantees n > offset, so the unsigned subtraction can't wrap, and no offset +
  // limit sum is formed that could overflow. With offset 10 and limit 5, n = 15 gives 5 and is on
  // the page, n = 16 gives 6 and is not; limit 0 admits nothing.
  return !limit || n - offset <= *limit;
}

omblen::Json Store::_create_workflow_dict(const omblen::Json& data,
                                          const std::optional<std::string>& guid) const {
  omblen::Json record = data;
  // The clock is read once, so "created" and "modified" are identical in a new record.
  const std::string stamp = omblen::canonical_text(now());
  record["guid"] = guid ? *guid : omblen::uuid1_hex();
  record["created"] = stamp;
  record["modified"] = stamp;
  // Checked only after the guid and times are set, so the schema sees the record in its final
  // form.
  if (auto detail = utils::WORKFLOW_SCHEMA.problems(record))
    throw omblen::ValueError(fmt::format("Invalid workflow data: {} ({})", text_of(record), *detail));
  return record;
}

omblen::Json Store::_create_jobspec_dict(const std::optional<std::string>& workflow_guid,
                                         const omblen::Json& data,
                                         const std::optional<std::string>& guid) const {
  omblen::Json record = data;
  record["guid"] = guid ? *guid : omblen::uuid1_hex();
  record["workflow_guid"] = workflow_guid ? omblen::Json(*workflow_guid) : omblen::Json(nullptr);
  if (auto detail = utils::JOBSPEC_SCHEMA.problems(record))
    throw omblen::ValueError(fmt::format("Invalid jobspec data: {} ({})", text_of(data), *detail));
  return record;
}

omblen::validator::Value as_value(const Store& store) {
  // Wrapped under the base type Store because check_is_store asks for exactly that type. The text
  // form is computed here, so a store without a type word throws at this point.
  return omblen::validator::Value(omblen::validator::Object::ref<Store>(store, store.str()));
}

namespace validators {

omblen::validator::Value check_is_store(const omblen::validator::Value& value) {
  const omblen::validator::Object* object = value.object();
  // Rejects values that hold no object as well as objects of another type; a store passes through
  // unchanged.
  if (object == nullptr || object->as<Store>() == nullptr) detail::throw_not_a_store(value.str());
  return value;
}

}  // namespace validators

namespace detail {

void throw_not_a_store(const std::string& text) { throw omblen::ValueError("Not a store: " + text); }

}  // namespace detail

}  // namespace velder::datasource::store
