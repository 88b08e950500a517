#include "omblen/validator/validators.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "omblen/errors.hpp"
#include "omblen/uuid.hpp"

namespace {

using namespace std::chrono_literals;
using omblen::Json;
using omblen::validator::Validator;
using omblen::validator::Value;
namespace v = omblen::validator;

// The message of the ValueError that `validator` raises for `value`, or a text
// that says what happened instead.
std::string refusal(const Validator& validator, const Value& value) {
  try {
    validator.check(value);
  } catch (const omblen::ValueError& e) {
    return e.message();  // what() would stop at a NUL inside the value
  } catch (...) {
    return "<not a ValueError>";
  }
  return "<accepted>";
}

// Validators of the library pass the value on unchanged.
void expect_accepts(const Validator& validator, const Value& value) {
  Value result;
  ASSERT_NO_THROW(result = validator.check(value)) << validator.name << " refused " << value.str();
  EXPECT_EQ(result, value) << validator.name;
}

Json json(const char* text) { return Json::parse(text); }

TEST(UrlValidator, AcceptsAbsoluteUrlsWithAHost) {
  const char* urls[] = {
      "postgresql://tarvo:secret@localhost:5432/tarvo",
      "postgresql://127.0.0.1/db",
      "postgresql://localhost/db?sslmode=require&application_name=a+b",
      "postgresql://u%40x:p%2Fw@db.example.com/db",
      "http://example.com",
      "HTTPS://EXAMPLE.COM/",
      "https://example.com/a/b;c=1?x=1&y=2#frag/?x",
      "http://h/?q=a?b/c",
      "svn+ssh://host/path",
      "http://host:/",
      "http://[::1]:8080/",
      "http://[::]/",
      "http://[2001:db8::7]/c=GB?objectClass?one",
      "http://[1:2:3:4:5:6:7:8]/",
      "http://[1:2:3:4:5:6:7::]/",
      "http://[::1:2:3:4:5:6:7]/",
      "http://[::ffff:192.0.2.1]/",
      "http://[1:2:3:4:5:6:1.2.3.4]/",
      "http://[v7.fe80::a+en1]/",
  };
  for (const char* url : urls) expect_accepts(v::url, url);
}

TEST(UrlValidator, RefusesWithTheValueAndTheReason) {
  struct Case {
    Value value;
    const char* message;
  };
  const Case cases[] = {
      {Value(5), "Not a url: 5 (not text)"},
      {Value(), "Not a url: null (not text)"},
      {Value(""), "Not a url:  (no scheme)"},
      {Value("localhost/db"), "Not a url: localhost/db (no scheme)"},
      {Value("1http://x/"), "Not a url: 1http://x/ (no scheme)"},
      {Value("://x/"), "Not a url: ://x/ (no scheme)"},
      {Value("mailto:someone@example.com"), "Not a url: mailto:someone@example.com (no host)"},
      {Value("file:///etc/hosts"), "Not a url: file:///etc/hosts (no host)"},
      {Value("postgresql://:5432/db"), "Not a url: postgresql://:5432/db (no host)"},
      {Value("postgresql://user@/db"), "Not a url: postgresql://user@/db (no host)"},
      {Value("http://exa mple.com"), "Not a url: http://exa mple.com (invalid character at position 10)"},
      {Value("http://host/a b"), "Not a url: http://host/a b (invalid character at position 13)"},
      {Value("http://host/a\n"), "Not a url: http://host/a\n (invalid character at position 13)"},
      {Value("http://u ser@host/"), "Not a url: http://u ser@host/ (invalid character at position 8)"},
      {Value("postgresql://user:p@ss@host/db"),
       "Not a url: postgresql://user:p@ss@host/db (invalid character at position 19)"},
      {Value("http://host/%zz"), "Not a url: http://host/%zz (invalid percent-encoding at position 12)"},
      {Value("http://host/%4"), "Not a url: http://host/%4 (invalid percent-encoding at position 12)"},
      {Value("http://host/?a=%"), "Not a url: http://host/?a=% (invalid percent-encoding at position 15)"},
      {Value("http://host:80a/"), "Not a url: http://host:80a/ (invalid port at position 14)"},
      {Value("http://a:b:c/"), "Not a url: http://a:b:c/ (invalid character at position 8)"},
      {Value("http://[::1/"), "Not a url: http://[::1/ (invalid IP literal at position 7)"},
      {Value("http://[1:2:3:4:5:6:7:8:9]/"),
       "Not a url: http://[1:2:3:4:5:6:7:8:9]/ (invalid IP literal at position 7)"},
      {Value("http://[1::2::3]/"), "Not a url: http://[1::2::3]/ (invalid IP literal at position 7)"},
      {Value("http://[1::2:3:4:5:6:7:8]/"),
       "Not a url: http://[1::2:3:4:5:6:7:8]/ (invalid IP literal at position 7)"},
      {Value("http://[:1]/"), "Not a url: http://[:1]/ (invalid IP literal at position 7)"},
      {Value("http://[1:]/"), "Not a url: http://[1:]/ (invalid IP literal at position 7)"},
      {Value("http://[12345::]/"), "Not a url: http://[12345::]/ (invalid IP literal at position 7)"},
      {Value("http://[::1.2.3.256]/"), "Not a url: http://[::1.2.3.256]/ (invalid IP literal at position 7)"},
      {Value("http://[1.2.3.4]/"), "Not a url: http://[1.2.3.4]/ (invalid IP literal at position 7)"},
      {Value("http://[::1]x/"), "Not a url: http://[::1]x/ (invalid character at position 12)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(v::url, c.value), c.message);
}

TEST(UrlSchema, ProblemIsEmptyExactlyWhenTheValidatorPasses) {
  EXPECT_EQ(v::URL_SCHEMA.problem(Value("http://h/")), std::nullopt);
  EXPECT_EQ(v::URL_SCHEMA.problem(Value("http://")), "no host");
  EXPECT_EQ(v::URL_SCHEMA.problem(Value(Json::array({"http://h/"}))), "not text");
}

TEST(IsDatetime, AcceptsDatetimesAndCanonicalText) {
  expect_accepts(v::is_datetime, omblen::make_datetime(2024, 5, 6, 7, 8, 9, 123456));
  expect_accepts(v::is_datetime, "2024-05-06T07:08:09.123456Z");
  expect_accepts(v::is_datetime, "2030-01-01T00:00:00.000000Z");
  expect_accepts(v::is_datetime, "2024-02-29T23:59:59.999999Z");
}

TEST(IsDatetime, RefusesEverythingElse) {
  struct Case {
    Value value;
    const char* message;
  };
  const Case cases[] = {
      {Value("2024-05-06 07:08:09"), "Not a datetime: 2024-05-06 07:08:09"},
      {Value(0), "Not a datetime: 0"},
      {Value("2030-01-01"), "Not a datetime: 2030-01-01"},
      {Value("2024-05-06T07:08:09Z"), "Not a datetime: 2024-05-06T07:08:09Z"},
      {Value("2024-13-06T07:08:09.123456Z"), "Not a datetime: 2024-13-06T07:08:09.123456Z"},
      {Value("2023-02-29T00:00:00.000000Z"), "Not a datetime: 2023-02-29T00:00:00.000000Z"},
      {Value("2024-05-06T24:00:00.000000Z"), "Not a datetime: 2024-05-06T24:00:00.000000Z"},
      {Value("2024-05-06T07:08:09.123456Z\n"), "Not a datetime: 2024-05-06T07:08:09.123456Z\n"},
      {Value(5s), "Not a datetime: 0:00:05"},
      {Value(), "Not a datetime: null"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(v::is_datetime, c.value), c.message);
}

TEST(ParseableDatetime, TrueOnlyForCanonicalTextOfAValidMoment) {
  struct Case {
    Value value;
    bool expected;
  };
  const Case cases[] = {
      {Value("2024-05-06T07:08:09.123456Z"), true},
      {Value("0001-01-01T00:00:00.000000Z"), true},
      {Value("2024-05-06T07:08:09.1234Z"), false},
      {Value("2024-05-06T07:08:09,123456Z"), false},
      {Value(" 2024-05-06T07:08:09.123456Z"), false},
      {Value("2024-02-30T00:00:00.000000Z"), false},
      {Value(""), false},
      // A date-time value is not text.
      {Value(omblen::make_datetime(2024, 5, 6)), false},
      {Value(20240506), false},
      {Value(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(v::parseable_datetime(c.value), c.expected) << c.value.str();
}

TEST(IsTimedelta, AcceptsTimeSpansOnly) {
  expect_accepts(v::is_timedelta, 5s);
  expect_accepts(v::is_timedelta, 0s);
  expect_accepts(v::is_timedelta, -250ms);
  struct Case {
    Value value;
    const char* message;
  };
  const Case cases[] = {
      {Value(5), "Not a timedelta: 5"},
      {Value(2.5), "Not a timedelta: 2.5"},
      {Value("0:00:05"), "Not a timedelta: 0:00:05"},
      {Value(omblen::make_datetime(2024, 5, 6)), "Not a timedelta: 2024-05-06T00:00:00.000000Z"},
      {Value(), "Not a timedelta: null"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(v::is_timedelta, c.value), c.message);
}

TEST(IsNonEmptyDict, AcceptsMappingsWithAnEntry) {
  expect_accepts(v::is_non_empty_dict, json(R"({"a":1})"));
  expect_accepts(v::is_non_empty_dict, json(R"({"a":null,"b":{}})"));
  struct Case {
    Value value;
    const char* message;
  };
  const Case cases[] = {
      {Value(Json::object()), "Not a non-empty dict: {}"},
      {Value(Json::array()), "Not a non-empty dict: []"},
      {Value(json(R"([["a",1]])")), R"(Not a non-empty dict: [["a",1]])"},
      {Value("a"), "Not a non-empty dict: a"},
      {Value(), "Not a non-empty dict: null"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(v::is_non_empty_dict, c.value), c.message);
}

TEST(IsMapping, AcceptsEveryMappingTheEmptyOneToo) {
  expect_accepts(v::is_mapping, json(R"({"a":1})"));
  expect_accepts(v::is_mapping, Value(Json::object()));
  struct Case {
    Value value;
    const char* message;
  };
  const Case cases[] = {
      {Value(Json::array()), "Not a mapping: []"},
      {Value("a"), "Not a mapping: a"},
      {Value(), "Not a mapping: null"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(v::is_mapping, c.value), c.message);
}

TEST(IsPostgresName, AcceptsPlainLowerCaseIdentifiers) {
  for (const char* name : {"job_queue", "_q1", "_jobs1", "a", "_", "abc123", "jobs"})
    expect_accepts(v::is_postgres_name, name);
}

TEST(IsPostgresName, RefusesWithThePatternAndTheValue) {
  const std::string prefix = "Not a valid Postgres name (^[a-z_][a-z0-9_]*$): ";
  const Value refused[] = {
      Value("Jobs"), Value("1q"),        Value("job-queue"), Value("jobs-1"),
      Value(""),     Value("job\n"),     Value("jo\nb"),     Value("\njob"),
      Value(" job"), Value("job "),      Value("j\xc3\xb3"), Value(std::string("job\0x", 5)),
      Value("a.b"),  Value("jobs;drop"), Value(5),           Value(),
  };
  for (const auto& value : refused) EXPECT_EQ(refusal(v::is_postgres_name, value), prefix + value.str());
}

TEST(IsUuid, KnowsTheWrittenFormsOfAUuid) {
  struct Case {
    Value value;
    bool expected;
  };
  const Case cases[] = {
      {Value("12345678-1234-5678-1234-567812345678"), true},
      {Value("12345678123456781234567812345678"), true},
      {Value("{12345678-1234-5678-1234-567812345678}"), true},
      {Value("{12345678123456781234567812345678}"), true},
      {Value("urn:uuid:12345678-1234-5678-1234-567812345678"), true},
      {Value("URN:UUID:12345678-1234-5678-1234-567812345678"), true},
      {Value("ABCDEF01-abcd-EF01-2345-6789abcdef01"), true},
      {Value("zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"), false},
      {Value("not a uuid at all"), false},
      {Value(""), false},
      {Value("1234567-81234-5678-1234-567812345678"), false},
      {Value("12345678-1234-5678-1234-56781234567"), false},
      {Value("1234567812345678123456781234567"), false},
      {Value("123456781234567812345678123456789"), false},
      {Value("g2345678123456781234567812345678"), false},
      {Value("{12345678-1234-5678-1234-567812345678"), false},
      {Value("urn:uuid:{12345678-1234-5678-1234-567812345678"), false},
      {Value(" 12345678123456781234567812345678"), false},
      {Value(12345678), false},
      {Value(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(v::is_uuid(c.value), c.expected) << c.value.str();
  // The ids the system makes itself.
  EXPECT_TRUE(v::is_uuid(omblen::uuid4_str()));
  EXPECT_TRUE(v::is_uuid(omblen::uuid1_hex()));
}

TEST(TextConversion, AcceptsEveryValue) {
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Value("abc"), "abc"},
      {Value(5), "5"},
      {Value(), "null"},
      {Value(5s), "0:00:05"},
      {Value(json("[1,2]")), "[1,2]"},
      {Value(omblen::make_datetime(2024, 5, 6)), "2024-05-06T00:00:00.000000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(v::to_text.check(c.value), Value(c.text));
}

TEST(MappingConversion, AcceptsMappingsAndPairSequences) {
  struct Case {
    Value value;
    const char* expected;
  };
  const Case cases[] = {
      {Value(json(R"({"b":1,"a":2})")), R"({"b":1,"a":2})"},
      {Value(Json::object()), "{}"},
      {Value(Json::array()), "{}"},
      {Value(""), "{}"},
      {Value(json(R"([["a",1],["b",[2]]])")), R"({"a":1,"b":[2]})"},
      {Value(json(R"([[1,"x"],[true,null],[null,0]])")), R"({"1":"x","true":null,"null":0})"},
      // A repeated key keeps its place and its last value.
      {Value(json(R"([["a",1],["b",2],["a",3]])")), R"({"a":3,"b":2})"},
  };
  for (const auto& c : cases) {
    Value result = v::to_mapping.check(c.value);
    ASSERT_NE(result.json(), nullptr);
    EXPECT_EQ(omblen::compact_json_str(*result.json()), c.expected) << c.value.str();
  }
}

TEST(MappingConversion, RefusesWhatIsNoMapping) {
  struct Case {
    Value value;
    const char* message;
  };
  const Case cases[] = {
      {Value(5), "cannot convert number to a mapping: 5"},
      {Value(true), "cannot convert boolean to a mapping: true"},
      {Value(), "cannot convert null to a mapping: null"},
      {Value("ab"), "cannot convert text to a mapping: ab"},
      {Value(5s), "cannot convert time span to a mapping: 0:00:05"},
      {Value(omblen::make_datetime(2024, 5, 6)),
       "cannot convert date-time to a mapping: 2024-05-06T00:00:00.000000Z"},
      {Value(json("[1]")), "mapping element #0 is not a key/value pair: 1"},
      {Value(json(R"([["a",1],["b"]])")), R"(mapping element #1 is not a key/value pair: ["b"])"},
      {Value(json(R"([["a",1,2]])")), R"(mapping element #0 is not a key/value pair: ["a",1,2])"},
      {Value(json(R"(["ab"])")), "mapping element #0 is not a key/value pair: ab"},
      {Value(json(R"([[["k"],1]])")), R"(mapping element #0 has a key that is not a scalar: ["k"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(v::to_mapping, c.value), c.message);
}

TEST(ListConversion, AcceptsSequencesTextAndMappings) {
  struct Case {
    Value value;
    const char* expected;
  };
  const Case cases[] = {
      {Value(json(R"([1,"a",null])")), R"([1,"a",null])"},
      {Value(Json::array()), "[]"},
      {Value("abc"), R"(["a","b","c"])"},
      {Value(""), "[]"},
      // One element per character, not per byte.
      {Value("\xc3\xa9"
             "1"),
       R"(["\u00e9","1"])"},
      {Value(json(R"({"b":1,"a":2})")), R"(["b","a"])"},
      {Value(Json::object()), "[]"},
  };
  for (const auto& c : cases) {
    Value result = v::to_list.check(c.value);
    ASSERT_NE(result.json(), nullptr);
    EXPECT_EQ(omblen::compact_json_str(*result.json()), c.expected) << c.value.str();
  }
}

TEST(ListConversion, RefusesScalars) {
  struct Case {
    Value value;
    const char* message;
  };
  const Case cases[] = {
      {Value(5), "cannot convert number to a list: 5"},
      {Value(2.5), "cannot convert number to a list: 2.5"},
      {Value(false), "cannot convert boolean to a list: false"},
      {Value(), "cannot convert null to a list: null"},
      {Value(5s), "cannot convert time span to a list: 0:00:05"},
      {Value(omblen::make_datetime(2024, 5, 6)),
       "cannot convert date-time to a list: 2024-05-06T00:00:00.000000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(v::to_list, c.value), c.message);
}

TEST(WholeNumberConversion, AcceptsNumbersBooleansAndDecimalText) {
  struct Case {
    Value value;
    std::int64_t expected;
  };
  const Case cases[] = {
      {Value(300), 300},
      {Value(-7), -7},
      {Value(true), 1},
      {Value(false), 0},
      {Value(5.9), 5},
      {Value(-5.9), -5},
      {Value(-0.5), 0},
      {Value("42"), 42},
      {Value(" -7 "), -7},
      {Value("+3"), 3},
      {Value("\t12\n"), 12},
      {Value("007"), 7},
      {Value("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {Value("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
      {Value(Json(std::uint64_t{9223372036854775807ULL})), std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(v::to_integer.check(c.value), Value(c.expected)) << c.value.str();
}

TEST(WholeNumberConversion, RefusesOtherValues) {
  struct Case {
    Value value;
    const char* message;
  };
  const Case cases[] = {
      {Value(), "cannot convert null to a whole number: null"},
      {Value("abc"), "invalid literal for a whole number: 'abc'"},
      {Value("5.0"), "invalid literal for a whole number: '5.0'"},
      {Value(""), "invalid literal for a whole number: ''"},
      {Value("  "), "invalid literal for a whole number: '  '"},
      {Value("+"), "invalid literal for a whole number: '+'"},
      {Value("1 2"), "invalid literal for a whole number: '1 2'"},
      {Value("--1"), "invalid literal for a whole number: '--1'"},
      {Value("0x10"), "invalid literal for a whole number: '0x10'"},
      {Value("9223372036854775808"), "invalid literal for a whole number: '9223372036854775808'"},
      {Value("-9223372036854775809"), "invalid literal for a whole number: '-9223372036854775809'"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "cannot convert number to a whole number: nan"},
      {Value(std::numeric_limits<double>::infinity()), "cannot convert number to a whole number: inf"},
      {Value(1e300), "cannot convert number to a whole number: 1e+300"},
      {Value(Json(std::uint64_t{9223372036854775808ULL})),
       "cannot convert number to a whole number: 9223372036854775808"},
      {Value(json("[1]")), "cannot convert sequence to a whole number: [1]"},
      {Value(Json::object()), "cannot convert mapping to a whole number: {}"},
      {Value(5s), "cannot convert time span to a whole number: 0:00:05"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(v::to_integer, c.value), c.message);
}

}  // namespace
