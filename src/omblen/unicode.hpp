// Unicode case mapping of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace omblen {

// The full upper case of UTF-8 text, by the Unicode character data
// (unconditional special casing included: "ß" gives "SS", "ŉ" gives "ʼN"),
// the same as Python's str.upper for the Unicode version named in
// unicode_upper_table.inc. Bytes that are not valid UTF-8 are kept as they
// are. Pure function; thread-safe.
std::string to_upper(std::string_view utf8);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace omblen
