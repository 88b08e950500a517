/*
 * Exercises a value wrapper that can hold null, JSON data, a point in time, a duration or a C++
 * object. A table pins the text str() gives for each kind of input. The later tests check that
 * accessors return a null pointer when the value holds another kind, that equality weighs kind as
 * well as content, and how wrapped objects keep their type and lifetime. The tests share no state,
 * so their order does not matter.
 */
#include "omblen/validator/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;
using omblen::Json;
using omblen::validator::Object;
using omblen::validator::Value;

// A duration is split into days rounded down and a rest that is not negative. So -5s becomes -1
// day plus 86400 - 5 = 86395 seconds, written 23:59:55. Durations show six fraction digits just
// when the fraction is not zero, while datetimes show them even at zero.
TEST(ValueText, EachKindHasItsMessageForm) {
  struct Case {
    Value value;
    const char* expected;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value(nullptr), "null"},
      {Value(std::nullopt), "null"},
      {Value("abc"), "abc"},
      {Value(""), ""},
      {Value(std::string("line\nbreak")), "line\nbreak"},
      {Value(5), "5"},
      {Value(-3L), "-3"},
      {Value(2.5), "2.5"},
      {Value(true), "true"},
      {Value(Json::parse(R"({"b":1,"a":[1,"x"]})")), R"({"b":1,"a":[1,"x"]})"},
      {Value(Json::array({"\xc3\xa9"})), R"(["\u00e9"])"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "nan"},
      {Value(-std::numeric_limits<double>::infinity()), "-inf"},
      {Value(omblen::make_datetime(2024, 5, 6, 7, 8, 9, 123456)), "2024-05-06T07:08:09.123456Z"},
      {Value(std::chrono::sys_seconds{0s}), "1970-01-01T00:00:00.000000Z"},
      {Value(5s), "0:00:05"},
      {Value(0s), "0:00:00"},
      {Value(1500ms), "0:00:01.500000"},
      {Value(1us), "0:00:00.000001"},
      {Value(25h), "1 day, 1:00:00"},
      {Value(std::chrono::days{2} + 3h + 4min + 5s), "2 days, 3:04:05"},
      {Value(-5s), "-1 day, 23:59:55"},
      {Value(-std::chrono::days{2}), "-2 days, 0:00:00"},
      {Value(Object::shared(std::make_shared<int>(1), "Store(in_memory)/jobs")), "Store(in_memory)/jobs"},
      {Value(std::optional<std::string>("x")), "x"},
      {Value(std::optional<int>()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.str(), c.expected);
}

TEST(ValueText, DataWithoutJsonFormStillHasText) {
  // Text that is not UTF-8 inside a structure cannot be written as JSON; the
  // message must not fail because of it.
  Value v(Json::array({std::string("\xff"), 1}));
  std::string text;
  ASSERT_NO_THROW(text = v.str());
  // Pins just the tail, which shows that the second element survived; how the bad byte is spelled
  // stays open.
  EXPECT_NE(text.find(",1]"), std::string::npos) << text;
}

TEST(ValueKinds, AccessorsAnswerOnlyForTheirKind) {
  Value text("x");
  ASSERT_NE(text.text(), nullptr);
  EXPECT_EQ(*text.text(), "x");
  // Text is JSON data too, so a string answers through both accessors.
  EXPECT_NE(text.json(), nullptr);
  EXPECT_FALSE(text.is_null());
  EXPECT_EQ(text.datetime(), nullptr);

  Value number(5);
  EXPECT_EQ(number.text(), nullptr);
  EXPECT_TRUE(number.json()->is_number_integer());

  EXPECT_TRUE(Value().is_null());
  EXPECT_TRUE(Value(std::optional<double>()).is_null());
  EXPECT_FALSE(Value(Json::object()).is_null());

  Value span(2s);
  ASSERT_NE(span.duration(), nullptr);
  EXPECT_EQ(*span.duration(), omblen::Duration(2'000'000));
  EXPECT_EQ(span.json(), nullptr);

  Value when(omblen::make_datetime(2024, 1, 2));
  ASSERT_NE(when.datetime(), nullptr);
  EXPECT_EQ(*when.datetime(), omblen::make_datetime(2024, 1, 2));
  EXPECT_EQ(when.text(), nullptr);
}

TEST(ValueKinds, EqualityComparesKindAndContent) {
  EXPECT_EQ(Value(5), Value(Json(5)));
  // Both give the text "5", so equality cannot be built on str().
  EXPECT_NE(Value(5), Value("5"));
  EXPECT_NE(Value(5s), Value(5));
  EXPECT_EQ(Value(5s), Value(5000ms));
  EXPECT_NE(Value(), Value(""));
}

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

TEST(ObjectValue, AnswersForTheWrappedTypeOnly) {
  Derived d;
  Value as_base(Object::ref<Base>(d, "d"));
  ASSERT_NE(as_base.object(), nullptr);
  EXPECT_EQ(as_base.object()->as<Base>(), &d);
  // The lookup goes by the type named at wrapping, not by the dynamic type: d really is a Derived,
  // yet asking for it yields null.
  EXPECT_EQ(as_base.object()->as<Derived>(), nullptr);
  EXPECT_EQ(as_base.object()->as<int>(), nullptr);
  EXPECT_EQ(Value(5).object(), nullptr);

  // The same object under the same type is equal; another object is not.
  Derived other;
  EXPECT_EQ(as_base, Value(Object::ref<Base>(d, "another text")));
  EXPECT_NE(as_base, Value(Object::ref<Base>(other, "d")));
  EXPECT_NE(as_base, Value(Object::ref<Derived>(d, "d")));
}

TEST(ObjectValue, SharedObjectStaysAliveWithTheValue) {
  auto owned = std::make_shared<std::string>("kept");
  std::weak_ptr<std::string> watch = owned;
  {
    Value v(Object::shared(std::move(owned), "kept"));
    Value copy = v;
    // The pointer was moved in, so from here the copy is the sole owner.
    v = Value();
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(*copy.object()->as<std::string>(), "kept");
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
