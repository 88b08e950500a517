/*
 * Runs validator specifications against argument values and turns failures into errors with fixed
 * wording. A call's arguments are matched to their specifications by index or name, each goes
 * through the single-value check, and that picks no check, one validator or a list of
 * alternatives. A failing single validator raises BadParameterException, which the outermost
 * functions rewrap as a plain ValueError with the cause nested. Other errors pass through those
 * functions unchanged.
 */
#include "omblen/validator/validator.hpp"

#include <fmt/format.h>

#include <exception>

namespace omblen::validator {

namespace {

std::string alternative_text(const Alternative& a) {
  if (std::holds_alternative<NullMarker>(a)) return "null";
  return std::get<Validator>(a).str();
}

}  // namespace

std::string ParamSpec::str() const {
  switch (form_) {
    case Form::absent:
      return "absent";
    case Form::single:
      return single_.str();
    case Form::alternatives:
      break;
  }
  // An empty sequence gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < alternatives_.size(); ++i) {
    if (i > 0) out += ", ";
    out += alternative_text(alternatives_[i]);
  }
  return out + "]";
}

Value validate(const Validator& validator, const Value& param_value, bool coerce_) {
  // Tested outside the try block, so a missing function gives a plain ValueError and not a
  // BadParameterException; the outer functions therefore do not rewrap it.
  if (!validator.check)
    throw ValueError(fmt::format("Cannot use a non-callable as a parameter validator: {}", validator.str()));
  Value result;
  try {
    result = validator.check(param_value);
  } catch (...) {
    std::throw_with_nested(BadParameterException(fmt::format(
        "Parameter {} failed validation ({})", param_value.str(), exception_text(std::current_exception()))));
  }
  // The check has run in either case; without coercion only its converted result is discarded.
  return coerce_ ? result : param_value;
}

Value validate_param(const ParamSpec& param_validator, const Value& param_value, bool coerce_) {
  switch (param_validator.form()) {
    case ParamSpec::Form::absent:
      return param_value;
    case ParamSpec::Form::single:
      return validate(param_validator.validator(), param_value, coerce_);
    case ParamSpec::Form::alternatives:
      break;
  }
  // Order matters: the first alternative that accepts ends the search, and with coercion on it
  // also decides the converted value.
  for (const Alternative& alternative : param_validator.alternative_list()) {
    if (std::holds_alternative<NullMarker>(alternative)) {
      if (param_value.is_null()) return param_value;
      continue;
    }
    try {
      return validate(std::get<Validator>(alternative), param_value, coerce_);
    } catch (...) {
      // Any failure, including a validator that cannot be run, moves on to the
      // next alternative.
    }
  }
  // The failures of the single alternatives are not kept. This is no BadParameterException, so it
  // leaves ArgumentChecks::check with its own wording. An empty sequence comes straight here.
  throw ValueError(
      fmt::format("No validator in list validated {} ({})", param_value.str(), param_validator.str()));
}

PositionalValues internal_validate_positionals(const PositionalSpec& positional_args,
                                               const PositionalValues& positional_arg_values, bool coerce_) {
  PositionalValues out;
  out.reserve(positional_arg_values.size());
  for (std::size_t i = 0; i < positional_arg_values.size(); ++i) {
    if (i < positional_args.size())
      out.push_back(validate_param(positional_args[i], positional_arg_values[i], coerce_));
    else
      out.push_back(positional_arg_values[i]);
  }
  return out;
}

KeywordValues internal_validate_keywords(const KeywordSpec& keyword_args,
                                         const KeywordValues& keyword_arg_values, bool coerce_) {
  KeywordValues out;
  out.reserve(keyword_arg_values.size());
  // Walks the values, not the specification, which keeps the passed order and checks a repeated
  // name each time it occurs.
  for (const auto& [name, value] : keyword_arg_values) {
    auto it = keyword_args.find(name);
    if (it == keyword_args.end())
      out.emplace_back(name, value);
    else
      out.emplace_back(name, validate_param(it->second, value, coerce_));
  }
  return out;
}

// `args` is the function's own copy, so a failure midway leaves no half-converted arguments with
// the caller.
Arguments ArgumentChecks::check(Arguments args) const {
  try {
    if (positionals_)
      args.positional = internal_validate_positionals(*positionals_, args.positional, coerce_);
    if (keywords_) args.keyword = internal_validate_keywords(*keywords_, args.keyword, coerce_);
  } catch (const BadParameterException& e) {
    // The new exception nests the BadParameterException, which in turn nests the validator's own
    // failure, so the whole chain can be unwound.
    std::throw_with_nested(ValueError(fmt::format("Failed to validate: {}, {}", e.what(), e.what())));
  }
  return args;
}

ArgumentChecks coerce_or_error(std::optional<PositionalSpec> positionals, std::optional<KeywordSpec> keywords,
                               bool coerce_) {
  return ArgumentChecks(std::move(positionals), std::move(keywords), coerce_);
}

// Same rewrapping as ArgumentChecks::check, so a single checked argument fails with the same text
// as a whole call.
Value check_argument(const ParamSpec& param_validator, const Value& param_value, bool coerce_) {
  try {
    return validate_param(param_validator, param_value, coerce_);
  } catch (const BadParameterException& e) {
    std::throw_with_nested(ValueError(fmt::format("Failed to validate: {}, {}", e.what(), e.what())));
  }
}

}  // namespace omblen::validator
