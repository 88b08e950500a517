/*
 * Checks UTF-8 decoding, upper-casing and the UTF-16 conversions, mostly with tables of input and
 * expected output walked by one loop each. Decoding is tested for the exact reason it gives on
 * malformed bytes, while upper-casing must pass such bytes through unchanged. One test compares
 * whole blocks of characters with a live python3, so it needs that interpreter and depends on both
 * sides agreeing on their Unicode case data.
 */
#include "omblen/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "omblen/errors.hpp"
#include "support/test_support.hpp"

namespace {

// Expected values are Python's str.upper of the same text.
TEST(Unicode, UpperCaseFollowsTheFullUnicodeMapping) {
  // The result may differ in length from the input, so upper-casing cannot be done in place:
  // U+00DF becomes two letters and U+FB03 three. Characters without a case mapping, such as
  // U+00D7, and letters already in upper case must come back as they were.
  struct {
    const char* text;
    const char* upper;
  } table[] = {
      {"d\u00e9v", "D\u00c9V"},
      {"stra\u00dfe", "STRASSE"},
      {"\u01c5\u01c8\u01cb", "\u01c4\u01c7\u01ca"},
      {"\ufb03", "FFI"},
      {"\u0390\u03b0", "\u0399\u0308\u0301\u03a5\u0308\u0301"},
      {"\u1f70\u03b9 \u1fb3 \u03c2", "\u1fba\u0399 \u0391\u0399 \u03a3"},
      {"\u0149", "\u02bcN"},
      {"\u00ff", "\u0178"},
      {"\u01f0", "J\u030c"},
      {"\u0587", "\u0535\u0552"},
      {"\u043f\u0440\u0438\u0432\u0435\u0442 \u0451\u0436",
       "\u041f\u0420\u0418\u0412\u0415\u0422 \u0401\u0416"},
      {"\u0105\u010d\u0119\u0117\u012f\u0161\u0173\u016b\u017e",
       "\u0104\u010c\u0118\u0116\u012e\u0160\u0172\u016a\u017d"},
      {"\u00b5", "\u039c"},
      {"\u0131 i", "I I"},
      {"\u01c6", "\u01c4"},
      {"\uab70", "\u13a0"},
      {"\U00010428", "\U00010400"},
      {"ascii 123 !", "ASCII 123 !"},
      {"\u00d7\u00f7\u00c9", "\u00d7\u00f7\u00c9"},
      {"", ""},
  };
  for (const auto& row : table) EXPECT_EQ(omblen::to_upper(row.text), row.upper) << row.text;
}

// The one decoder of the JSON writer, the ini reader and the case mapping.
// Reasons are those of python3's bytes.decode("utf-8") for the same bytes.
TEST(Unicode, DecodingTellsLengthCodePointAndReason) {
  // A length of 0 marks a failure and goes with a reason; a success has a null error. In the
  // second row pos 2 skips "ab", then C3 gives 3 and A9 gives 0x29, so (3 << 6) | 0x29 is 0xE9.
  // The bytes E0 9F BF would give 0x7FF, which fits in two bytes, hence the refusal.
  struct {
    std::string_view bytes;
    std::size_t pos;
    char32_t code_point;
    std::size_t length;
    const char* error;
  } table[] = {
      {"A", 0, U'A', 1, nullptr},
      {"ab\xc3\xa9", 2, 0xE9, 2, nullptr},
      {"\xe2\x82\xac", 0, 0x20AC, 3, nullptr},
      {"\xef\xbf\xbf", 0, 0xFFFF, 3, nullptr},
      {"\xf0\x9f\x98\x80", 0, 0x1F600, 4, nullptr},
      {"\xf4\x8f\xbf\xbf", 0, 0x10FFFF, 4, nullptr},
      {"\x80", 0, 0, 0, "invalid start byte"},
      {"\xc0\xaf", 0, 0, 0, "invalid start byte"},
      {"\xc1\xbf", 0, 0, 0, "invalid start byte"},
      {"\xf5\x80\x80\x80", 0, 0, 0, "invalid start byte"},
      {"\xe0\x9f\xbf", 0, 0, 0, "invalid continuation byte"},      // overlong
      {"\xed\xa0\x80", 0, 0, 0, "invalid continuation byte"},      // surrogate
      {"\xf0\x8f\xbf\xbf", 0, 0, 0, "invalid continuation byte"},  // overlong
      {"\xf4\x90\x80\x80", 0, 0, 0, "invalid continuation byte"},  // past U+10FFFF
      {"\xe2\x28\xa1", 0, 0, 0, "invalid continuation byte"},
      {"\xe2\x82\x41", 0, 0, 0, "invalid continuation byte"},
      {"\xe2\x82", 0, 0, 0, "unexpected end of data"},
      {"x\xf0\x9f\x98", 1, 0, 0, "unexpected end of data"},
  };
  for (const auto& row : table) {
    const omblen::Utf8Sequence got = omblen::decode_utf8(row.bytes, row.pos);
    EXPECT_EQ(got.length, row.length) << testing::PrintToString(std::string(row.bytes));
    // On a failing row the 0 in the table is only a filler, so the decoder's code point is left
    // unchecked there.
    if (row.length != 0) {
      EXPECT_EQ(got.code_point, row.code_point) << testing::PrintToString(std::string(row.bytes));
    }
    // EXPECT_STREQ accepts null only against null, so a successful row also proves that no reason
    // was set.
    EXPECT_STREQ(got.error, row.error) << testing::PrintToString(std::string(row.bytes));
  }
}

TEST(Unicode, BytesThatAreNotUtf8AreKept) {
  for (const char* text : {"\xff\xc3(", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
    EXPECT_EQ(omblen::to_upper(text), text);
  // Decoding must resume right after a bad byte: FF is kept, and the C3 A9 behind it still becomes
  // C3 89.
  EXPECT_EQ(omblen::to_upper("a\xff\xc3\xa9"), "A\xff\xc3\x89");
}

// Every character of Latin-1 Supplement, Latin Extended-A and -B, IPA,
// Greek, Cyrillic and Armenian, and of Greek Extended, upper-cased as
// python3 does it.
TEST(Unicode, UpperCaseAgreesWithPython) {
  // A separate encoder, so that the test input does not rest on the library's own. It writes two
  // or three bytes and is right only from U+0080 to U+FFFF without surrogates, which the ranges
  // below respect. U+1F00 gives E1 BC 80.
  const auto utf8 = [](char32_t c) {
    std::string s;
    if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
    } else {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    s += static_cast<char>(0x80 | (c & 0x3F));
    return s;
  };
  std::string input, expected_by_us;
  for (auto [from, to] : {std::pair<char32_t, char32_t>{0x80, 0x58F}, {0x1F00, 0x1FFF}})
    for (char32_t c = from; c <= to; ++c) {
      input += utf8(c) + "\n";
      expected_by_us += omblen::to_upper(utf8(c)) + "\n";
    }
  // The script splits on the newline alone, because splitlines() would also break at U+0085, which
  // is in the input. The last element is dropped since the text ends with a newline.
  const std::string python = tarvo_test::python3(
      "import sys\n"
      "for line in sys.stdin.buffer.read().decode('utf-8').split('\\n')[:-1]:\n"
      "    sys.stdout.buffer.write((line.upper() + '\\n').encode('utf-8'))\n",
      input);
  EXPECT_EQ(expected_by_us, python);
}

// The forms Windows' wide calls take: a BMP letter, a pair of surrogates.
TEST(Unicode, Utf16FormsRoundTrip) {
  // U+1D11E less 0x10000 is 0xD11E; its upper ten bits, 0x34, give D834 and its lower ten, 0x11E,
  // give DD1E.
  struct {
    const char* utf8;
    std::u16string utf16;
  } table[] = {
      {"C:\\tarvo\\caf\u00e9", u"C:\\tarvo\\caf\u00e9"},
      {"\U0001d11e clef", u"\xd834\xdd1e clef"},
      {"\u4e2d\u6587", u"\u4e2d\u6587"},
      {"", u""},
  };
  for (const auto& c : table) {
    EXPECT_EQ(omblen::utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(omblen::utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
  }
  // The two directions treat bad input differently: malformed UTF-8 throws, while a lone surrogate
  // turns into U+FFFD.
  EXPECT_THROW(omblen::utf8_to_utf16("caf\xe9"), omblen::ValueError);
  EXPECT_EQ(omblen::utf16_to_utf8(std::u16string(1, char16_t(0xd834))), "\ufffd");
}

}  // namespace
