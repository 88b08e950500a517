/*
 * Converts text between UTF-8 bytes, code points and UTF-16 units, and maps UTF-8 text to upper
 * case. decode_utf8 reports malformed input through a length of 0 instead of throwing, so to_upper
 * and utf8_to_utf16 must handle 0 themselves or their loops would not advance. append_utf8 is the
 * encoding step shared by to_upper and utf16_to_utf8. The only shared data is a constant table.
 */
#include "omblen/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "omblen/errors.hpp"

namespace omblen {

namespace {

struct UpperCase {
  char32_t from;
  std::array<char32_t, 3> to;  // 0 beyond the end
};

constexpr UpperCase UPPER_TABLE[] = {
#include "omblen/unicode_upper_table.inc"
};

// The binary search in to_upper needs ascending order; an unsorted table stops the build instead
// of missing mappings.
static_assert(std::is_sorted(std::begin(UPPER_TABLE), std::end(UPPER_TABLE),
                             [](const UpperCase& a, const UpperCase& b) { return a.from < b.from; }));

}  // namespace

Utf8Sequence decode_utf8(std::string_view s, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t cp;
  // The range of the second byte excludes overlong forms, surrogates and
  // values past U+10FFFF; later bytes are any continuation byte.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of values below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    // After 0xE0 a smaller second byte would give a value below 0x800; after 0xED a larger one
    // would give 0xD800 or more, a surrogate.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, "invalid start byte"};
  }
  for (std::size_t k = 1; k < length; ++k) {
    // Tested before the read, so a sequence cut off by the end of the text is never read past it.
    if (pos + k >= s.size()) return {0, 0, "unexpected end of data"};
    const unsigned char c = byte(pos + k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {0, 0, "invalid continuation byte"};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, length};
}

std::string to_upper(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const auto [cp, n, error] = decode_utf8(utf8, 0);
    // Only one byte is copied, so a valid sequence right after it is still mapped.
    if (n == 0) {
      out += utf8.front();
      utf8.remove_prefix(1);
      continue;
    }
    const auto it = std::lower_bound(std::begin(UPPER_TABLE), std::end(UPPER_TABLE), cp,
                                     [](const UpperCase& e, char32_t c) { return e.from < c; });
    // lower_bound may stop at a larger entry or at the end, so both are ruled out first.
    if (it != std::end(UPPER_TABLE) && it->from == cp) {
      for (char32_t u : it->to)
        if (u != 0) append_utf8(out, u);
    } else {
      out.append(utf8.substr(0, n));
    }
    utf8.remove_prefix(n);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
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

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  // Enough for the whole result: no sequence yields more UTF-16 units than it has bytes.
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    if (static_cast<unsigned char>(utf8[pos]) < 0x80) {
      out += static_cast<char16_t>(utf8[pos++]);
      continue;
    }
    const auto [cp, n, error] = decode_utf8(utf8, pos);
    if (n == 0)
      throw ValueError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
                                   static_cast<unsigned char>(utf8[pos]), pos, error));
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      // U+1F600 leaves 0xF600, whose upper bits give 0xD83D and lower ten bits 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    pos += n;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] < 0xE000) {
      // The increment consumes the low surrogate, which would otherwise be replaced as unpaired on
      // the next pass.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace omblen
