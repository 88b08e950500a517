/*
 * Pins the exact text postgres_url builds from optional connection parts. A table of cases covers
 * which parts appear, what stands in for missing ones and how values are escaped. A second test
 * covers a refused combination, a schema together with a search_path option. The last one takes
 * its expected strings from Python's urllib instead of literals. Whole strings are compared, so
 * the order of options and the choice between + and %20 for a blank count too.
 */
#include "tarvo/util/postgres_url.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "support/test_support.hpp"

namespace {

using std::nullopt;
using tarvo::util::postgres_url;
using tarvo::util::UrlOption;

// url is already built when the table is initialized, so an exception from one row ends the test
// before any row is compared.
struct UrlCase {
  const char* name;
  std::string url;
  std::string expected;
};

TEST(PostgresUrl, Shapes) {
  const std::vector<UrlCase> cases = {
      {"everything",
       postgres_url({.hostname = "db",
                     .port = "5432",
                     .database = "jobs",
                     .schema = "work",
                     .options = {{"lock_timeout", "5s"}}}),
       "postgresql://db:5432/jobs?options=-c+lock_timeout%3D5s+-c+search_path%3Dwork"},
      {"host only", postgres_url({.hostname = "h"}), "postgresql://h/postgres"},
      {"nothing", postgres_url(), "postgresql://localhost/postgres"},
      {"port without host", postgres_url({.port = "5433"}), "postgresql://localhost:5433/postgres"},
      {"option without value", postgres_url({.hostname = "h", .options = {{"lock_timeout", nullopt}}}),
       "postgresql://h/postgres?options="},
      {"valueless options left out",
       postgres_url({.hostname = "h", .options = {{"a", nullopt}, {"b", "1"}, {"c", "2"}}}),
       "postgresql://h/postgres?options=-c+b%3D1+-c+c%3D2"},
      {"schema alone", postgres_url({.hostname = "h", .database = "d", .schema = "work"}),
       "postgresql://h/d?options=-c+search_path%3Dwork"},
      {"search_path option alone", postgres_url({.hostname = "h", .options = {{"search_path", "s"}}}),
       "postgresql://h/postgres?options=-c+search_path%3Ds"},
      {"user", postgres_url({.hostname = "h", .username = "u"}), "postgresql://u@h/postgres"},
      {"user and password", postgres_url({.hostname = "h", .port = "1", .username = "u", .password = "p"}),
       "postgresql://u:p@h:1/postgres"},
      {"empty password kept", postgres_url({.hostname = "h", .username = "u", .password = ""}),
       "postgresql://u:@h/postgres"},
      {"password without user dropped", postgres_url({.hostname = "h", .password = "p"}),
       "postgresql://h/postgres"},
      // Whatever a value holds, it stays one setting of the server's command
      // line, and a database name stays in the path.
      {"option value with blanks",
       postgres_url({.hostname = "h", .options = {{"lock_timeout", "1s -c a=b"}}}),
       "postgresql://h/postgres?options=-c+lock_timeout%3D1s%5C+-c%5C+a%3Db"},
      {"schema with a backslash and a blank", postgres_url({.hostname = "h", .schema = "w\\ x"}),
       "postgresql://h/postgres?options=-c+search_path%3Dw%5C%5C%5C+x"},
      {"reserved characters in the database", postgres_url({.hostname = "h", .database = "d?options=x/y"}),
       "postgresql://h/d%3Foptions%3Dx%2Fy"},
      {"reserved characters in credentials",
       postgres_url({.hostname = "h", .username = "a@b:c", .password = "p/w?#%"}),
       "postgresql://a%40b%3Ac:p%2Fw%3F%23%25@h/postgres"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url, c.expected) << c.name;
}

TEST(PostgresUrl, SchemaAndSearchPathConflict) {
  // The second list gives search_path no value and puts it after another option: the key alone
  // makes the conflict, although valueless options are otherwise left out of the URL.
  for (const std::vector<UrlOption>& options :
       {std::vector<UrlOption>{{"search_path", "x"}},
        std::vector<UrlOption>{{"a", "1"}, {"search_path", nullopt}}}) {
    try {
      postgres_url({.hostname = "h", .schema = "work", .options = options});
      // Not fatal, so the other list is still tried.
      ADD_FAILURE() << "no error";
    } catch (const omblen::ValueError& e) {
      EXPECT_STREQ(e.what(), "Cannot specify both schema and search_path keyword arguments");
    }
  }
}

// The query is python's urlencode of the one pair "options" (blanks and
// backslashes in a value escaped with a backslash, as libpq splits the
// options at blanks); credentials are python's quote() with nothing but the
// unreserved characters left as they are.
TEST(PostgresUrl, EncodingMatchesPython) {
  // Each text must be valid UTF-8, because dump() throws on anything else. The bytes c3 a9 are one
  // character that is percent-encoded as two bytes.
  const std::vector<std::string> texts = {
      "5s",   "a b",         "x=y&z",           "'quoted' \"too\"", "100%+",
      "~_.-", "caf\xc3\xa9", "/?#[]@!$&()*,;:", "tab\there",        "back\\slash"};
  // For "a b" the pair is options=-c+opt%3Da%5C+b and a%20b: a blank is + in the query but %20 in
  // credentials. safe="" is needed because quote() leaves a slash alone by default.
  const char* script = R"py(
import json, re, sys, urllib.parse
out = []
for t in json.load(sys.stdin):
    escaped = re.sub(r"([\\ \t\n\v\f\r])", r"\\\1", t)
    out.append([urllib.parse.urlencode({"options": "-c opt=" + escaped}), urllib.parse.quote(t, safe="")])
print(json.dumps(out))
)py";
  nlohmann::json py = nlohmann::json::parse(tarvo_test::python3(script, nlohmann::json(texts).dump()));
  // Fatal, since the loop pairs texts and results by index.
  ASSERT_EQ(py.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(postgres_url({.hostname = "h", .options = {{"opt", texts[i]}}}),
              "postgresql://h/postgres?" + py[i][0].get<std::string>());
    const std::string quoted = py[i][1].get<std::string>();
    EXPECT_EQ(postgres_url({.hostname = "h", .username = texts[i], .password = texts[i]}),
              "postgresql://" + quoted + ":" + quoted + "@h/postgres");
  }
}

}  // namespace
