/*
 * Upper-cases UTF-8 text by walking it one code point at a time: decode the front, look it up in a
 * sorted table, then write either the mapped code points or the original bytes. Bytes that do not
 * decode are copied singly, so the walk moves forward on any input. The table is constant, and the
 * output string is the only thing written to.
 */
#include "omblen/unicode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace omblen {

namespace {

struct UpperCase {
  char32_t from;
  std::array<char32_t, 3> to;  // 0 beyond the end
};

constexpr UpperCase UPPER_TABLE[] = {
#include "omblen/unicode_upper_table.inc"
};

// The binary search in to_upper needs this order; an entry out of place in the included table
// stops the build.
static_assert(std::is_sorted(std::begin(UPPER_TABLE), std::end(UPPER_TABLE),
                             [](const UpperCase& a, const UpperCase& b) { return a.from < b.from; }));

// The code point at the front of `s` and its length in bytes, or absent for
// a byte that does not start a valid sequence (overlong forms and surrogates
// included).
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unconditionally, so `s` must not be empty.
  const unsigned char lead = b(0);
  if (lead < 0x80) return std::pair{char32_t(lead), std::size_t{1}};
  std::size_t n;
  char32_t cp;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms. For "ß", bytes C3 9F,
  // the lead gives 3 and the loop below makes (3 << 6) | 0x1F = 0xDF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() < n) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Refuses what the lead byte alone cannot: E0 80 80 is overlong, ED A0 80 is the surrogate
  // 0xD800, and F4 90 80 80 gives 0x110000, above the last code point.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  return std::pair{cp, n};
}

void encode_code_point(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For example 0x20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string to_upper(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const auto decoded = decode(utf8);
    if (!decoded) {
      // Only one byte is skipped, so a valid character right after a broken sequence is still
      // found and mapped.
      out += utf8.front();
      utf8.remove_prefix(1);
      continue;
    }
    const auto [cp, n] = *decoded;
    // Finds the first entry not below cp, which may belong to a higher code point, hence the
    // equality test that follows.
    const auto it = std::lower_bound(std::begin(UPPER_TABLE), std::end(UPPER_TABLE), cp,
                                     [](const UpperCase& e, char32_t c) { return e.from < c; });
    if (it != std::end(UPPER_TABLE) && it->from == cp) {
      for (char32_t u : it->to)
        if (u != 0) encode_code_point(u, out);
    } else {
      out.append(utf8.substr(0, n));
    }
    utf8.remove_prefix(n);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) { encode_code_point(cp, out); }

}  // namespace omblen
