// UTF-8 decoding and encoding, and the Unicode case mapping of UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace omblen {

// The UTF-8 sequence found at one position of a text.
struct Utf8Sequence {
  char32_t code_point = 0;
  // In bytes; 0 when the bytes there are not well-formed UTF-8 (overlong
  // forms, surrogates and values past U+10FFFF included).
  std::size_t length = 0;
  // When length is 0, why, in the words of a decoding error: "invalid start
  // byte", "invalid continuation byte" or "unexpected end of data".
  const char* error = nullptr;
};

// Decodes the sequence that starts at s[pos]; pos < s.size(). Callers on a
// hot path skip ASCII before calling it.
Utf8Sequence decode_utf8(std::string_view s, std::size_t pos) noexcept;

// The full upper case of UTF-8 text, by the Unicode character data
// (unconditional special casing included: "ß" gives "SS", "ŉ" gives "ʼN"),
// the same as Python's str.upper for the Unicode version named in
// unicode_upper_table.inc. Bytes that are not valid UTF-8 are kept as they
// are. Pure function; thread-safe.
std::string to_upper(std::string_view utf8);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

// UTF-16 forms for the wide-character calls of Windows (narrow calls go
// through the ANSI code page and lose characters). utf8_to_utf16 throws
// ValueError naming the decoding error for text that is not valid UTF-8;
// utf16_to_utf8 writes U+FFFD for an unpaired surrogate.
std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);

}  // namespace omblen
