// The library of validators, tests and conversions that the data sources put in
// their argument specifications (see validator.hpp).
//
// Validators return the value unchanged and throw ValueError with the message
// given beside each. Tests answer true or false and never throw. Conversions
// return the converted value (which matters only with coercion on) and throw
// ValueError when they cannot convert.
//
// The Validator objects are inline constants: a specification built during the
// static initialisation of any translation unit that includes this header sees
// them initialised. All functions are stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "omblen/validator/validator.hpp"
#include "omblen/validator/value.hpp"

namespace omblen::validator {

// A lower-case ASCII letter or underscore, then lower-case ASCII letters, digits
// and underscores; the whole text must match (a trailing line break too fails).
inline constexpr std::string_view POSTGRES_NAME_REGEX = "^[a-z_][a-z0-9_]*$";

// The URL check: text that is an absolute URI (RFC 3986 syntax: scheme ":" "//"
// authority, then path, query and fragment of the allowed characters with valid
// percent-escapes) whose host is not empty. A host is a registered name, an IPv4
// address or a bracketed IPv6 or future-version literal.
class UrlSchema {
 public:
  // nullopt when `value` passes, else the reason it does not ("not text",
  // "no scheme", "no host", "invalid character at position 12", ...).
  std::optional<std::string> problem(const Value& value) const;
};
inline constexpr UrlSchema URL_SCHEMA{};

// --- Tests ---

// True for text in the canonical timestamp format "%Y-%m-%dT%H:%M:%S.%fZ" that
// names a valid moment; false for other text and for values that are not text.
bool parseable_datetime(const Value& value) noexcept;

// True for text in a written form of a UUID: 32 hexadecimal digits (either case),
// plain or hyphenated 8-4-4-4-12, optionally in braces, optionally after the
// "urn:uuid:" prefix; false otherwise.
bool is_uuid(const Value& value) noexcept;

// --- Check functions behind the Validator constants ---
namespace checks {
Value url(const Value& value);                // "Not a url: %s (%s)"
Value is_datetime(const Value& value);        // "Not a datetime: %s"
Value is_timedelta(const Value& value);       // "Not a timedelta: %s"
Value is_non_empty_dict(const Value& value);  // "Not a non-empty dict: %s"
Value is_mapping(const Value& value);         // "Not a mapping: %s"
Value is_postgres_name(const Value& value);   // "Not a valid Postgres name (%s): %s"

// Every value; returns its text form (Value::str()).
Value to_text(const Value& value);
// A mapping (a copy), or a sequence of key/value pairs (two-element arrays whose
// key is text, a number, a boolean or null; keys other than text become their
// text form, a repeated key keeps its last value); an empty sequence and the
// empty text give an empty mapping. Everything else fails.
Value to_mapping(const Value& value);
// A sequence (a copy), text (its characters, one per code point), a mapping (its
// keys). Numbers, booleans, null, date-times, time spans and objects fail.
Value to_list(const Value& value);
// A whole number (itself), a finite fraction (cut towards zero), a boolean (0 or
// 1), text holding a decimal whole number with optional blanks around it and an
// optional sign. Results must fit a signed 64-bit integer. Everything else fails.
Value to_integer(const Value& value);
}  // namespace checks

// --- Validators of the library ---
inline const Validator url{"url", &checks::url};
inline const Validator is_datetime{"is_datetime", &checks::is_datetime};
inline const Validator is_timedelta{"is_timedelta", &checks::is_timedelta};
inline const Validator is_non_empty_dict{"is_non_empty_dict", &checks::is_non_empty_dict};
inline const Validator is_mapping{"is_mapping", &checks::is_mapping};
inline const Validator is_postgres_name{"is_postgres_name", &checks::is_postgres_name};

// --- Conversions used as validators ---
inline const Validator to_text{"to_text", &checks::to_text};
inline const Validator to_mapping{"to_mapping", &checks::to_mapping};
inline const Validator to_list{"to_list", &checks::to_list};
inline const Validator to_integer{"to_integer", &checks::to_integer};

}  // namespace omblen::validator
