/*
 * Checks the JSON readers, writers, form check and schema validation, taking the expected text
 * from python's json module where the two must agree. Such a test puts its inputs on separate
 * lines, runs python3 once over them all and compares by position, three output lines per input,
 * so the inputs, the script's prints and the indexes must keep one order. The values in
 * reference_values() serve both the writer comparison and the compact form check. The nesting
 * tests use text and values a million levels deep, where code that recursed once per level would
 * exhaust the stack.
 */
#include "omblen/json.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

#include "omblen/errors.hpp"
#include "support/test_support.hpp"

namespace {

using omblen::Json;

// Three lines per input line: compact, compact with sorted keys, spaced.
constexpr const char* kPythonForms = R"(
import json, sys
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    v = json.loads(line)
    print(json.dumps(v, ensure_ascii=True, separators=(",", ":")))
    print(json.dumps(v, ensure_ascii=True, sort_keys=True, separators=(",", ":")))
    print(json.dumps(v, ensure_ascii=True, separators=(", ", ": ")))
)";

// CPU time of the calling thread: a loaded machine stretches wall time, not this.
std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// getline drops each newline and gives no extra entry after the last one, while empty lines in
// between are kept: "1\n0\n" gives {"1", "0"}. The size checks against python's output depend on
// this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string all_controls_and_more() {
  std::string s;
  // Appending one char at a time keeps the NUL of c == 0, which would end a C string literal.
  for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
  s += "\x7f \"quoted\" back\\slash /slash";
  s += "\xc3\xa9";          // é
  s += "\xe0\xa0\x80";      // U+0800
  s += "\xe2\x80\xa8";      // U+2028
  s += "\xef\xbf\xbf";      // U+FFFF
  s += "\xf0\x9f\x98\x80";  // U+1F600
  s += "\xf4\x8f\xbf\xbf";  // U+10FFFF
  return s;
}

std::vector<Json> reference_values() {
  std::vector<Json> v;
  // "b" stands before "a" on purpose: the compact and spaced forms keep the order of insertion and
  // the pretty form sorts, so already sorted keys would not tell them apart. The empty key must
  // sort first.
  v.push_back(Json::parse(R"({"b":1,"a":{"d":[1,2,{"z":null,"y":true}],"c":false},"":"empty","B":[]})"));
  v.push_back(all_controls_and_more());
  Json keyed = Json::object();
  // Code point order differs from UTF-16 order for these keys.
  for (const char* k :
       {"\xf0\x9f\x98\x80", "\xee\x80\x80", "\xef\xbf\xbf", "z", "\xc3\xa9", "Z", "a\x01", "a"})
    keyed[k] = std::string(k) + "!";
  // The same object sits under a member and inside an array, so sorting must reach every level and
  // not just the outermost keys.
  v.push_back(Json{{"outer", keyed}, {"list", Json::array({keyed, keyed})}});
  // Several of these lie on either side of the points where python changes notation: 1e15 is
  // written 1000000000000000.0 but 1e16 is 1e+16, and 0.0001 stays as it is while 0.00001 becomes
  // 1e-05. Others probe the shortest round-trip digits: 9007199254740993.0 has no exact double and
  // is held as 9007199254740992.0.
  v.push_back(Json::array({1.0,
                           1e20,
                           1.5e-7,
                           0.1,
                           -0.0,
                           0.0,
                           1e16,
                           1e15,
                           123456789012345680.0,
                           0.0001,
                           0.00001,
                           1e-300,
                           5e-324,
                           std::numeric_limits<double>::max(),
                           2.5,
                           -3.14159,
                           1e22,
                           100.0,
                           123.456,
                           1.0 / 3.0,
                           9007199254740993.0,
                           4.35e-5}));
  // The ends of the signed and unsigned 64-bit ranges, which a writer going through double would
  // round.
  v.push_back(
      Json::array({0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                   std::numeric_limits<std::uint64_t>::max()}));
  v.push_back(Json::parse(R"([[], {}, [[]], {"a": {}}, [null, true, false]])"));
  v.push_back("plain");
  v.push_back(42);
  v.push_back(nullptr);
  v.push_back(Json::object());
  return v;
}

TEST(JsonDumps, TextFormsMatchPythonJsonDumps) {
  std::vector<Json> values = reference_values();
  std::string input;
  // The library's own dump() feeds python, so the expected text owes nothing to the writers under
  // test. It escapes newlines inside strings, which keeps each value on one line. U+2028 goes out
  // raw, but the script splits on "\n" alone and so does not break there.
  for (const auto& v : values) input += v.dump() + "\n";
  std::vector<std::string> expected = lines(tarvo_test::python3(kPythonForms, input));
  // Must stop the test on a mismatch, because the loop below indexes up to expected[3 * i + 2].
  ASSERT_EQ(expected.size(), values.size() * 3);
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i].dump());
    EXPECT_EQ(omblen::compact_json_str(values[i]), expected[3 * i]);
    EXPECT_EQ(omblen::pretty_json_str(values[i]), expected[3 * i + 1]);
    EXPECT_EQ(omblen::spaced_json_str(values[i]), expected[3 * i + 2]);
  }
}

TEST(JsonLoads, ReadsLikePythonJsonLoads) {
  // Escapes, surrogate pairs and duplicate members (the last value wins in the
  // first member's place) read back to what python reads.
  const std::vector<std::string> texts = {
      R"({"a": 1, "b": 2, "a": 3})",
      R"(["\ud83d\ude00", "\u00e9\u0000", "\/", "\"\\\b\f\n\r\t"])",
      R"({"n": -0, "f": 1E2, "e": -1.25e-3, "big": 12345678901234567890})",
  };
  std::string input;
  for (const auto& t : texts) input += t + "\n";
  std::vector<std::string> expected = lines(tarvo_test::python3(kPythonForms, input));
  ASSERT_EQ(expected.size(), texts.size() * 3);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    Json v = omblen::loads(texts[i]);
    EXPECT_EQ(omblen::compact_json_str(v), expected[3 * i]);
    EXPECT_EQ(omblen::pretty_json_str(v), expected[3 * i + 1]);
  }
}

// A wide object's keys are found through an index: the rule for a repeated key
// (first place, last value) must hold past that point as below it.
TEST(JsonLoads, RepeatedKeysReadLikePythonAtAnyWidth) {
  // Writes the members k<from> up to but not including k<to>, without braces: members(0, 3) gives
  // "k0":0,"k1":1,"k2":2. A non-empty `value` replaces the numbers and is pasted in as raw JSON,
  // so a string has to bring its own quotes.
  const auto members = [](int from, int to, const std::string& value = "") {
    std::string out;
    for (int i = from; i < to; ++i)
      out += (out.empty() ? "" : ",") + ("\"k" + std::to_string(i) + "\":") +
             (value.empty() ? std::to_string(i) : value);
    return out;
  };
  // In the second text k0 comes again after 31 distinct keys, so the result has 33 members with k0
  // still first but holding "again". In the third, k5 and k99 change first, then all of the first
  // hundred become true, and 40 new keys follow: 140 members in all. The last one repeats keys
  // inside objects that are themselves members of a wide object.
  const std::vector<std::string> texts = {
      R"({"b": 1, "a": 2, "b": {"x": 1}, "a": [3], "b": 4})",
      "{" + members(0, 31) + "," + members(0, 1, "\"again\"") + "," + members(31, 33) + "}",
      "{" + members(0, 100) + "," + members(5, 6, "{\"v\":1}") + "," + members(99, 100, "null") + "," +
          members(0, 100, "true") + "," + members(100, 140) + "}",
      "[{" + members(0, 50) + "},{" +
          members(0, 50, "{" + members(0, 40) + "," + members(20, 40, "0") + "}") + "}]",
  };
  std::string input;
  for (const auto& t : texts) input += t + "\n";
  const std::vector<std::string> expected = lines(tarvo_test::python3(kPythonForms, input));
  ASSERT_EQ(expected.size(), texts.size() * 3);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].substr(0, 60));
    const Json v = omblen::loads(texts[i]);
    EXPECT_EQ(omblen::compact_json_str(v), expected[3 * i]);
    // The reader that checks date-times must treat repeated keys the same way as the plain one.
    EXPECT_EQ(omblen::compact_json_str(omblen::loads_with_datetimes(texts[i])), expected[3 * i]);
  }
}

// Reading an object costs time linear in its members; with a search per member
// 200,000 of them take minutes.
TEST(JsonLoads, WideObjectsReadInLinearTime) {
  std::string text = "{";
  // Written without spaces or repeated keys, so the compact writer must give back exactly this
  // text. The last value is 199999 % 10 = 9, which v.back() is compared with.
  for (int i = 0; i < 200'000; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i % 10);
  text += "}";
  const auto start = thread_cpu_time();
  const Json v = omblen::loads(text);
  // Taken before any check, so that the time covers the read alone and not the writing and
  // comparing below.
  const auto spent = thread_cpu_time() - start;
  ASSERT_EQ(v.size(), 200'000u);
  EXPECT_EQ(v.back(), 9);
  EXPECT_EQ(omblen::compact_json_str(v), text);
  // Sanitizers slow the code down several times over, hence the wider bound for those builds.
  EXPECT_LT(spent, std::chrono::seconds(tarvo_test::SANITIZED ? 10 : 2));
}

TEST(JsonLoads, FailuresAreValueErrors) {
  // Besides broken syntax, these hold a byte that UTF-8 never uses (0xff), the surrogate U+D800
  // encoded as three bytes, text after a complete value, and no text at all.
  for (std::string bad : {std::string("{"), std::string("[1,]"), std::string("\"\xff\""),
                          std::string("\"\xed\xa0\x80\""), std::string("{\"a\":1} x"), std::string("")}) {
    try {
      omblen::loads(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const omblen::ValueError& e) {
      // The wording is checked too: a ValueError without "parse error" in its message fails the
      // test.
      EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
    }
  }
}

TEST(JsonDumps, UnrepresentableValuesAreTypeErrors) {
  // The library's dump() would write null for NaN and the infinities, silently changing the value,
  // so these writers must throw instead. Some bad values are nested, since one at any depth must
  // fail the whole write.
  const Json bad[] = {
      Json(std::nan("")),
      Json::array({1, std::numeric_limits<double>::infinity()}),
      Json{{"x", -std::numeric_limits<double>::infinity()}},
      Json::binary({1, 2, 3}),
      Json{{"x", Json::array({Json::binary({})})}},
      Json("\xff"),  // not UTF-8
  };
  for (const auto& v : bad) {
    EXPECT_THROW(omblen::compact_json_str(v), omblen::TypeError);
    EXPECT_THROW(omblen::spaced_json_str(v), omblen::TypeError);
  }
}

TEST(JsonDatetimes, ObjectMembersMustNameValidMoments) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Only a string that is directly the value of an object member is checked, and only if it has
  // the exact shape with a dot, six fraction digits and Z. So month 13 passes in an array, at the
  // top level or as a key, and a comma or a four-digit fraction makes it ordinary text.
  const Case cases[] = {
      {R"({"t": "2024-05-06T07:08:09.123456Z"})", true},
      {R"({"t": "2024-13-01T00:00:00.000000Z"})", false},
      {R"([{"t": "2024-02-30T00:00:00.000000Z"}])", false},
      {R"({"a": {"b": [1, {"c": "2024-01-01T24:00:00.000000Z"}]}})", false},
      {R"(["2024-13-01T00:00:00.000000Z"])", true},
      {R"({"t": ["2024-13-01T00:00:00.000000Z"]})", true},
      {R"("2024-13-01T00:00:00.000000Z")", true},
      {R"({"2024-13-01T00:00:00.000000Z": 1})", true},
      {R"({"t": "2024-13-01T00:00:00,000000Z"})", true},
      {R"({"t": "2024-13-01T00:00:00.0000Z"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The plain reader accepts every case, the invalid moments included; refusing those is up to
    // the date-time check alone.
    Json plain = omblen::loads(c.text);
    if (c.ok) {
      EXPECT_EQ(omblen::loads_with_datetimes(c.text), plain);  // values stay text
      EXPECT_NO_THROW(omblen::check_datetimes(plain));
    } else {
      EXPECT_THROW(omblen::loads_with_datetimes(c.text), omblen::ValueError);
      EXPECT_THROW(omblen::check_datetimes(plain), omblen::ValueError);
    }
  }
}

TEST(Utf8, StrictValidationMatchesPython) {
  // The refused inputs cover overlong forms, surrogates, values past U+10FFFF, cut sequences,
  // stray continuation bytes and lead bytes UTF-8 never uses. For example, C0 AF carries the bits
  // 00000 101111, which is 0x2F or "/", a character that must be written in one byte.
  const std::vector<std::string> inputs = {
      "",
      "plain",
      "\xc3\xa9",
      "\xef\xbf\xbf",
      "\xf4\x8f\xbf\xbf",
      std::string("a\0b", 3),
      "\xc0\xaf",
      "\xe0\x80\xaf",
      "\xf0\x80\x80\xaf",
      "\xed\xa0\x80",
      "\xed\xbf\xbf",
      "\xf4\x90\x80\x80",
      "\xe2\x82",
      "\x80",
      "\xff",
      "\xc2",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80x",
      "\xc1\xbf",
      "\xf8\x88\x80\x80\x80",
  };
  std::string input;
  for (const auto& s : inputs) {
    // Sent as hex, so that NUL and invalid bytes reach python unchanged. The loop variable must be
    // unsigned: a negative char shifted right would index before the digit table. Byte 0xC3 gives
    // "c3".
    for (unsigned char c : s) {
      input += "0123456789abcdef"[c >> 4];
      input += "0123456789abcdef"[c & 0xF];
    }
    input += "\n";
  }
  // Unlike the other script, this one keeps empty lines, because the empty input needs a verdict
  // as well. [:-1] drops just the piece after the final newline.
  std::string expected = tarvo_test::python3(R"(
import sys
for line in sys.stdin.read().split("\n")[:-1]:
    try:
        bytes.fromhex(line).decode("utf-8")
        print(1)
    except UnicodeDecodeError:
        print(0)
)",
                                             input);
  std::vector<std::string> verdicts = lines(expected);
  ASSERT_EQ(verdicts.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(omblen::is_valid_utf8(inputs[i]), verdicts[i] == "1") << "case " << i;
}

// Has no "$schema" member, so it is judged by the default draft, with `required` as a list beside
// the properties.
const char* kDraft4Schema = R"({
  "type": "object",
  "required": ["id"],
  "properties": {"id": {"type": "string"}, "n": {"type": "integer", "minimum": 0}}
})";

// The quick answer for stored records: true only for a text that the reader and
// the compact writer give back unchanged, so answering it as it is cannot differ
// from parsing and writing it.
TEST(JsonCompactForm, TrueOnlyForTextsThatRoundTripUnchanged) {
  struct Case {
    const char* text;
    bool compact;
  };
  // A false answer does not mean that the text would change: {"f":1.5} is refused though the
  // writer may well give it back. The limit for integers shows in two rows, where 18 digits are
  // accepted and 19 are not.
  const Case cases[] = {
      {R"({"request":{"package":"p","method":"m"},"received":"2024-05-06T07:08:09.123456Z","status":"QUEUED","id":"x"})",
       true},
      {R"([1,-2,0,true,false,null,"",[],{},[[{}]]])", true},
      {R"("\"\\\b\f\n\r\t\u0000\u001f\u007f\u00e9\ud83d\ude00")", true},
      {R"({"a":123456789012345678})", true},
      {R"({"t":"2024-05-06T07:08:09.123456Z","u":["2024-13-01T00:00:00.000000Z"]})", true},
      {R"({"a": 1})", false},  // spaced
      {" {}", false},          // leading and trailing white space
      {"{}\n", false},
      {R"({"a":1,"a":2})", false},  // the reader merges repeated keys
      {R"({"f":1.5})", false},      // floats are left to the writer
      {R"({"f":1e2})", false},
      {R"({"n":-0})", false},  // written "0"
      {R"({"n":01})", false},
      {R"({"n":1234567890123456789})", false},  // long integers are left to the writer
      {R"(["\/"])", false},                     // the writer does not escape "/"
      {R"(["\u0041"])", false},                 // nor printable ASCII
      {R"(["\u000a"])", false},                 // it writes \n
      {R"(["\u00E9"])", false},                 // in lower case
      {"[\"\xc3\xa9\"]", false},                // it escapes what is not ASCII
      {R"(["\ud83d"])", false},                 // a lone surrogate
      {R"(["\ude00\ud83d"])", false},
      {"[\"a\tb\"]", false},                              // a raw control character
      {R"({"t":"2024-13-01T00:00:00.000000Z"})", false},  // an invalid date-time member
      {R"({"a":[{"t":"2024-02-30T00:00:00.000000Z"}]})", false},
      {R"({"a":1,})", false},
      {R"([1,])", false},
      {R"({"a":1)", false},
      {"", false},
      {"tru", false},
      {"nul", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(omblen::is_compact_form(c.text), c.compact);
    // Only a true answer is a promise, so the round trip is checked for those cases alone.
    if (c.compact) {
      EXPECT_EQ(omblen::compact_json_str(omblen::loads_with_datetimes(c.text)), c.text);
    }
  }
}

TEST(JsonCompactForm, WriterOutputWithoutFloatsIsRecognised) {
  std::string deep;
  for (int i = 0; i < 64; ++i) deep += "[";
  for (int i = 0; i < 64; ++i) deep += "]";
  EXPECT_TRUE(omblen::is_compact_form(deep));
  // One level more than the 64 accepted above. The answer changes to false although the text is
  // compact.
  EXPECT_FALSE(omblen::is_compact_form("[" + deep + "]"));  // deeper is left to the parser

  Json many = Json::object();
  for (int i = 0; i < 64; ++i) many["k" + std::to_string(i)] = i;
  EXPECT_TRUE(omblen::is_compact_form(omblen::compact_json_str(many)));
  // Past the keys it compares one by one, a set of them still finds a repeat.
  for (int i = 64; i < 1000; ++i) many["k" + std::to_string(i)] = i;
  const std::string wide = omblen::compact_json_str(many);
  EXPECT_TRUE(omblen::is_compact_form(wide));
  for (const char* repeated : {"k3", "k64", "k999"}) {
    SCOPED_TRACE(repeated);
    // Cuts off the closing brace and appends a member that repeats a key, giving ...,"k3":0}. The
    // three keys come from the first 64, from just after them and from the very end, so a repeat
    // must be found wherever its first use was.
    EXPECT_FALSE(omblen::is_compact_form(wide.substr(0, wide.size() - 1) + ",\"" + repeated + "\":0}"));
  }

  // Floats and integers of 19 digits or more are the ones left to the writer.
  std::function<bool(const Json&)> recognisable = [&](const Json& v) {
    if (v.is_number_float()) return false;
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>()).size() <= 18 + (v < 0 ? 1 : 0);
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>()).size() <= 18;
    // Iterating over an object gives its values, so one unsuitable number at any depth rules out
    // the whole value, while keys play no part.
    if (v.is_structured())
      for (const auto& item : v)
        if (!recognisable(item)) return false;
    return true;
  };
  int recognised = 0;
  for (const auto& v : reference_values()) {
    const std::string text = omblen::compact_json_str(v);
    SCOPED_TRACE(text);
    EXPECT_EQ(omblen::is_compact_form(text), recognisable(v));
    if (omblen::is_compact_form(text)) {
      ++recognised;
      EXPECT_EQ(omblen::compact_json_str(omblen::loads(text)), text);
    }
  }
  // Eight of the ten reference values qualify now; the array of doubles and the one of 64-bit
  // limits do not. The lower bound keeps the round trip above from being skipped unnoticed if the
  // values change.
  EXPECT_GE(recognised, 5);
}

// Text nested `depth` arrays deep, closed or not.
std::string nested_arrays(std::size_t depth, bool closed = true) {
  // nested_arrays(3) is "[[[]]]", and "[[[" when not closed.
  return std::string(depth, '[') + (closed ? std::string(depth, ']') : std::string());
}

// {"a":{"a":...1...}} `depth` objects deep.
std::string nested_objects(std::size_t depth) {
  std::string out;
  // Each level takes five characters to open and one to close, and the innermost 1 takes one more.
  out.reserve(depth * 6 + 1);
  for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
  out += '1';
  out.append(depth, '}');
  return out;
}

constexpr std::size_t kHostile = 1'000'000;

TEST(JsonNesting, ReaderRefusesTextDeeperThanTheLimitWithoutBuildingIt) {
  std::string mixed;
  // Each round opens an array and an object, so half as many rounds reach the same depth. Nothing
  // is ever closed.
  for (std::size_t i = 0; i < kHostile / 2; ++i) mixed += "[{\"k\":";
  // The unclosed texts must be refused for their depth and not for their missing end, so the
  // reader has to count levels as it goes. The last text is just one level too deep, which catches
  // a limit that is off by one.
  const std::string texts[] = {nested_arrays(kHostile), nested_arrays(kHostile, false),
                               nested_objects(kHostile), mixed,
                               nested_arrays(omblen::MAX_STORED_JSON_DEPTH + 1)};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    auto expect_refused = [](const std::function<void()>& read, std::size_t limit) {
      try {
        read();
        ADD_FAILURE() << "accepted";
      } catch (const omblen::NestingTooDeep& e) {
        // The space after the number matters: without it, a limit of 50 would also be found in
        // "limit of 500".
        EXPECT_NE(std::string(e.what()).find("limit of " + std::to_string(limit) + " "), std::string::npos)
            << e.what();
      }
    };
    expect_refused([&] { omblen::loads(text); }, omblen::MAX_STORED_JSON_DEPTH);
    expect_refused([&] { omblen::loads_with_datetimes(text); }, omblen::MAX_STORED_JSON_DEPTH);
    // Every text is also refused under this limit, including the one just past
    // MAX_STORED_JSON_DEPTH, so MAX_JSON_DEPTH must not be the larger of the two.
    expect_refused([&] { omblen::loads(text, omblen::MAX_JSON_DEPTH); }, omblen::MAX_JSON_DEPTH);
    EXPECT_FALSE(omblen::is_compact_form(text));
  }
  EXPECT_THROW(omblen::loads(nested_arrays(omblen::MAX_JSON_DEPTH + 1), omblen::MAX_JSON_DEPTH),
               omblen::NestingTooDeep);
}

TEST(JsonNesting, TheLimitItselfReadsAndWritesBackInEveryForm) {
  for (const std::string& text :
       {nested_arrays(omblen::MAX_STORED_JSON_DEPTH), nested_objects(omblen::MAX_STORED_JSON_DEPTH)}) {
    const Json v = omblen::loads_with_datetimes(text);
    EXPECT_EQ(omblen::compact_json_str(v), text);
    EXPECT_EQ(omblen::pretty_json_str(v), text);
    // The spaced form of the objects differs from `text`, so it is read again and compared by
    // value.
    EXPECT_EQ(omblen::loads(omblen::spaced_json_str(v)), v);
  }
}

// Values built by code are not bounded by the reader: the writers and the
// date-time check must walk them without recursion.
TEST(JsonNesting, WritersAndTheDatetimeCheckWalkAnyDepth) {
  Json root = Json::array();
  Json* inner = &root;
  // Each round adds an object and an array, so the value ends up about a million levels deep.
  // `inner` stays valid because an array gets no further elements once the pointer has moved into
  // its child.
  for (std::size_t i = 0; i < kHostile / 2; ++i) {
    inner->push_back(Json{{"b", 1}, {"a", Json::array()}});
    inner = &inner->back()["a"];
  }
  // The invalid month sits at the very bottom, so check_datetimes throws only if it walks all the
  // way down.
  inner->push_back(Json{{"t", "2024-13-06T07:08:09.123456Z"}});

  const std::string compact = omblen::compact_json_str(root);
  const std::string sorted = omblen::pretty_json_str(root);
  const std::string spaced = omblen::spaced_json_str(root);
  EXPECT_EQ(compact.substr(0, 15), R"([{"b":1,"a":[{")");
  // Sorting puts "a" before "b" at every level, so the openings follow one another and each "b" is
  // written after its nested array closes.
  EXPECT_EQ(sorted.substr(0, 15), R"([{"a":[{"a":[{")");
  EXPECT_EQ(spaced.substr(0, 17), R"([{"b": 1, "a": [{)");
  EXPECT_NE(compact.find(R"([{"t":"2024-13-06T07:08:09.123456Z"}])"), std::string::npos);
  EXPECT_EQ(std::count(compact.begin(), compact.end(), '['), std::count(compact.begin(), compact.end(), ']'));
  // Both forms hold the same members without spaces, so only their order may differ and not their
  // length.
  EXPECT_EQ(sorted.size(), compact.size());
  EXPECT_THROW(omblen::check_datetimes(root), omblen::ValueError);
}

// Integers of any size come back as sent, as python's json module gives them;
// floats keep their shortest round-trip form.
TEST(JsonNumbers, IntegersOfAnySizeRoundTripThroughEveryForm) {
  const std::string long_digits = "9" + std::string(399, '7');
  // The first six are the ends of the signed and unsigned 64-bit ranges, each with its neighbour
  // just outside or across the sign boundary. "-0" is an integer to python and comes back as 0,
  // while "1.0" and "1e22" must stay floats.
  const std::vector<std::string> numbers = {
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "1000000000000000000000000000000",
      "-1000000000000000000000000000000",
      "12345678901234567890123",
      "0",
      "-0",
      "1.0",
      "1.5e300",
      "-2.5e-8",
      "1e22",
      long_digits,
      "-" + long_digits,
  };
  std::string input;
  std::vector<std::string> texts;
  for (const auto& n : numbers) {
    // Puts the number in a member, an array element and a nested object, with "z" before "a" so
    // that the sorted form differs from the compact one.
    texts.push_back(R"({"z":)" + n + R"(,"a":[)" + n + R"(,{"n":)" + n + "}]}");
    texts.push_back(n);
    // Sends the wrapped text and then the bare number, the order in which they were added to
    // `texts`, so that expected[3 * i] belongs to texts[i].
    input += texts[texts.size() - 2] + "\n" + texts.back() + "\n";
  }
  const std::vector<std::string> expected = lines(tarvo_test::python3(kPythonForms, input));
  ASSERT_EQ(expected.size(), texts.size() * 3);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const Json v = omblen::loads_with_datetimes(texts[i]);
    EXPECT_EQ(omblen::compact_json_str(v), expected[3 * i]);
    EXPECT_EQ(omblen::pretty_json_str(v), expected[3 * i + 1]);
    EXPECT_EQ(omblen::spaced_json_str(v), expected[3 * i + 2]);
    // The quick check may leave a text to the writer, never answer it wrongly.
    const std::string compact = omblen::compact_json_str(v);
    if (omblen::is_compact_form(compact)) {
      EXPECT_EQ(omblen::compact_json_str(omblen::loads(compact)), compact);
    }
    EXPECT_EQ(omblen::loads(compact), v);
  }

  const Json big = omblen::loads("12345678901234567890123");
  EXPECT_TRUE(omblen::is_big_integer(big));
  EXPECT_EQ(omblen::big_integer_text(big), "12345678901234567890123");
  // 2^64 - 1 still fits an unsigned 64-bit integer, so it is kept as an ordinary number.
  EXPECT_FALSE(omblen::is_big_integer(omblen::loads("18446744073709551615")));
  // Rounded to doubles these two would be equal, so the comparison must use all their digits.
  EXPECT_NE(omblen::loads("12345678901234567890123"), omblen::loads("12345678901234567890124"));
  // Other bytes stay unwritable.
  EXPECT_THROW(omblen::compact_json_str(Json::binary({'1'}, 7)), omblen::TypeError);
}

TEST(JsonNumbers, FloatsBeyondADoubleStayRefused) {
  // python reads these as infinities, which no JSON text form can write back.
  for (const char* text : {"1e400", "[-1e400]", "{\"a\":1.5e999}"})
    EXPECT_THROW(omblen::loads(text), omblen::ValueError);
  // A malformed text with a long integer in it is still malformed.
  EXPECT_THROW(omblen::loads("[" + std::string(400, '7') + ",]"), omblen::ValueError);
  // JSON allows no leading zero, and the length of the number must not get it accepted.
  EXPECT_THROW(omblen::loads("[0" + std::string(400, '7') + "]"), omblen::ValueError);
}

TEST(ValidateSwagger, Draft4) {
  Json schema = Json::parse(kDraft4Schema);
  struct Case {
    const char* value;
    bool ok;
  };
  // The last case depends on "type": "object", since `required` and `properties` say nothing about
  // an array.
  const Case cases[] = {
      {R"({"id": "x"})", true}, {R"({"id": "x", "n": 3})", true},   {R"({})", false},
      {R"({"id": 1})", false},  {R"({"id": "x", "n": -1})", false}, {R"({"id": "x", "n": 1.5})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    Json value = Json::parse(c.value);
    EXPECT_EQ(omblen::validate_swagger(&value, &schema), c.ok) << c.value;
  }
}

TEST(ValidateSwagger, Draft3ChosenByItsSchemaMember) {
  // "required": true inside a property is draft 3 only.
  Json schema = Json::parse(R"({"$schema": "http://json-schema.org/draft-03/schema#",
                                "properties": {"id": {"type": "string", "required": true}}})");
  Json missing = Json::object();
  Json present = Json{{"id", "x"}};
  // An empty object is refused only if the boolean `required` is honoured, which shows that
  // "$schema" selected the draft.
  EXPECT_FALSE(omblen::validate_swagger(&missing, &schema));
  EXPECT_TRUE(omblen::validate_swagger(&present, &schema));
}

TEST(ValidateSwagger, InvalidSchemaThrows) {
  // In draft 4 `required` must be a list. A broken schema is reported by an exception, as false
  // would blame the value.
  Json schema = Json::parse(R"({"type": "object", "required": "id"})");
  Json value = Json::object();
  EXPECT_THROW(omblen::validate_swagger(&value, &schema), omblen::ValueError);
}

TEST(ValidateSwagger, NullArgumentsAreAssertionErrors) {
  Json schema = Json::parse(kDraft4Schema);
  Json value = Json::object();
  // Each pointer is tested with the other one valid, so both need their own check.
  EXPECT_THROW(omblen::validate_swagger(nullptr, &schema), omblen::AssertionError);
  EXPECT_THROW(omblen::validate_swagger(&value, nullptr), omblen::AssertionError);
}

}  // namespace
