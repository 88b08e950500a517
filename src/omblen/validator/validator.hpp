// Argument checks of the data sources. An operation declares a validator
// specification per argument (a list for arguments passed by position, a
// mapping for arguments passed by name); before the operation runs every argument
// with a specification goes through it and the first failed check ends the call
// with a ValueError carrying a fixed message.
//
//   // With the library of validators.hpp; one argument, checked on entry:
//   check_argument(is_postgres_name, base_name);
//   // A whole call; entries hold by index, absent entries ({}) check nothing:
//   static const ArgumentChecks CHECKS = coerce_or_error(PositionalSpec{{}, is_datetime});
//   CHECKS.check({{guid, expiration_to_set}});
//   // Alternatives, in order; null_marker accepts null and nothing else:
//   validate_param({null_marker, to_text}, owner);
//
// A specification is absent (no check), one validator, or a sequence of
// alternatives. The braces decide: `is_datetime` is one validator,
// `{is_datetime}` a sequence of one alternative (its failure reads "No validator
// in list validated ..."), `{}` is absent and ParamSpec::alternatives({}) an empty
// sequence, which accepts nothing.
//
// Positional specifications index the arguments as the caller passes them; a
// member function lists its arguments without the object itself.
//
// Coercion: with `coerce_` true the value a validator returns replaces the
// argument; otherwise arguments pass on exactly as given (every use in the data
// sources leaves it off).
//
// Nothing here holds state; specifications are read-only once built and may be
// used from any number of threads at once.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/validator/value.hpp"

namespace omblen::validator {

// A validator: takes one value and returns a value (the value itself or a
// converted one) or throws. Any exception, of whatever kind, is a failed check.
// A validator without a check function cannot be run.
struct Validator {
  std::string name;  // its text form in messages
  std::function<Value(const Value&)> check;

  const std::string& str() const noexcept { return name; }
};

// The element of a sequence of alternatives that accepts null and nothing else.
struct NullMarker {
  friend bool operator==(NullMarker, NullMarker) noexcept { return true; }
};
inline constexpr NullMarker null_marker{};

using Alternative = std::variant<NullMarker, Validator>;

// The validator specification of one argument.
class ParamSpec {
 public:
  enum class Form { absent, single, alternatives };

  // Absent: the argument passes without a check.
  ParamSpec() = default;
  // One validator.
  ParamSpec(Validator validator) : form_(Form::single), single_(std::move(validator)) {}
  // A sequence of alternatives, tried in order.
  ParamSpec(std::initializer_list<Alternative> alternatives)
      : form_(Form::alternatives), alternatives_(alternatives) {}
  static ParamSpec alternatives(std::vector<Alternative> alternatives) {
    ParamSpec spec;
    spec.form_ = Form::alternatives;
    spec.alternatives_ = std::move(alternatives);
    return spec;
  }

  Form form() const noexcept { return form_; }
  // Valid for Form::single.
  const Validator& validator() const noexcept { return single_; }
  // Valid for Form::alternatives.
  const std::vector<Alternative>& alternative_list() const noexcept { return alternatives_; }

  // Text form in messages: the validator's name, or the sequence as
  // "[null, is_datetime]"; "absent" when absent.
  std::string str() const;

 private:
  Form form_ = Form::absent;
  Validator single_;
  std::vector<Alternative> alternatives_;
};

using PositionalSpec = std::vector<ParamSpec>;
using KeywordSpec = std::map<std::string, ParamSpec, std::less<>>;

using PositionalValues = std::vector<Value>;
// Named argument values in the order they were passed.
using KeywordValues = std::vector<std::pair<std::string, Value>>;

struct Arguments {
  Arguments() = default;
  Arguments(PositionalValues positional_values, KeywordValues keyword_values = {})
      : positional(std::move(positional_values)), keyword(std::move(keyword_values)) {}

  PositionalValues positional;
  KeywordValues keyword;

  friend bool operator==(const Arguments&, const Arguments&) = default;
};

// Raised by validate when a validator fails: "Parameter %s failed validation
// (%s)" with the value's text form and the failure's message. Thrown through
// std::throw_with_nested, so the validator's failure is its nested cause. It is a
// ValueError: a failed check is a bad argument.
class BadParameterException : public ValueError {
 public:
  using ValueError::ValueError;
};

// Runs one validator. Returns its result when `coerce_` is true, else
// `param_value`. Throws BadParameterException when the validator fails, and
// ValueError naming the validator when it has no check function.
Value validate(const Validator& validator, const Value& param_value, bool coerce_ = false);

// Applies one specification to one value and returns the value to pass on.
// Absent: the value. Single: validate's result, its errors unchanged.
// Alternatives: the first that accepts decides (null_marker returns null for a
// null value); when none does, ValueError "No validator in list validated %s
// (%s)" with the value's and the sequence's text forms.
Value validate_param(const ParamSpec& param_validator, const Value& param_value, bool coerce_ = false);

// Applies a positional specification by index. Arguments beyond the list, and
// entries that are absent, pass without a check; entries beyond the arguments
// are ignored. Returns the new list, in order.
PositionalValues internal_validate_positionals(const PositionalSpec& positional_args,
                                               const PositionalValues& positional_arg_values,
                                               bool coerce_ = false);

// Applies a keyword specification to the named arguments in the order passed.
// Names without an entry pass without a check; entries without an argument play
// no part (nothing is required). Returns the new mapping, in the same order.
KeywordValues internal_validate_keywords(const KeywordSpec& keyword_args,
                                         const KeywordValues& keyword_arg_values, bool coerce_ = false);

// The checks of one operation, built by coerce_or_error.
class ArgumentChecks {
 public:
  ArgumentChecks(std::optional<PositionalSpec> positionals, std::optional<KeywordSpec> keywords, bool coerce_)
      : positionals_(std::move(positionals)), keywords_(std::move(keywords)), coerce_(coerce_) {}

  // Validates positional arguments, then named ones; stops at the first failure.
  // A BadParameterException becomes the validation ValueError, whose message
  // holds its text twice, with it as the nested cause; the errors
  // of alternatives and of validators that cannot be run pass unchanged. Returns
  // the arguments to call the operation with.
  Arguments check(Arguments args) const;

  // Wraps an operation taking Arguments: the result takes the same Arguments,
  // checks them and then calls `operation` with the checked ones, returning its
  // result. The operation does not run when a check fails.
  template <class Operation>
  auto operator()(Operation operation) const {
    return [checks = *this, operation = std::move(operation)](Arguments args) mutable -> decltype(auto) {
      return std::invoke(operation, checks.check(std::move(args)));
    };
  }

 private:
  std::optional<PositionalSpec> positionals_;
  std::optional<KeywordSpec> keywords_;
  bool coerce_;
};

// The checks for an operation. An absent specification means no checks of that
// kind.
ArgumentChecks coerce_or_error(std::optional<PositionalSpec> positionals = std::nullopt,
                               std::optional<KeywordSpec> keywords = std::nullopt, bool coerce_ = false);

// One argument checked the way a wrapped operation checks it: validate_param,
// with a BadParameterException turned into the validation ValueError. Returns
// the value to pass on.
Value check_argument(const ParamSpec& param_validator, const Value& param_value, bool coerce_ = false);

}  // namespace omblen::validator
