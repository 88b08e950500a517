// JSON values and the system's three text forms. All forms are pure ASCII:
// '"' and '\' escaped with a backslash; \b \f \n \r \t; every other character
// outside 0x20..0x7E as \u and four lowercase hex digits (a surrogate pair above
// U+FFFF). Date-times inside JSON values are held as their canonical text.
//
// Nesting: the reader refuses text nested deeper than a limit of arrays and
// objects (NestingTooDeep), so no value it builds is deep enough for nlohmann's
// own recursive copy and comparison to exhaust a stack; the writers and the
// date-time check walk values without recursion.
//
// Integers: nlohmann holds 64 bits. The reader keeps an integer outside
// int64/uint64 as a big integer value (its decimal text, held as a binary value
// with the subtype BIG_INTEGER_SUBTYPE, which JSON text can never produce), and
// every writer writes that text back, so integers of any size come back as sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace omblen {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that a caller may send (the JSON
// body hook's limit).
inline constexpr std::size_t MAX_JSON_DEPTH = 1000;
// The reader's default limit: stored texts (job records, queue entries) wrap a
// caller's value in a few levels of their own and must read back.
inline constexpr std::size_t MAX_STORED_JSON_DEPTH = MAX_JSON_DEPTH + 16;

inline constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0x49;

// A big integer value of `digits`, which must be an integer's canonical
// decimal text (-?(0|[1-9][0-9]*)) outside the 64-bit ranges; the reader makes
// these, code rarely needs to.
Json big_integer(std::string_view digits);
bool is_big_integer(const Json& value) noexcept;
// The decimal text of a big integer value; empty for any other value.
std::string_view big_integer_text(const Json& value) noexcept;

struct DumpOptions {
  bool sort_keys = false;
  // true: ", " and ": " (the spaced form); false: "," and ":" (compact).
  bool spaced = false;
  // Log lines: NaN and infinities as NaN, Infinity and -Infinity instead of a
  // TypeError, and bytes that are not UTF-8 as U+FFFD instead of a TypeError.
  bool lenient = false;
  // false: text outside ASCII as its UTF-8 bytes (jsonb parameters), not as
  // \u escapes.
  bool ensure_ascii = true;
};

// Serialises `value`. Throws TypeError for a value JSON cannot express (NaN,
// infinities).
std::string dumps(const Json& value, DumpOptions options = {});

// Compact, members in insertion order: job records and their answers.
inline std::string compact_json_str(const Json& value) { return dumps(value, {false, false}); }

// Compact, keys sorted at every level by code point: queue entries, workflow and
// jobspec records.
inline std::string pretty_json_str(const Json& value) { return dumps(value, {true, false}); }

// ", " and ": " separators, insertion order: status, log tail, upgrade answers and
// log envelopes.
inline std::string spaced_json_str(const Json& value) { return dumps(value, {false, true}); }

// Parses JSON text (UTF-8). Throws ValueError with the parser's message, and
// NestingTooDeep (a ValueError) naming the limit for text nested deeper than
// `max_depth`.
Json loads(std::string_view text, std::size_t max_depth = MAX_STORED_JSON_DEPTH);

// Parses JSON text applying the date-time decoding: every object member (at any
// depth; strings directly inside arrays and at the top level excepted) whose
// text has the canonical shape must name a valid moment, else ValueError. The
// value is kept as that canonical text.
Json loads_with_datetimes(std::string_view text);

// Checks the date-time decoding rule on an already parsed value.
void check_datetimes(const Json& value);

// True only when `text` is exactly compact_json_str(loads_with_datetimes(text)):
// already in the compact form, with every date-time member valid. A quick scan
// that allocates nothing in the common case; it answers false whenever it is
// not sure (floats, escapes other than the writer's own, long integers,
// duplicate keys, deep nesting), so a caller that then parses
// and writes the text loses nothing.
bool is_compact_form(std::string_view text) noexcept;

// True when `text` is valid UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace omblen

namespace omblen {

// Tests `value` against a JSON Schema (drafts 3 and 4). True when it conforms,
// false on a validation error; an invalid schema throws. A null pointer for
// either argument fails as an AssertionError.
bool validate_swagger(const Json* value, const Json* schema);

}  // namespace omblen
