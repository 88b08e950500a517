/*
 * Tests configuration lookups over temporary INI files, default tables and an in-memory source. A
 * key is tried under ever shorter prefixes, then falls back to the caller's default or the
 * table's. One INI text and one table feed both the lookup and the origin tests, and run() brings
 * the four typed getters to one comparable result. Later tests cover the conversions themselves,
 * with python3 as the reference for numbers, and the wording of refusals.
 */
#include "omblen/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using omblen::ConfigTable;
using omblen::ConfigValue;
using omblen::FileConfig;
using I = std::int64_t;

// Most keys here set up one rule of the search: an empty, false or zero value under a long prefix,
// with a usable one under a shorter prefix or none. Changing a value can change the expectations
// in both Lookups and OriginNamesTheOptionThatWins.
const char* INI = R"([config-default]
morva.tarvo.executor.server.port = 443
morva.tarvo.server.port = 8443
server.port = 80

morva.tarvo.executor.queue.name =
morva.tarvo.queue.name = tarvo-jobs
morva.queue.name = morva-jobs
queue.name = plain-jobs
morva.tarvo.executor.store.name =
morva.store.name = morva-store
morva.tarvo.executor.plain.name =
plain.name = bare
morva.tarvo.executor.empty.everywhere =
empty.everywhere =

morva.tarvo.executor.flag = false
morva.flag = Yes
morva.tarvo.executor.off.flag = off
morva.tarvo.executor.count = 0
count = 7
morva.tarvo.executor.bad.int = abc
bad.int = 5
morva.tarvo.executor.float.int = 1.5
ratio = 0.0
morva.ratio = 2.5
Mixed.Case.Key = mixed
spaced.int =  1_000
neg.int = -42
sci.float = 1e3
bad.float = x
bad.bool = maybe

[elsewhere]
only = 1
)";

// Defaults are listed by bare key, without a prefix. "queue.name" is also set in INI, so
// "executor" must show only when the file does not supply it. "bad.default.int" holds text that is
// no number, to show that a table default is converted like a value from the file.
ConfigTable table() {
  return {
      {"queue.name", ConfigValue(std::string("executor"))},
      {"empty.everywhere", ConfigValue(std::string("fallback"))},
      {"listed.int", ConfigValue(I{9})},
      {"listed.bool", ConfigValue(true)},
      {"empty.default", ConfigValue(std::string())},
      {"bad.default.int", ConfigValue(std::string("zz"))},
      {"float.default", ConfigValue(0.25)},
  };
}

enum class Op { Get, Bool, Int, Float };

// Runs one typed lookup; the result wrapped so that all kinds compare alike.
std::optional<ConfigValue> run(const omblen::Config& c, Op op, const std::string& key,
                               std::optional<ConfigValue> def) {
  // Each getter returns its own type, and an empty result stays empty, so "nothing found" can be
  // told from a found zero or false.
  switch (op) {
    case Op::Get:
      if (auto v = c.get(key, def)) return ConfigValue(*v);
      return std::nullopt;
    case Op::Bool:
      if (auto v = c.get_bool(key, def)) return ConfigValue(*v);
      return std::nullopt;
    case Op::Int:
      if (auto v = c.get_int(key, def)) return ConfigValue(*v);
      return std::nullopt;
    case Op::Float:
      if (auto v = c.get_float(key, def)) return ConfigValue(*v);
      return std::nullopt;
  }
  return std::nullopt;
}

// An empty `def` means the caller passes no default, an empty `expected` that the lookup finds
// nothing. With `throws` set, `expected` is not looked at.
struct Lookup {
  const char* name;
  Op op;
  std::string key;
  std::optional<ConfigValue> def;
  std::optional<ConfigValue> expected;
  bool throws = false;
};

std::optional<ConfigValue> S(const char* s) { return ConfigValue(std::string(s)); }

TEST(FileConfig, Lookups) {
  tarvo_test::TempDir dir;
  tarvo_test::write_file(dir / "config.ini", INI);
  // This name gives the search four steps: "morva.tarvo.executor.", "morva.tarvo.", "morva." and
  // no prefix.
  FileConfig config("morva.tarvo.executor", dir / "config.ini", table());

  // What counts as unset depends on the getter. For "flag", get_bool skips the executor's false
  // and takes Yes from "morva.flag"; for "count", get_int skips 0 and takes 7 from the bare key.
  // "off.flag" has only a false value, so without a default the result is nothing, not false. A
  // value that does not convert is not skipped: "bad.int" meets abc first and throws, though a
  // valid 5 follows under the bare key.
  const std::vector<Lookup> cases = {
      {"most specific prefix wins", Op::Get, "server.port", {}, S("443")},
      {"most specific prefix wins, typed", Op::Int, "server.port", {}, I{443}},
      {"empty skipped, next prefix", Op::Get, "queue.name", {}, S("tarvo-jobs")},
      {"empty skipped down to morva.", Op::Get, "store.name", {}, S("morva-store")},
      {"empty skipped down to no prefix", Op::Get, "plain.name", {}, S("bare")},
      {"all empty: table default", Op::Get, "empty.everywhere", {}, S("fallback")},
      {"false skipped like unset", Op::Bool, "flag", {}, true},
      {"only false, no default", Op::Bool, "off.flag", {}, std::nullopt},
      {"only false, caller default", Op::Bool, "off.flag", false, false},
      {"zero skipped", Op::Int, "count", {}, I{7}},
      {"zero float skipped", Op::Float, "ratio", {}, 2.5},
      {"bad value fails before a later good one", Op::Int, "bad.int", {}, {}, true},
      {"float text is no int", Op::Int, "float.int", {}, {}, true},
      {"bad float", Op::Float, "bad.float", {}, {}, true},
      {"bad bool", Op::Bool, "bad.bool", {}, {}, true},
      {"table default typed", Op::Int, "listed.int", {}, I{9}},
      {"table default as text", Op::Get, "listed.int", {}, S("9")},
      {"table bool as text", Op::Get, "listed.bool", {}, S("True")},
      {"table bool", Op::Bool, "listed.bool", {}, true},
      {"table int as float", Op::Float, "listed.int", {}, 9.0},
      {"table float", Op::Float, "float.default", {}, 0.25},
      {"empty table default returned", Op::Get, "empty.default", {}, S("")},
      {"caller default overrides table", Op::Int, "listed.int", I{3}, I{3}},
      {"caller text default converted", Op::Int, "not.listed", S(" 12 "), I{12}},
      {"default that does not convert", Op::Int, "bad.default.int", {}, {}, true},
      {"absent everywhere", Op::Get, "not.listed", {}, std::nullopt},
      {"absent everywhere, typed", Op::Int, "not.listed", {}, std::nullopt},
      {"names ignore case", Op::Get, "mixed.case.key", {}, S("mixed")},
      {"key given in upper case", Op::Get, "MIXED.CASE.KEY", {}, S("mixed")},
      {"underscores and blanks in ints", Op::Int, "spaced.int", {}, I{1000}},
      {"negative int", Op::Int, "neg.int", {}, I{-42}},
      {"exponent float", Op::Float, "sci.float", {}, 1000.0},
      {"bool words any case", Op::Bool, "flag", false, true},
      {"other sections are not read", Op::Get, "only", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.throws) {
      // The refusal must come from the lookup, since the file was already read without error when
      // `config` was built.
      EXPECT_THROW(run(config, c.op, c.key, c.def), omblen::ValueError);
    } else {
      EXPECT_EQ(run(config, c.op, c.key, c.def), c.expected);
    }
  }
}

TEST(FileConfig, PrefixesAndSources) {
  tarvo_test::TempDir dir;
  // The name is cut at its dots from the right, so three parts give three prefixes, each with its
  // closing dot, and the empty one comes last.
  EXPECT_EQ(FileConfig("morva.tarvo.executor", dir / "x.ini").prefixes(),
            (std::vector<std::string>{"morva.tarvo.executor.", "morva.tarvo.", "morva.", ""}));
  EXPECT_EQ(FileConfig("single", dir / "x.ini").prefixes(), (std::vector<std::string>{"single.", ""}));
  EXPECT_EQ(FileConfig(std::nullopt, dir / "x.ini").prefixes(), (std::vector<std::string>{""}));
  EXPECT_EQ(FileConfig().filename(), omblen::DEFAULT_FILENAME);

  // Without a prefix only the bare key is read.
  tarvo_test::write_file(dir / "c.ini", "[config-default]\nmorva.a = prefixed\n");
  EXPECT_EQ(FileConfig(std::nullopt, dir / "c.ini").get("a"), std::nullopt);
  EXPECT_EQ(FileConfig("morva", dir / "c.ini").get("a"), "prefixed");

  // A missing file leaves the defaults.
  FileConfig missing("morva.tarvo.executor", dir / "missing.ini", table());
  EXPECT_EQ(missing.get("queue.name"), "executor");
  EXPECT_EQ(missing.get_int("listed.int"), 9);

  // Unlike a missing file, a malformed one is refused, and already by the constructor: first a
  // line without a delimiter, then an option ahead of any section header.
  tarvo_test::write_file(dir / "bad.ini", "[config-default]\nno delimiter here\n");
  EXPECT_THROW(FileConfig("morva", dir / "bad.ini", table()), omblen::IniParseError);
  tarvo_test::write_file(dir / "nohead.ini", "queue.name = x\n");
  EXPECT_THROW(FileConfig("morva", dir / "nohead.ini", table()), omblen::IniParseError);
}

// Which option a lookup took its value from: the same search as the lookup,
// so a value that one lookup skips (a zero, a false) another one takes.
TEST(FileConfig, OriginNamesTheOptionThatWins) {
  tarvo_test::TempDir dir;
  tarvo_test::write_file(dir / "config.ini", INI);
  FileConfig config("morva.tarvo.executor", dir / "config.ini", table());
  using L = FileConfig::Lookup;
  // "count" shows that the winner depends on the kind of lookup: as an integer the executor's 0 is
  // skipped and the bare "count" wins, while as text "0" is not empty, so the executor's option
  // wins. When no option in the file wins, the result is nullopt, whether or not the table has a
  // default, as "listed.int" and "not.listed" show.
  const struct {
    const char* key;
    L lookup;
    std::optional<std::string> expected;
  } cases[] = {
      {"server.port", L::Text, "morva.tarvo.executor.server.port"},
      {"server.port", L::Integer, "morva.tarvo.executor.server.port"},
      {"queue.name", L::Text, "morva.tarvo.queue.name"},
      {"plain.name", L::Text, "plain.name"},
      {"empty.everywhere", L::Text, std::nullopt},  // the table's default
      {"not.listed", L::Text, std::nullopt},
      {"flag", L::Boolean, "morva.flag"},
      {"count", L::Integer, "count"},
      {"count", L::Text, "morva.tarvo.executor.count"},
      {"ratio", L::Number, "morva.ratio"},
      {"listed.int", L::Integer, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(config.origin(c.key, c.lookup), c.expected);
  }
  // The search converts values as it goes, so origin() throws for a bad value just as the lookup
  // would.
  EXPECT_THROW(config.origin("bad.int", L::Integer), omblen::ValueError);
  EXPECT_THROW(config.origin("bad.bool", L::Boolean), omblen::ValueError);
}

// A file the caller insists on is read or refused with its name and the
// reason; otherwise a file that cannot be read counts as empty.
TEST(FileConfig, AFileThatMustExistIsReadOrRefused) {
  tarvo_test::TempDir dir;
  tarvo_test::write_file(dir / "there.ini", "[config-default]\nqueue.name = jobs\n");
  EXPECT_EQ(FileConfig("morva", dir / "there.ini", table(), true).get("queue.name"), "jobs");
  // The three paths fail in different ways: nothing there, a directory, and a path that runs
  // through a regular file. The reasons are the system's own error texts, so they must match the
  // platform's wording.
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir / "missing.ini", "No such file or directory"},
      {dir.path(), "Is a directory"},
      {dir / "there.ini/below", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tarvo_test::error_of<omblen::IOError>([&] { FileConfig("morva", c.path, table(), true); }),
              "Cannot read configuration file " + c.path + ": " + c.reason);
    // The same path without the flag builds normally, and the value comes from the table.
    EXPECT_EQ(FileConfig("morva", c.path, table()).get("queue.name"), "executor");
  }
}

// A source that hands out raw texts: the interface's typed views convert them.
class MapConfig : public omblen::Config {
 public:
  explicit MapConfig(ConfigTable t) : t_(std::move(t)) {}
  std::optional<ConfigValue> get_value(const std::string& key,
                                       std::optional<ConfigValue> def) const override {
    auto it = t_.find(key);
    // `def` is used only when the key is absent. A stored value is returned even if it is empty,
    // zero or false, and no prefixes are tried.
    return it == t_.end() ? def : std::optional<ConfigValue>(it->second);
  }

 private:
  ConfigTable t_;
};

TEST(Config, InterfaceConvertsGetValue) {
  // The base class has no source of its own. get_int goes through get_value, so it throws too, and
  // the default passed to it does not help.
  EXPECT_THROW(omblen::Config().get_value("x"), omblen::NotImplementedError);
  EXPECT_THROW(omblen::Config().get_int("x", I{1}), omblen::NotImplementedError);

  MapConfig c({{"on", ConfigValue(std::string("ON"))},
               {"n", ConfigValue(std::string("0"))},
               {"i", ConfigValue(I{5})},
               {"bad", ConfigValue(std::string("zz"))}});
  EXPECT_EQ(c.get_bool("on"), true);
  EXPECT_EQ(c.get_bool("n"), false);  // no prefix search here: zero is a value
  EXPECT_EQ(c.get_int("n"), 0);
  EXPECT_EQ(c.get("i"), "5");
  EXPECT_EQ(c.get_float("i"), 5.0);
  // A default is converted like a stored value, so the text "-3" comes back as the integer -3.
  EXPECT_EQ(c.get_int("missing", ConfigValue(std::string("-3"))), -3);
  EXPECT_EQ(c.get("missing"), std::nullopt);
  EXPECT_THROW(c.get_int("bad"), omblen::ValueError);
}

// int(), float() and repr() of python3 are the reference for which texts
// convert and to what; a refusal quotes the text as repr() does.
TEST(Config, ConversionsMatchPython) {
  // The texts cover signs, blanks, leading zeros, exponents and underscores, which python3 allows
  // only between digits: "1_000" converts, "1__0" and "_1" do not. The integers stop at the two
  // 64-bit limits, because python3 accepts larger ones while to_int refuses them;
  // RefusalsNameKeyAndValue tests that difference. "1e999" overflows to inf and "-1e-999" becomes
  // -0.0, both without an error.
  const std::vector<std::string> texts = {
      "0",
      "7",
      " 1_000 ",
      "+5",
      "-0",
      "007",
      "9223372036854775807",
      "-9223372036854775808",
      "1__0",
      "_1",
      "1_",
      "0x10",
      "1.5",
      "",
      " ",
      "abc",
      "1e3",
      ".5",
      "5.",
      "inf",
      "-Infinity",
      "nan",
      "1_0.5_0",
      "1e",
      "e5",
      "+.5e-3",
      "1e999",
      "-1e-999",
      "0.1",
      "1e16",
      "1e-5",
      "123456789",
      "- 1",
      "1 2",
      "\t42\n",
      "1.e5",
      ".",
      "+",
      "1.5e1_0",
  };
  // For each text the script returns either the result under "int" or "float", or an error mark,
  // so the presence of the key tells which outcome is expected. Results travel as repr() text,
  // which keeps inf, nan and the sign of -0.0 intact.
  const char* script = R"(
import json, sys
out = []
for t in json.load(sys.stdin):
    r = {}
    for name, fn in (("int", int), ("float", float)):
        try:
            r[name] = repr(fn(t))
        except ValueError:
            r[name + "_error"] = True
    r["repr"] = repr(t)
    out.append(r)
print(json.dumps(out))
)";
  // The texts are passed as JSON on standard input, so tabs, newlines and blanks arrive unchanged.
  nlohmann::json py = nlohmann::json::parse(tarvo_test::python3(script, nlohmann::json(texts).dump()));
  // The loop indexes both lists by the same position, so a differing length has to stop the test
  // here.
  ASSERT_EQ(py.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("text " + nlohmann::json(texts[i]).dump());
    const ConfigValue v(texts[i]);
    if (py[i].contains("int")) {
      // Comparing decimal texts also checks normalisation: "007" must give "7", and "-0" must give
      // "0".
      EXPECT_EQ(std::to_string(omblen::to_int(v)), py[i]["int"].get<std::string>());
    } else {
      try {
        omblen::to_int(v);
        // Reached only when to_int accepts a text that int() refuses. It records the failure
        // without throwing, so the handler below does not see it.
        ADD_FAILURE() << "int() fails in python";
      } catch (const omblen::ValueError& e) {
        EXPECT_EQ(e.what(), "Not an integer: " + py[i]["repr"].get<std::string>());
      }
    }
    if (py[i].contains("float")) {
      // Comparing the written form and not the number lets nan match, which never equals itself,
      // and tells -0.0 from 0.0. It checks the formatting as well: "5." must read "5.0" and "1e16"
      // must read "1e+16".
      EXPECT_EQ(omblen::config_value_text(omblen::to_float(v)), py[i]["float"].get<std::string>());
    } else {
      try {
        omblen::to_float(v);
        ADD_FAILURE() << "float() fails in python";
      } catch (const omblen::ValueError& e) {
        EXPECT_EQ(e.what(), "Not a number: " + py[i]["repr"].get<std::string>());
      }
    }
  }
}

// A refused conversion says which key and which value, whichever source
// holds the value (ini file, defaults table, caller's default).
TEST(Config, RefusalsNameKeyAndValue) {
  tarvo_test::TempDir dir;
  tarvo_test::write_file(dir / "c.ini", "[config-default]\nserver.port = abc\nratio = x\nflag = maybe\n");
  // Without a prefix the bare keys are read. "big" and "nan" come from the table as doubles, so
  // they reach to_int without being parsed from text.
  FileConfig file(std::nullopt, dir / "c.ini",
                  ConfigTable{{"big", ConfigValue(1e19)}, {"nan", ConfigValue(std::nan(""))}});
  MapConfig map({{"server.port", ConfigValue(std::string("abc"))}});
  // The call is kept as a function so that it runs inside the try block of the loop, not while the
  // list is built.
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // A whole number out of range is told apart from a value that is no integer. 9223372036854775808
  // is one above the largest 64-bit value, -9223372036854775809 is one below the smallest, and
  // 1e19 exceeds the range as a double; nan and -inf count as no integer. Text is quoted in the
  // numeric refusals and doubles are not, while the boolean refusal leaves its text unquoted. The
  // direct to_int calls know no key, so their messages name only the value.
  const std::vector<Case> cases = {
      {[&] { file.get_int("server.port"); }, "Configuration key server.port is not an integer: 'abc'"},
      {[&] { file.get_float("ratio"); }, "Configuration key ratio is not a number: 'x'"},
      {[&] { file.get_bool("flag"); }, "Configuration key flag is not a boolean: maybe"},
      {[&] { file.get_int("big"); }, "Configuration key big is not a 64-bit integer: 1e+19"},
      {[&] { file.get_int("nan"); }, "Configuration key nan is not an integer: nan"},
      {[&] { file.get_int("none", ConfigValue(std::string("9223372036854775808"))); },
       "Configuration key none is not a 64-bit integer: '9223372036854775808'"},
      {[&] { map.get_int("server.port"); }, "Configuration key server.port is not an integer: 'abc'"},
      {[&] { omblen::to_int(ConfigValue(std::string("-9223372036854775809"))); },
       "Not a 64-bit integer: '-9223372036854775809'"},
      {[&] { omblen::to_int(ConfigValue(-HUGE_VAL)); }, "Not an integer: -inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.call();
      // Without this line a call that converts would pass unnoticed, since the message is compared
      // only in the handler.
      ADD_FAILURE() << "converted";
    } catch (const omblen::ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(Config, BooleansAndTexts) {
  for (const char* t : {"1", "yes", "TRUE", "On", "tRuE"})
    EXPECT_TRUE(omblen::to_bool(ConfigValue(std::string(t)))) << t;
  for (const char* t : {"0", "no", "False", "OFF"})
    EXPECT_FALSE(omblen::to_bool(ConfigValue(std::string(t)))) << t;
  // Blanks are not trimmed here: " yes" is refused, while to_int accepts " 12 ". An empty text is
  // refused too, not read as false.
  for (const char* t : {"", "maybe", " yes", "2", "t"})
    EXPECT_THROW(omblen::to_bool(ConfigValue(std::string(t))), omblen::ValueError) << t;
  // No failure is recorded if nothing is thrown, because the loop above already expects "maybe" to
  // throw; this checks only the message.
  try {
    omblen::to_bool(ConfigValue(std::string("maybe")));
  } catch (const omblen::ValueError& e) {
    EXPECT_STREQ(e.what(), "Not a boolean: maybe");
  }
  EXPECT_TRUE(omblen::to_bool(ConfigValue(I{1})));
  // A number other than 1 is not simply true for being nonzero: 2 is refused, like the text "2".
  EXPECT_THROW(omblen::to_bool(ConfigValue(I{2})), omblen::ValueError);
  EXPECT_EQ(omblen::to_int(ConfigValue(true)), 1);
  EXPECT_EQ(omblen::to_int(ConfigValue(-2.9)), -2);  // truncates like int()

  EXPECT_EQ(omblen::config_value_text(ConfigValue(std::string("as is"))), "as is");
  EXPECT_EQ(omblen::config_value_text(ConfigValue(I{-12})), "-12");
  EXPECT_EQ(omblen::config_value_text(ConfigValue(true)), "True");
  EXPECT_EQ(omblen::config_value_text(ConfigValue(false)), "False");

  // The values sit on both sides of the points where repr() changes to an exponent: 1e15 is
  // written out in full but 1e16 reads 1e+16, and 0.0001 stays plain while 1e-5 reads 1e-05.
  const std::vector<double> doubles = {1.0,         0.1,  1e16,    1e15, 1e-5, 1e-4,
                                       123456789.0, -0.0, 1.5e300, 2.5,  1e22, 0.3};
  // The JSON library writes 1.0 with its fraction, so python3 loads a float; from a plain 1 it
  // would load an int, whose repr() has no ".0".
  std::string py =
      tarvo_test::python3("import json,sys\nprint(json.dumps([repr(d) for d in json.load(sys.stdin)]))",
                          nlohmann::json(doubles).dump());
  std::vector<std::string> expected = nlohmann::json::parse(py).get<std::vector<std::string>>();
  // Both lists are indexed together below, so a length mismatch ends the test.
  ASSERT_EQ(expected.size(), doubles.size());
  for (std::size_t i = 0; i < doubles.size(); ++i)
    EXPECT_EQ(omblen::config_value_text(ConfigValue(doubles[i])), expected[i]);
}

}  // namespace
