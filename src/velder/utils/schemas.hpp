// The record schemas of the workflow stores: which top-level keys a workflow or
// jobspec record (or the changed fields of an update) may and must hold, and the
// type of each. Only the top level is checked; the contents of arrays and
// objects are free.
//
// The schemas are constant tables, usable from static initialisation and from
// any number of threads. json_schema() renders each as a JSON Schema (draft 4)
// document for tools that speak that language.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "omblen/json.hpp"
#include "omblen/validator/validator.hpp"

namespace velder::utils {

enum class FieldType {
  text,
  object,
  array,
  integer,   // a whole number
  datetime,  // text in the canonical timestamp form that names a valid moment
  text_or_null,
  text_or_object,
};

struct SchemaField {
  std::string_view key;
  FieldType type;
};

class RecordSchema {
 public:
  // `all_required`: every listed key must be present (records); otherwise every
  // key is optional (updates). Keys not listed are never allowed.
  constexpr RecordSchema(std::string_view name, std::span<const SchemaField> fields, bool all_required)
      : name_(name), fields_(fields), all_required_(all_required) {}

  std::string_view name() const noexcept { return name_; }
  std::span<const SchemaField> fields() const noexcept { return fields_; }
  bool all_required() const noexcept { return all_required_; }

  // nullopt when `record` conforms; otherwise a detail naming every offending
  // key and its problem, joined by "; ", for example
  // "'version' is missing; 'metadata' has the wrong type (expected object, got
  // array); 'extra' is not allowed".
  std::optional<std::string> problems(const omblen::Json& record) const;
  bool conforms(const omblen::Json& record) const { return !problems(record).has_value(); }

  // The schema as a JSON Schema draft 4 document. A date-time field is rendered
  // as a string with the canonical shape as its pattern (the document cannot say
  // that the text must name a valid moment).
  omblen::Json json_schema() const;

  // A validator for argument specifications: passes a JSON value that conforms;
  // otherwise omblen::ValueError whose message is the detail. The validator
  // refers to this schema, which must outlive it (the four schemas below live as
  // long as the process).
  omblen::validator::Validator validator() const;

 private:
  std::string_view name_;
  std::span<const SchemaField> fields_;
  bool all_required_;
};

inline constexpr SchemaField WORKFLOW_FIELDS[] = {
    {"guid", FieldType::text},    {"metadata", FieldType::object},  {"unmanaged_inputs", FieldType::array},
    {"version", FieldType::text}, {"created", FieldType::datetime}, {"modified", FieldType::datetime},
    {"status", FieldType::text},
};

inline constexpr SchemaField JOBSPEC_FIELDS[] = {
    {"inputs", FieldType::array},
    {"outputs", FieldType::array},
    {"command", FieldType::text_or_object},
    {"queues", FieldType::array},
    {"status", FieldType::array},
    {"reason", FieldType::text},
    {"metadata", FieldType::array},
    {"lease_timeout", FieldType::integer},
    {"workflow_guid", FieldType::text_or_null},
    {"lease_guid", FieldType::text_or_null},
    {"lease_expiry_time", FieldType::text_or_null},
    {"status_change_times", FieldType::array},
    {"guid", FieldType::text},
    {"version", FieldType::text},
};

inline constexpr SchemaField WORKFLOW_UPDATE_FIELDS[] = {
    {"metadata", FieldType::object},
    {"modified", FieldType::datetime},
    {"status", FieldType::text},
};

inline constexpr SchemaField JOBSPEC_UPDATE_FIELDS[] = {
    {"workflow_guid", FieldType::text},
    {"status", FieldType::array},
    {"reason", FieldType::text},
    {"metadata", FieldType::array},
    {"lease_guid", FieldType::text},
    {"lease_expiry_time", FieldType::text},
    {"status_change_times", FieldType::array},
};

inline constexpr RecordSchema WORKFLOW_SCHEMA{"workflow", WORKFLOW_FIELDS, true};
inline constexpr RecordSchema JOBSPEC_SCHEMA{"jobspec", JOBSPEC_FIELDS, true};
inline constexpr RecordSchema WORKFLOW_UPDATE_SCHEMA{"workflow update", WORKFLOW_UPDATE_FIELDS, false};
inline constexpr RecordSchema JOBSPEC_UPDATE_SCHEMA{"jobspec update", JOBSPEC_UPDATE_FIELDS, false};

}  // namespace velder::utils
