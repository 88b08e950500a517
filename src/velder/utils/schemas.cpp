/*
 * Checks JSON records against a table of top-level keys and types, and renders the same table as a
 * JSON Schema document. problems() walks the table for missing or mistyped keys, then the record
 * for unlisted ones; validator() wraps it and throws its detail as an error. json_schema() does
 * not go through that check, so has_type and json_type must stay in step: a new FieldType needs a
 * case in both, and in expected_text for the messages.
 */
#include "velder/utils/schemas.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "omblen/errors.hpp"
#include "omblen/time.hpp"
#include "omblen/validator/validators.hpp"

namespace velder::utils {

namespace {

std::string_view expected_text(FieldType type) {
  switch (type) {
    case FieldType::text:
      return "text";
    case FieldType::object:
      return "object";
    case FieldType::array:
      return "array";
    case FieldType::integer:
      return "integer";
    case FieldType::datetime:
      return "date-time";
    case FieldType::text_or_null:
      return "text or null";
    case FieldType::text_or_object:
      return "text or object";
  }
  // Reached only by a value that is no enumerator. Without a default label, compilers can warn
  // when a new FieldType has no case.
  return "?";
}

// Signed and unsigned numbers both read "integer", matching what has_type accepts for one. A
// number written as 3.0 is stored as a float, so it reads "fraction" and fails an integer field.
std::string_view actual_text(const omblen::Json& value) {
  switch (value.type()) {
    case omblen::Json::value_t::null:
      return "null";
    case omblen::Json::value_t::boolean:
      return "boolean";
    case omblen::Json::value_t::number_integer:
    case omblen::Json::value_t::number_unsigned:
      return "integer";
    case omblen::Json::value_t::number_float:
      return "fraction";
    case omblen::Json::value_t::string:
      return "text";
    case omblen::Json::value_t::array:
      return "array";
    case omblen::Json::value_t::object:
      return "object";
    default:
      return "other";
  }
}

bool has_type(FieldType type, const omblen::Json& value) {
  switch (type) {
    case FieldType::text:
      return value.is_string();
    case FieldType::object:
      return value.is_object();
    case FieldType::array:
      return value.is_array();
    case FieldType::integer:
      return value.is_number_integer();
    case FieldType::datetime:
      return omblen::validator::parseable_datetime(omblen::validator::Value(value));
    case FieldType::text_or_null:
      return value.is_string() || value.is_null();
    case FieldType::text_or_object:
      return value.is_string() || value.is_object();
  }
  return false;
}

// The double braces hold one pair whose first part is text, which the JSON library turns into an
// object, here {"type": "string"}, and not into a nested array.
omblen::Json json_type(FieldType type) {
  switch (type) {
    case FieldType::text:
      return {{"type", "string"}};
    case FieldType::object:
      return {{"type", "object"}};
    case FieldType::array:
      return {{"type", "array"}};
    case FieldType::integer:
      return {{"type", "integer"}};
    case FieldType::datetime:
      return {{"type", "string"}, {"pattern", std::string(omblen::DATETIME_REGEX)}};
    case FieldType::text_or_null:
      // A list under "type" means that a value of either type conforms, as in has_type.
      return {{"type", omblen::Json::array({"string", "null"})}};
    case FieldType::text_or_object:
      return {{"type", omblen::Json::array({"string", "object"})}};
  }
  return omblen::Json::object();
}

}  // namespace

std::optional<std::string> RecordSchema::problems(const omblen::Json& record) const {
  // The lookups by key below need an object, so anything else ends the check with this single
  // message.
  if (!record.is_object()) return fmt::format("the {} is not an object (got {})", name_, actual_text(record));

  std::vector<std::string> found;
  for (const SchemaField& field : fields_) {
    auto it = record.find(std::string(field.key));
    if (it == record.end()) {
      // With all_required_ false an absent key is no problem, so an empty object conforms to an
      // update schema.
      if (all_required_) found.push_back(fmt::format("'{}' is missing", field.key));
    } else if (!has_type(field.type, *it)) {
      // Without this case a malformed timestamp would read "expected date-time, got text", which
      // hides that the content was refused and not the JSON type.
      const bool text_not_time = field.type == FieldType::datetime && it->is_string();
      found.push_back(fmt::format("'{}' has the wrong type (expected {}, got {})", field.key,
                                  expected_text(field.type),
                                  text_not_time ? "text that is no canonical date-time" : actual_text(*it)));
    }
  }
  // Unlisted keys are reported after the problems of listed ones. The scan of the table for each
  // key is cheap: the longest table has 14 entries.
  for (const auto& [key, value] : record.items()) {
    bool listed = false;
    for (const SchemaField& field : fields_) listed = listed || field.key == key;
    if (!listed) found.push_back(fmt::format("'{}' is not allowed", key));
  }
  if (found.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(found, "; "));
}

omblen::Json RecordSchema::json_schema() const {
  omblen::Json properties = omblen::Json::object();
  omblen::Json required = omblen::Json::array();
  for (const SchemaField& field : fields_) {
    properties[std::string(field.key)] = json_type(field.type);
    if (all_required_) required.push_back(std::string(field.key));
  }
  // "additionalProperties": false is the counterpart of the unlisted-key loop in problems().
  omblen::Json doc = {{"$schema", "http://json-schema.org/draft-04/schema#"},
                      {"title", std::string(name_)},
                      {"type", "object"},
                      {"properties", std::move(properties)},
                      {"additionalProperties", false}};
  // Draft 4 does not allow an empty "required" list.
  if (!required.empty()) doc["required"] = std::move(required);
  return doc;
}

omblen::validator::Validator RecordSchema::validator() const {
  const RecordSchema* schema = this;
  return omblen::validator::Validator{
      std::string(name_) + " schema",
      [schema](const omblen::validator::Value& value) -> omblen::validator::Value {
        const omblen::Json* json = value.json();
        if (json == nullptr) throw omblen::ValueError(fmt::format("the {} is not JSON data", schema->name()));
        // The detail becomes the message as it stands; a conforming value is passed on unchanged.
        if (auto detail = schema->problems(*json)) throw omblen::ValueError(*detail);
        return value;
      }};
}

}  // namespace velder::utils
