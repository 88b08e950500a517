/*
 * Checks the INI reader against python's configparser, which serves as the reference for values,
 * error classes and messages. Each text is written to a file once and read by both sides; both
 * results become an Outcome with sorted triples, so the two can be compared directly. Further
 * tests state the expected results themselves: lookups, unreadable files, a failed source after a
 * good one, and a read that runs out of memory. Running the comparisons needs a working python3.
 */
#include "omblen/ini.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using omblen::IniFile;
using omblen::IniParseError;
using Triple = std::array<std::string, 3>;

// python3's reading of each list of files: the sorted (section, option, value)
// triples including inherited defaults, or the error's class and message.
const char* PY_READER = R"(
import configparser, json, sys
out = []
for paths in json.load(sys.stdin):
    p = configparser.ConfigParser(interpolation=None, default_section="config-default")
    try:
        p.read(paths, encoding="utf-8")
    except Exception as e:
        out.append({"error": type(e).__name__, "message": str(e)})
        continue
    items = [["config-default", k, v] for k, v in p.defaults().items()]
    for s in p.sections():
        items += [[s, k, p.get(s, k)] for k in p.options(s)]
    out.append({"items": items})
print(json.dumps(out))
)";

// The names must match python's type(e).__name__ exactly, since they are compared as strings.
std::string class_name(IniParseError::Kind kind) {
  switch (kind) {
    case IniParseError::Kind::Parsing:
      return "ParsingError";
    case IniParseError::Kind::MissingSectionHeader:
      return "MissingSectionHeaderError";
    case IniParseError::Kind::DuplicateSection:
      return "DuplicateSectionError";
    case IniParseError::Kind::DuplicateOption:
      return "DuplicateOptionError";
    case IniParseError::Kind::Decode:
      return "UnicodeDecodeError";
  }
  // Reached only by a value outside the listed kinds.
  return "?";
}

struct Outcome {
  std::string error;  // class name; empty on success
  std::string message;
  // Stays empty when there is an error, on both sides, so a failed read compares equal without its
  // partial content.
  std::vector<Triple> items;
};

// One IniFile takes all the paths in order, as python's read() does with a list, so later files
// build on earlier ones.
Outcome read_ours(const std::vector<std::string>& paths) {
  IniFile ini("config-default");
  Outcome out;
  try {
    // The result is ignored on purpose of the comparison: python's read() also passes over files
    // it cannot open.
    for (const auto& p : paths) ini.read_file(p);
  } catch (const IniParseError& e) {
    out.error = class_name(e.kind());
    out.message = e.what();
    return out;
  }
  std::vector<std::string> sections = ini.sections();
  // sections() leaves the default section out, so it is added by hand to match the items python
  // lists from defaults().
  sections.insert(sections.begin(), ini.default_section());
  // An option that is listed but has no value would show as "<absent>" and fail the comparison
  // instead of being lost.
  for (const auto& s : sections)
    for (const auto& o : ini.options(s)) out.items.push_back({s, o, ini.get(s, o).value_or("<absent>")});
  std::sort(out.items.begin(), out.items.end());
  return out;
}

// All lists go to a single python process as JSON and come back in the same order, which saves
// starting an interpreter for each case.
std::vector<Outcome> read_python(const std::vector<std::vector<std::string>>& path_lists) {
  nlohmann::json parsed =
      nlohmann::json::parse(tarvo_test::python3(PY_READER, nlohmann::json(path_lists).dump()));
  std::vector<Outcome> outs;
  for (const auto& r : parsed) {
    Outcome o;
    if (r.contains("error")) {
      o.error = r["error"].get<std::string>();
      o.message = r["message"].get<std::string>();
    } else {
      for (const auto& t : r["items"]) o.items.push_back({t[0], t[1], t[2]});
      // Sorted here rather than in python, so both sides use the same string order.
      std::sort(o.items.begin(), o.items.end());
    }
    outs.push_back(std::move(o));
  }
  return outs;
}

struct Case {
  const char* name;
  std::string text;
};

// Files whose reading is easy to get subtly wrong.
const std::vector<Case> CASES = {
    {"colon delimiter", "[s]\nkey: value\nother : v2\n"},
    {"first delimiter splits", "[s]\nurl = http://h:80/p?a=b\nk:v=w\nA : b = c\n"},
    {"upper-case names", "[S]\nKey=1\nOTHER_Name = 2\n"},
    {"section names keep case", "[Config-Default]\nx=1\n[s]\n"},
    {"continuation lines", "[s]\na = first\n  second\n\tthird\nb=2\n"},
    {"blank and comment lines inside a value",
     "[s]\na = x\n\n  y\n  # not kept\n  z\n  ; nor this\n\n\nb = 2\n\n\n"},
    {"empty first line then continuation", "[s]\na=\n\n  b\n"},
    {"continuation looks like header and option", "[s]\na=\n  [t]\n  k=v\n"},
    {"equal indent is a new option", "[s]\n  a=1\n  b=2\n    c\n d=3\n"},
    {"indented line after header", "[s]\n  x\n"},
    {"semicolon and hash inside values", "[s]\na = x ; not a comment\nb = y # nor this\nc=#start\nd=;x\n"},
    {"percent signs", "[s]\npath = 100%\nfmt = %(name)s %%\n"},
    {"empty values", "[s]\na =\nb=\nc :\n"},
    {"line without delimiter", "[s]\nabc\n"},
    {"several bad lines", "[s]\nbad\nok=1\nworse\n"},
    {"empty option name", "[s]\n= value\n"},
    {"empty option name twice", "[s]\n=1\n=2\n"},
    {"duplicate option any case", "[s]\na=1\nA=2\n"},
    {"bad line then duplicate option", "[s]\nbad\na=1\na=2\n"},
    {"same option in two sections", "[s]\na=1\n[t]\na=2\n"},
    {"duplicate section", "[s]\na=1\n[s]\nb=2\n"},
    {"default section opened twice", "[config-default]\na=1\n[config-default]\nb=2\n"},
    {"default option repeated across headers", "[config-default]\na=1\n[config-default]\na=2\n"},
    {"option before any section", "a=1\n[s]\n"},
    {"comments before first section", "# c\n; d\n   # e\n\n[s]\na=1\n"},
    {"empty brackets", "[]\nx=1\n"},
    {"leading and trailing blanks", "[s]\n   a   =   spaced value   \n"},
    {"defaults inherited", "[config-default]\nd = 1\nshared = def\n[s]\nshared = own\n[t]\n"},
    {"tabs", "[s]\na\t=\tb\t\n\tc\n"},
    {"crlf line ends", "[s]\r\na = 1\r\nb = x\r\n  y\r\n\r\n"},
    {"lone cr line ends", "[s]\ra=1\rb=2\r"},
    {"header with trailing text", "[s] trailing ; text\na=1\n"},
    {"header runs to last bracket", "[a]b]c\nx=1\n"},
    {"header keeps inner blanks", "[ spaced ]\nx=1\n"},
    {"no final newline", "[s]\na=1\n  more"},
    {"empty file", ""},
    {"only blank lines", "\n\n  \n"},
    {"non-ascii names and values",
     "[s\xc3\xab"
     "ction]\n\xc3\x84"
     "pfel = Gr\xc3\xbc"
     "n\n"},
    {"non-ascii blanks", "[s]\na\xe3\x80\x80=\xe3\x80\x80x\xe3\x80\x80\n  \xe3\x80\x80y\n"},
    {"byte order mark", "\xef\xbb\xbf[s]\na=1\n"},
    {"invalid utf-8", "[s]\na=\xff\n"},
};

TEST(IniFile, AgreesWithPythonConfigparser) {
  tarvo_test::TempDir dir;
  std::vector<std::vector<std::string>> paths;
  for (std::size_t i = 0; i < CASES.size(); ++i) {
    // Both readers get the same path, which matters because error messages quote it.
    std::string p = dir / ("case" + std::to_string(i) + ".ini");
    tarvo_test::write_file(p, CASES[i].text);
    // One file per list, so a case cannot be affected by the one before.
    paths.push_back({p});
  }
  std::vector<Outcome> expected = read_python(paths);
  // Must stop the test on a mismatch, as the loop indexes both by the same position.
  ASSERT_EQ(expected.size(), CASES.size());
  for (std::size_t i = 0; i < CASES.size(); ++i) {
    SCOPED_TRACE(CASES[i].name);
    Outcome ours = read_ours(paths[i]);
    EXPECT_EQ(ours.error, expected[i].error);
    EXPECT_EQ(ours.items, expected[i].items);
    // Messages name the file and line the way python does; the decoder's byte
    // offset is left out as python counts it per buffer.
    if (!ours.error.empty() && ours.error != "UnicodeDecodeError") {
      EXPECT_EQ(ours.message, expected[i].message);
    }
  }
}

TEST(IniFile, LaterFilesAddSectionsAndReplaceOptions) {
  tarvo_test::TempDir dir;
  // Read before b.ini, this gives a=2, keep=k, b=3 and d=2 in section s: options are replaced one
  // by one, and keep survives. The new section s2 sees only d=2, from the defaults.
  tarvo_test::write_file(dir / "a.ini", "[s]\na=1\nkeep=k\n[config-default]\nd=1\n");
  tarvo_test::write_file(dir / "b.ini", "[s]\na=2\nb=3\n[s2]\n[config-default]\nd=2\n");
  tarvo_test::write_file(dir / "bad.ini", "[s]\na=3\nnot an option\n");
  // The second list has a gap that must not disturb the files around it. The third reads the same
  // file twice: duplicates are an error within one source, not across sources.
  const std::vector<std::vector<std::string>> lists = {
      {dir / "a.ini", dir / "b.ini"},
      {dir / "a.ini", dir / "missing.ini", dir / "b.ini"},
      {dir / "a.ini", dir / "a.ini"},
  };
  std::vector<Outcome> expected = read_python(lists);
  ASSERT_EQ(expected.size(), lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    Outcome ours = read_ours(lists[i]);
    EXPECT_EQ(ours.error, expected[i].error);
    EXPECT_EQ(ours.items, expected[i].items);
  }

  // A source that fails changes nothing that was read before it.
  IniFile ini("config-default");
  ASSERT_TRUE(ini.read_file(dir / "a.ini"));
  // bad.ini sets a=3 before its faulty line, so a reader that stored options as it went would
  // answer 3 below.
  EXPECT_THROW(ini.read_file(dir / "bad.ini"), IniParseError);
  EXPECT_EQ(ini.get("s", "a"), "1");
}

TEST(IniFile, UnreadableFilesCountAsEmpty) {
  tarvo_test::TempDir dir;
  IniFile ini("config-default");
  EXPECT_FALSE(ini.read_file(dir / "missing.ini"));
  EXPECT_FALSE(ini.read_file(dir.path()));  // a directory
  EXPECT_TRUE(ini.sections().empty());
  // Asking for an option that was not read gives nullopt and does not throw.
  EXPECT_EQ(ini.get("config-default", "x"), std::nullopt);
}

// A read that fails part-way (here the file outgrows the memory the process
// may have) gives its descriptor back.
TEST(IniFile, AReadThatThrowsClosesTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limits do not apply under the address sanitizer";
#endif
  tarvo_test::TempDir dir;
  const std::string big = dir / "big.ini";
  tarvo_test::write_file(big, "");
  std::filesystem::resize_file(big, std::uintmax_t{1} << 30);  // sparse
  // The size of 1 GiB is eight times the 128 MiB the child may use, so the content cannot be held
  // in memory.
  const int code = tarvo_test::in_child_with_memory_limit(std::size_t{128} << 20, [&] {
    // Taken in the child and before the read, so inherited descriptors cancel out in the
    // comparison below.
    const std::size_t before = tarvo_test::open_fd_count();
    try {
      // Lives inside the try block, so it is destroyed before the descriptors are counted again.
      omblen::IniFile ini("config-default");
      ini.read_file(big);
      return 2;  // the read did not throw
    } catch (const std::bad_alloc&) {
    }
    return tarvo_test::open_fd_count() == before ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << "1: a descriptor leaked; 2: the read did not fail";
}

TEST(IniFile, Lookups) {
  IniFile ini("config-default");
  ini.read_string("[config-default]\nShared=d\nonly_default=od\n[s]\nshared=own\n[t]\n");
  // Option names are matched without regard to case, both in the file and in the query.
  EXPECT_EQ(ini.get("s", "SHARED"), "own");
  EXPECT_EQ(ini.get("t", "shared"), "d");
  EXPECT_EQ(ini.get("config-default", "Only_Default"), "od");
  EXPECT_EQ(ini.get("s", "nope"), std::nullopt);
  EXPECT_EQ(ini.get("missing", "shared"), std::nullopt);  // no fallback without the section
  EXPECT_TRUE(ini.has_section("s"));
  // The default section can be queried with get() but does not count as a section.
  EXPECT_FALSE(ini.has_section("config-default"));
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"s", "t"}));
  // Section t has no options of its own, so both names are inherited. They come back in lower case
  // and in alphabetical order, not in the order of the file.
  EXPECT_EQ(ini.options("t"), (std::vector<std::string>{"only_default", "shared"}));

  IniFile other;
  EXPECT_EQ(other.default_section(), "DEFAULT");
  other.read_string("[DEFAULT]\nx=1\n[s]\n");
  EXPECT_EQ(other.get("s", "x"), "1");
}

TEST(IniFile, StringSourceNamedInMessages) {
  const std::string text = "[s]\na=1\nb='q'\nb=2\n";
  // The script prints without a final newline, so its output is the bare message and can be
  // compared as it is.
  std::string expected = tarvo_test::python3(R"(
import configparser, sys
p = configparser.ConfigParser(interpolation=None)
try:
    p.read_string(sys.stdin.read(), source="it's conf")
except Exception as e:
    print(str(e), end="")
)",
                                             text);
  IniFile ini;
  try {
    ini.read_string(text, "it's conf");
    FAIL() << "no error";
  } catch (const IniParseError& e) {
    EXPECT_EQ(e.kind(), IniParseError::Kind::DuplicateOption);
    EXPECT_EQ(e.what(), expected);
  }
}

}  // namespace
