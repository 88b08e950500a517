/*
 * Checks argument validation from the single validator up to the wrapped operation. A validator
 * takes a value and returns a result or throws; a specification holds none, one or a list of them,
 * and is applied to arguments by index or by name. The outermost layer runs those checks before an
 * operation and rewords a bad parameter as a plain value error. Most tests pin exact message
 * texts, since each layer reports failure differently. Several share a global record of checked
 * values, which has to be cleared before each use.
 */
#include "omblen/validator/validator.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/validator/validators.hpp"

namespace {

using namespace std::chrono_literals;
using omblen::Json;
using namespace omblen::validator;

// Built during static initialisation, as the data sources build theirs: the
// library validators must already be usable here.
const ParamSpec OPTIONAL_TEXT = {null_marker, to_text};
// Coercion is left off, so check() returns accepted arguments as they were passed.
const ArgumentChecks QUEUE_CHECKS = coerce_or_error(PositionalSpec{is_postgres_name, is_timedelta, url});

// A validator that converts, so that coercion shows.
const Validator upper{"upper", [](const Value& v) -> Value {
                        // This text ends up in the parentheses of the message that validate()
                        // raises.
                        if (!v.text()) throw omblen::TypeError("not text");
                        std::string s = *v.text();
                        // toupper() is undefined for negative values other than EOF, which a plain
                        // char above 0x7F can be, hence the cast to unsigned char.
                        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                        return Value(s);
                      }};
// Throws something that is not a std::exception, so there is no what() to quote.
const Validator throws_int{"throws_int", [](const Value&) -> Value { throw 42; }};
const Validator throws_runtime{"throws_runtime",
                               [](const Value&) -> Value { throw std::runtime_error("boom"); }};
// Has a name but no function, for the paths that must refuse to run it.
const Validator not_runnable{"not_runnable", nullptr};

// Records which values were checked, to show order and early stops.
std::vector<std::string> checked;
const Validator recording{"recording", [](const Value& v) -> Value {
                            // The value is recorded before it is judged, so refused values show up
                            // in the list as well.
                            checked.push_back(v.str());
                            if (v.str() == "bad") throw omblen::ValueError("refused bad");
                            return v;
                          }};

// The message of an exception of kind E, or a text that says what happened
// instead. A plain ValueError is asked for where the wrapped call must not let
// a BadParameterException through.
template <class E, class F>
std::string error_of(F&& f) {
  // BadParameterException is itself a ValueError, so catching E alone could not tell the two
  // apart. With E as ValueError, an escaping BadParameterException gives the marker text and the
  // comparison fails; with E as BadParameterException, the is_same_v test lets its message
  // through.
  try {
    f();
  } catch (const E& e) {
    if (dynamic_cast<const BadParameterException*>(&e) && !std::is_same_v<E, BadParameterException>)
      return "<BadParameterException>";
    return e.what();
  } catch (const std::exception& e) {
    // The foreign message is kept in the result, so a failed comparison shows what was really
    // thrown.
    return std::string("<other exception: ") + e.what() + ">";
  } catch (...) {
    return "<non-standard exception>";
  }
  return "<no exception>";
}

// The validator runs in either mode; the flag only chooses what comes back. For " 5 " with
// to_integer that is the number 5 when coercing and the untouched text " 5 " otherwise.
TEST(Validate, ReturnsTheValueOrTheResultWhenCoercing) {
  EXPECT_EQ(validate(upper, "abc"), Value("abc"));
  EXPECT_EQ(validate(upper, "abc", false), Value("abc"));
  EXPECT_EQ(validate(upper, "abc", true), Value("ABC"));
  EXPECT_EQ(validate(to_integer, " 5 ", true), Value(5));
  EXPECT_EQ(validate(to_integer, " 5 "), Value(" 5 "));
}

TEST(Validate, AnyFailureBecomesBadParameterWithItsMessage) {
  struct Case {
    const Validator* validator;
    Value value;
    const char* message;
  };
  // The message is built from the value's text and the validator's own message, whatever type was
  // thrown: a ValueError, a TypeError and a runtime_error all end up in the same form. For the
  // thrown int a fixed phrase stands in.
  const Case cases[] = {
      {&is_timedelta, Value(5), "Parameter 5 failed validation (Not a timedelta: 5)"},
      {&is_datetime, Value("2030-01-01"),
       "Parameter 2030-01-01 failed validation (Not a datetime: 2030-01-01)"},
      {&upper, Value(5), "Parameter 5 failed validation (not text)"},
      {&throws_runtime, Value("x"), "Parameter x failed validation (boom)"},
      {&throws_int, Value("x"), "Parameter x failed validation (unknown exception)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of<BadParameterException>([&] { validate(*c.validator, c.value); }), c.message);
}

TEST(Validate, KeepsTheValidatorsFailureAsCause) {
  try {
    validate(is_timedelta, 5);
    FAIL() << "no exception";
  } catch (const BadParameterException& e) {
    // current_exception() has to be read inside the handler, as it is null once no exception is
    // being handled. The trace prints the outer exception first and then its cause.
    EXPECT_EQ(omblen::exception_trace(std::current_exception()),
              "omblen::validator::BadParameterException: Parameter 5 failed validation (Not a timedelta: 5)\n"
              "Caused by: omblen::ValueError: Not a timedelta: 5");
  }
}

TEST(Validate, ValidatorWithoutCheckCannotBeRun) {
  // A validator without a function is a mistake in the specification and not in the value, so the
  // error is a plain ValueError. error_of would return its marker text if it were a
  // BadParameterException.
  EXPECT_EQ(error_of<omblen::ValueError>([] { validate(not_runnable, "x"); }),
            "Cannot use a non-callable as a parameter validator: not_runnable");
  EXPECT_EQ(error_of<omblen::ValueError>([] { validate(Validator{}, "x"); }),
            "Cannot use a non-callable as a parameter validator: ");
}

TEST(ParamSpecForms, BracesChooseTheForm) {
  // Empty braces mean absent, a bare validator means single, and braces around even one validator
  // mean a list. An empty list therefore needs the named maker. The difference matters: an absent
  // specification accepts any value, whereas an empty list refuses every one.
  EXPECT_EQ(ParamSpec().form(), ParamSpec::Form::absent);
  ParamSpec absent = {};
  EXPECT_EQ(absent.form(), ParamSpec::Form::absent);
  ParamSpec single = is_datetime;
  EXPECT_EQ(single.form(), ParamSpec::Form::single);
  ParamSpec one = {is_datetime};
  EXPECT_EQ(one.form(), ParamSpec::Form::alternatives);
  EXPECT_EQ(ParamSpec::alternatives({}).form(), ParamSpec::Form::alternatives);

  EXPECT_EQ(single.str(), "is_datetime");
  // The brackets keep a list of one distinguishable from a single validator in messages.
  EXPECT_EQ(one.str(), "[is_datetime]");
  EXPECT_EQ(OPTIONAL_TEXT.str(), "[null, to_text]");
  EXPECT_EQ(ParamSpec::alternatives({}).str(), "[]");
}

TEST(ValidateParam, AbsentSpecificationChecksNothing) {
  EXPECT_EQ(validate_param(ParamSpec(), "anything"), Value("anything"));
  EXPECT_EQ(validate_param(ParamSpec(), Value(), true), Value());
}

TEST(ValidateParam, SingleValidatorErrorsPassUnchanged) {
  // A single validator behaves just as in a direct validate() call, with the same result and the
  // same exceptions. The summary about a list appears only for the braced form.
  EXPECT_EQ(validate_param(upper, "abc", true), Value("ABC"));
  EXPECT_EQ(error_of<BadParameterException>([] { validate_param(is_timedelta, 5); }),
            "Parameter 5 failed validation (Not a timedelta: 5)");
  EXPECT_EQ(error_of<omblen::ValueError>([] { validate_param(not_runnable, 5); }),
            "Cannot use a non-callable as a parameter validator: not_runnable");
}

TEST(ValidateParam, FirstMatchingAlternativeDecides) {
  // Each row gives the specification, the value, the coerce flag and the value that must come
  // back. For 5 against [null, to_text] the marker refuses, to_text accepts, and the result is 5
  // without coercion but "5" with it. With {to_text, upper}, "ab" stays lower-case because to_text
  // accepts it before upper is reached.
  struct Case {
    ParamSpec spec;
    Value value;
    bool coerce;
    Value expected;
  };
  const Case cases[] = {
      // The optional names: null through the marker, any text through the
      // text conversion, nothing converted.
      {OPTIONAL_TEXT, Value(), false, Value()},
      {OPTIONAL_TEXT, Value("tarvo"), false, Value("tarvo")},
      {OPTIONAL_TEXT, Value(5), false, Value(5)},
      // With coercion the accepting alternative's result comes back.
      {OPTIONAL_TEXT, Value(5), true, Value("5")},
      {{null_marker, to_text}, Value(), true, Value()},
      // Order matters: the first that accepts wins.
      {{upper, to_text}, Value("ab"), true, Value("AB")},
      {{to_text, upper}, Value("ab"), true, Value("ab")},
      // A failing or unrunnable alternative is passed over.
      {{is_timedelta, upper}, Value("ab"), true, Value("AB")},
      {{not_runnable, throws_int, throws_runtime, upper}, Value("ab"), true, Value("AB")},
      // The marker matches null only, wherever it stands.
      {{is_datetime, null_marker}, Value(), false, Value()},
      {{to_mapping, null_marker}, Value(""), true, Value(Json::object())},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_param(c.spec, c.value, c.coerce), c.expected) << c.spec.str() << " " << c.value.str();
}

TEST(ValidateParam, NoAcceptingAlternativeFailsWithValueAndList) {
  // When a list fails, the reasons of its members are dropped and only the value and the list are
  // named. So is_timedelta in braces reports "No validator in list validated 5", where the bare
  // validator would say "Not a timedelta: 5". Falsy values such as 0, false and empty text do not
  // count as null, and an empty text leaves two spaces in the message.
  struct Case {
    ParamSpec spec;
    Value value;
    const char* message;
  };
  const Case cases[] = {
      {{null_marker}, Value(""), "No validator in list validated  ([null])"},
      {{null_marker}, Value(0), "No validator in list validated 0 ([null])"},
      {{null_marker}, Value(false), "No validator in list validated false ([null])"},
      {{null_marker}, Value(Json::object()), "No validator in list validated {} ([null])"},
      {{null_marker, is_datetime},
       Value("2030-01-01"),
       "No validator in list validated 2030-01-01 ([null, is_datetime])"},
      {{is_timedelta}, Value(5), "No validator in list validated 5 ([is_timedelta])"},
      {{not_runnable}, Value(5), "No validator in list validated 5 ([not_runnable])"},
      {ParamSpec::alternatives({}), Value(), "No validator in list validated null ([])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of<omblen::ValueError>([&] { validate_param(c.spec, c.value); }), c.message);
  // Only null passes a list that holds only the marker.
  EXPECT_EQ(validate_param({null_marker}, Value()), Value());
}

TEST(ValidateParam, EmptyAlternativesRunNothing) {
  checked.clear();
  EXPECT_THROW(validate_param(ParamSpec::alternatives({}), "x"), omblen::ValueError);
  // A list stops at its first acceptance.
  validate_param({recording, recording}, "good");
  // Holds two facts: the empty list recorded nothing, as the record was not cleared since, and the
  // second validator did not run after the first accepted.
  EXPECT_EQ(checked, std::vector<std::string>{"good"});
  checked.clear();
  EXPECT_THROW(validate_param({recording, recording}, "bad"), omblen::ValueError);
  // The value appears twice because a refusal moves on to the next alternative, and both entries
  // are the same validator.
  EXPECT_EQ(checked, (std::vector<std::string>{"bad", "bad"}));
}

TEST(Positionals, SpecificationsApplyByIndex) {
  // Index 0 is absent, index 1 a single validator and index 2 a list. The empty braces hold the
  // place, so that later specifications keep their index.
  const PositionalSpec spec = {{}, upper, {null_marker, upper}};
  struct Case {
    PositionalValues values;
    PositionalValues expected;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {"a", "B", "C"}},
      {{"a", "b", Value()}, {"a", "B", Value()}},
      // Specifications beyond the arguments are ignored.
      {{"a"}, {"a"}},
      {{}, {}},
      // Arguments beyond the list pass without a check.
      {{"a", "b", "c", 5, Value()}, {"a", "B", "C", 5, Value()}},
  };
  for (const auto& c : cases) EXPECT_EQ(internal_validate_positionals(spec, c.values, true), c.expected);
  EXPECT_EQ(internal_validate_positionals(spec, {"a", "b", "c"}), (PositionalValues{"a", "b", "c"}));
  EXPECT_EQ(error_of<BadParameterException>([&] {
              // The 5 would fail as well, but its specification is absent, so the first failure is
              // the 6 at index 1.
              internal_validate_positionals(spec, {5, 6});
            }),
            "Parameter 6 failed validation (not text)");
}

TEST(Positionals, StopAtTheFirstFailure) {
  checked.clear();
  EXPECT_THROW(internal_validate_positionals({recording, recording, recording}, {"one", "bad", "three"}),
               BadParameterException);
  // The missing "three" shows that a failure ends the pass, unlike in a list of alternatives,
  // where a refusal leads to the next try.
  EXPECT_EQ(checked, (std::vector<std::string>{"one", "bad"}));
}

TEST(Keywords, SpecificationsApplyByNameInPassingOrder) {
  // The order here differs from that of the values below on purpose, so that a result arranged by
  // the specification would not match.
  const KeywordSpec spec = {{"owner", {null_marker, upper}}, {"name", upper}, {"free", ParamSpec()}};
  struct Case {
    KeywordValues values;
    KeywordValues expected;
  };
  const Case cases[] = {
      {{{"name", "a"}, {"owner", "b"}}, {{"name", "A"}, {"owner", "B"}}},
      {{{"owner", Value()}, {"name", "a"}}, {{"owner", Value()}, {"name", "A"}}},
      // No entry, or an absent one: no check.
      {{{"other", 5}, {"free", 6}}, {{"other", 5}, {"free", 6}}},
      // Nothing is required.
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(internal_validate_keywords(spec, c.values, true), c.expected);
  EXPECT_EQ(internal_validate_keywords(spec, {{"name", "a"}}), (KeywordValues{{"name", "a"}}));

  checked.clear();
  EXPECT_THROW(internal_validate_keywords({{"a", recording}, {"b", recording}, {"c", recording}},
                                          {{"c", "first"}, {"a", "bad"}, {"b", "never"}}),
               BadParameterException);
  // The values are passed as c, a, b while the specification lists a, b, c. Going by the
  // specification would meet "bad" first and leave "first" out of the record.
  EXPECT_EQ(checked, (std::vector<std::string>{"first", "bad"}));
}

TEST(CoerceOrError, QueueWithANumberAsVisibilityTimeout) {
  // The detail stands twice in the message, and callers see exactly this text, so the repetition
  // is part of what is checked.
  EXPECT_EQ(error_of<omblen::ValueError>([] {
              QUEUE_CHECKS.check({{"jobs", 5, "postgresql://h/db"}});
            }),
            "Failed to validate: Parameter 5 failed validation (Not a timedelta: 5), "
            "Parameter 5 failed validation (Not a timedelta: 5)");
  Arguments good{{"jobs", 2s, "postgresql://h/db"}};
  EXPECT_EQ(QUEUE_CHECKS.check(good), good);
}

TEST(CoerceOrError, FailureKeepsTheBadParameterAsCause) {
  try {
    // The capital J breaks the name pattern, so the check stops at the first argument even though
    // the other two are acceptable.
    QUEUE_CHECKS.check({{"Jobs", 2s, "postgresql://h/db"}});
    FAIL() << "no exception";
  } catch (const BadParameterException&) {
    // This handler must come before the ValueError one, which would otherwise also catch the
    // derived type and hide the mistake.
    FAIL() << "the wrapped call raises a plain value error";
  } catch (const omblen::ValueError&) {
    const std::string detail =
        "Parameter Jobs failed validation (Not a valid Postgres name (^[a-z_][a-z0-9_]*$): Jobs)";
    // Three levels are expected: the plain error with the detail doubled, the
    // BadParameterException with it once, and the validator's own message at the bottom.
    EXPECT_EQ(omblen::exception_trace(std::current_exception()),
              "omblen::ValueError: Failed to validate: " + detail + ", " + detail +
                  "\nCaused by: omblen::validator::BadParameterException: " + detail +
                  "\nCaused by: omblen::ValueError: Not a valid Postgres name (^[a-z_][a-z0-9_]*$): Jobs");
  }
}

TEST(CoerceOrError, OtherErrorsPassUnchanged) {
  // Only a BadParameterException gets the "Failed to validate" prefix. A failed list and an
  // unrunnable validator raise plain value errors, which come out word for word. The inner braces
  // make one list for index 0, not two specifications.
  auto alternatives = coerce_or_error(PositionalSpec{{null_marker, is_datetime}});
  EXPECT_EQ(error_of<omblen::ValueError>([&] { alternatives.check({{"2030-01-01"}}); }),
            "No validator in list validated 2030-01-01 ([null, is_datetime])");
  auto unrunnable = coerce_or_error(std::nullopt, KeywordSpec{{"x", not_runnable}});
  EXPECT_EQ(error_of<omblen::ValueError>([&] {
              unrunnable.check({{}, {{"x", 1}}});
            }),
            "Cannot use a non-callable as a parameter validator: not_runnable");
}

TEST(CoerceOrError, PositionalChecksRunBeforeNamedOnes) {
  checked.clear();
  auto checks = coerce_or_error(PositionalSpec{recording}, KeywordSpec{{"k", recording}});
  EXPECT_EQ(error_of<omblen::ValueError>([&] {
              checks.check({{"bad"}, {{"k", "bad"}}});
            }),
            "Failed to validate: Parameter bad failed validation (refused bad), "
            "Parameter bad failed validation (refused bad)");
  // A single entry proves that the named check did not run after the positional one failed, since
  // both would have recorded "bad".
  EXPECT_EQ(checked, std::vector<std::string>{"bad"});

  checked.clear();
  checks.check({{"p"}, {{"k", "n"}}});
  EXPECT_EQ(checked, (std::vector<std::string>{"p", "n"}));
}

TEST(CoerceOrError, EachArgumentMeetsOnlyItsOwnKindOfSpecification) {
  // A base name passed by name skips a check declared only by position, and
  // the other way round.
  auto by_position = coerce_or_error(PositionalSpec{is_postgres_name});
  // The name goes unchecked here because a positional specification is not matched to named
  // arguments, so a caller's way of passing an argument decides whether it is validated.
  EXPECT_NO_THROW(by_position.check({{}, {{"base_name", "Not A Name"}}}));
  EXPECT_THROW(by_position.check({{"Not A Name"}}), omblen::ValueError);

  auto by_name = coerce_or_error(std::nullopt, KeywordSpec{{"base_name", is_postgres_name}});
  EXPECT_NO_THROW(by_name.check({{"Not A Name"}}));
  EXPECT_THROW(by_name.check({{}, {{"base_name", "Not A Name"}}}), omblen::ValueError);

  // No specification at all: nothing is checked.
  EXPECT_NO_THROW(coerce_or_error().check({{"x", 5}, {{"y", Value()}}}));
}

TEST(CoerceOrError, CoercionOnlyWhenAsked) {
  // "x" lies beyond the positional list and "other" has no entry by name, so both must survive
  // unchanged even with coercion on.
  const Arguments args{{"abc", "x"}, {{"k", "def"}, {"other", 5}}};
  auto plain = coerce_or_error(PositionalSpec{upper}, KeywordSpec{{"k", upper}});
  EXPECT_EQ(plain.check(args), args);
  auto coercing = coerce_or_error(PositionalSpec{upper}, KeywordSpec{{"k", upper}}, true);
  EXPECT_EQ(coercing.check(args), (Arguments{{"ABC", "x"}, {{"k", "DEF"}, {"other", 5}}}));
}

TEST(CoerceOrError, WrappedOperationRunsOnlyAfterChecksPass) {
  // Counts runs of the operation, so that a refused call can be told from one that ran and then
  // failed.
  int calls = 0;
  auto lease =
      coerce_or_error(PositionalSpec{to_text, is_datetime}, std::nullopt, true)([&](const Arguments& a) {
        // The arguments seen here are those returned by the checks, already coerced, and not the
        // caller's originals.
        ++calls;
        return a.positional.at(0).str() + " until " + a.positional.at(1).str();
      });
  EXPECT_EQ(lease({{7, "2030-01-01T00:00:00.000000Z"}}), "7 until 2030-01-01T00:00:00.000000Z");
  EXPECT_EQ(calls, 1);

  EXPECT_EQ(error_of<omblen::ValueError>([&] {
              lease({{7, "2030-01-01"}});
            }),
            "Failed to validate: Parameter 2030-01-01 failed validation (Not a datetime: 2030-01-01), "
            "Parameter 2030-01-01 failed validation (Not a datetime: 2030-01-01)");
  // The count is still 1 after the refused second call, so the operation did not start.
  EXPECT_EQ(calls, 1);

  // The operation's own errors are not turned into validation failures.
  auto failing = coerce_or_error()([](Arguments) -> int { throw BadParameterException("from the body"); });
  EXPECT_EQ(error_of<BadParameterException>([&] { failing({}); }), "from the body");
}

TEST(CheckArgument, OneArgumentWithTheWrappedMessages) {
  // Unlike check() on a set of arguments, this returns the one value, converted only when asked.
  // Its errors have the same wording as those of the wrapped call.
  EXPECT_EQ(check_argument(is_datetime, "2030-01-01T00:00:00.000000Z"), Value("2030-01-01T00:00:00.000000Z"));
  EXPECT_EQ(check_argument(OPTIONAL_TEXT, Value()), Value());
  EXPECT_EQ(check_argument(to_integer, "300", true), Value(300));
  EXPECT_EQ(error_of<omblen::ValueError>([] { check_argument(is_datetime, "2030-01-01"); }),
            "Failed to validate: Parameter 2030-01-01 failed validation (Not a datetime: 2030-01-01), "
            "Parameter 2030-01-01 failed validation (Not a datetime: 2030-01-01)");
  EXPECT_EQ(error_of<omblen::ValueError>([] {
              // A failed list keeps its own message here too, without the prefix and without the
              // doubled detail.
              check_argument({null_marker, is_datetime}, 0);
            }),
            "No validator in list validated 0 ([null, is_datetime])");
  EXPECT_EQ(
      error_of<omblen::ValueError>([] { check_argument(to_integer, "five"); }),
      "Failed to validate: Parameter five failed validation (invalid literal for a whole number: 'five'), "
      "Parameter five failed validation (invalid literal for a whole number: 'five')");
}

}  // namespace
