// Client patterns: whole-name wildcard matching, the names of a certificate
// they are matched against, and the lists that do not parse.
#include "omblen/web/client_patterns.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "omblen/errors.hpp"

namespace omblen::web {
namespace {

// A star may stand for an empty run and does not stop at dots, so "*.ops.example" takes
// "a.b.ops.example" as well. The text after the last star is tied to the end of the name: "a*b*c"
// takes "abcbc", whose last c closes it, but not "abcb", which ends in b.
TEST(NamePattern, MatchesWholeNamesWithStarsForAnyRun) {
  struct Case {
    const char* pattern;
    const char* name;
    bool exact;   // case-sensitive
    bool folded;  // ASCII letter case ignored
  } cases[] = {
      {"orchestrator", "orchestrator", true, true},
      {"orchestrator", "orchestrator2", false, false},
      {"orchestrator", "xorchestrator", false, false},
      {"orchestrator", "Orchestrator", false, true},
      {"", "", true, true},
      {"", "a", false, false},
      {"*", "", true, true},
      {"*", "anything at all", true, true},
      {"**", "", true, true},
      {"mon-*", "mon-", true, true},
      {"mon-*", "mon-01", true, true},
      {"mon-*", "xmon-01", false, false},
      {"*.ops.example", "a.ops.example", true, true},
      {"*.ops.example", "a.b.ops.example", true, true},
      {"*.ops.example", ".ops.example", true, true},
      {"*.ops.example", "ops.example", false, false},
      {"*.ops.example", "a.OPS.example", false, true},
      {"*.ops.example", "a.ops.example.evil", false, false},
      {"a*b*c", "abc", true, true},
      {"a*b*c", "aXbYc", true, true},
      {"a*b*c", "acb", false, false},
      {"a*b*c", "abcbc", true, true},
      {"a*b*c", "abcb", false, false},
      // The prefix and the suffix may not overlap.
      {"ab*ba", "aba", false, false},
      {"ab*ba", "abba", true, true},
      // A run must be found again after a partial match fails (a*ab*).
      {"*aab*", "aaab", true, true},
      {"*abab*", "ababab", true, true},
      {"*abac*", "ababac", true, true},
      {"spiffe://fleet/*", "spiffe://fleet/orchestrator", true, true},
      {"spiffe://fleet/*", "SPIFFE://fleet/orchestrator", false, true},
      {"*/orchestrator", "spiffe://fleet/orchestrator", true, true},
      {"Ünïcode*", "Ünïcode name", true, true},
      {"ünïcode*", "Ünïcode name", false, false},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    // One pattern object answers both calls, since letter case is chosen per match and not when
    // the pattern is built.
    NamePattern p(c.pattern);
    EXPECT_EQ(p.matches(c.name), c.exact) << c.pattern << " ~ " << c.name;
    EXPECT_EQ(p.matches(c.name, true), c.folded) << c.pattern << " ~ " << c.name << " (any case)";
  }
}

// A backtracking matcher takes exponential time on many stars against a name
// that almost matches, and a run-by-run search with restarts quadratic time
// on long runs; both would miss this deadline by far.
TEST(NamePattern, ManyStarsAndLongRunsMatchInLinearTime) {
  std::string stars;
  for (int i = 0; i < 200; ++i) stars += "*a";
  // The pattern asks for 200 a's and then a final b. The name satisfies all of it except that last
  // letter, so a failing search has the most ways to retry.
  stars += "*b";
  const std::string name(200'000, 'a');
  // Comparing 20,000 letters afresh at each of about 180,000 start positions would cost some 3.6
  // billion steps, because the mismatch shows up only at the b.
  std::string long_run = "*" + std::string(20'000, 'a') + "b*";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(NamePattern(stars).matches(name));
    EXPECT_TRUE(NamePattern(stars).matches(name + "b"));
    EXPECT_FALSE(NamePattern(long_run).matches(name, true));
    EXPECT_TRUE(NamePattern(long_run).matches(name + "b"));
  }
  // The budget covers 20 matches, four in each of five rounds, and also the building of the
  // patterns. The steady clock keeps a change of the system time from spoiling the measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The list is cut at commas first and each piece is then trimmed, newlines and tabs included.
// Blanks inside a piece stay, so "Fleet Operator" is one pattern.
TEST(ClientPatterns, ParsesCommaSeparatedPatternsDroppingBlanksAround) {
  const ClientPatterns list =
      ClientPatterns::parse(" orchestrator ,\n\tmon-* ,Fleet Operator,spiffe://fleet/*");
  ASSERT_EQ(list.patterns().size(), 4u);
  EXPECT_EQ(list.patterns()[0].text(), "orchestrator");
  EXPECT_EQ(list.patterns()[1].text(), "mon-*");
  EXPECT_EQ(list.patterns()[2].text(), "Fleet Operator");
  EXPECT_EQ(list.patterns()[3].text(), "spiffe://fleet/*");
  // The text is rebuilt from the trimmed patterns with ", " between them, so the spacing of the
  // input is not kept.
  EXPECT_EQ(list.text(), "orchestrator, mon-*, Fleet Operator, spiffe://fleet/*");
}

TEST(ClientPatterns, ListsThatDoNotParseSayWhy) {
  struct Case {
    // A std::string rather than a char pointer, because one row holds a zero byte that would end a
    // C string early. The row with \x01 is written as two literals, since a hex escape would
    // otherwise take the following b as another digit.
    std::string list;
    const char* why;
  } cases[] = {
      {"", "the list holds no pattern"},
      {"  \t", "the list holds no pattern"},
      {"a,,b", "\"a,,b\" holds an empty pattern (two commas in a row, or a comma at either end)"},
      {"a, ,b", "holds an empty pattern"},
      {",a", "holds an empty pattern"},
      {"a,", "holds an empty pattern"},
      {",", "holds an empty pattern"},
      {"a\x01"
       "b",
       "pattern \"a\\x01b\" holds a control character, which no certificate name holds"},
      {std::string("a\0b", 3), "pattern \"a\\x00b\" holds a control character"},
      {"a\x7f", "holds a control character"},
      {"a\xc2\x85", "pattern \"a\\xc2\\x85\" holds a control character"},
      {"ok, a\nb", "pattern \"a\\x0ab\" holds a control character"},
      {"a\xff", "pattern \"a\\xff\" is not UTF-8 text"},
      {"a\xc3", "is not UTF-8 text"},
      {"a\xc0\xaf", "is not UTF-8 text"},      // overlong "/"
      {"a\xed\xa0\x80", "is not UTF-8 text"},  // a surrogate
  };
  // The control character test works on characters, not single bytes: c2 85 is valid UTF-8 for
  // U+0085, so it is refused as a control character and not as bad text. A newline is trimmed at
  // the edge of a pattern but refused inside one.
  for (const auto& c : cases) {
    try {
      ClientPatterns::parse(c.list);
      // Reached only if parse returned without throwing. It records a failure and lets the
      // remaining rows run.
      ADD_FAILURE() << "parsed: " << c.list;
    } catch (const ValueError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.why), std::string::npos) << c.list << ": " << what;
      // The message quotes the list, so a newline in it must come out escaped to keep the message
      // on one line.
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
}

TEST(ClientPatterns, MatchCommonNameAndUriByCaseAndDnsNamesInAnyCase) {
  Peer peer;
  peer.common_name = "Monitoring";
  // The name with mixed case stands second, so a match on it shows that the search goes past the
  // first entry.
  peer.dns_names = {"first.example", "MON-01.Ops.Example"};
  peer.uri_names = {"spiffe://fleet/monitoring"};
  struct Case {
    const char* list;
    bool allowed;
  } cases[] = {
      {"Monitoring", true},
      {"monitoring", false},  // the common name keeps its case
      {"mon-01.ops.example", true},
      {"*.OPS.EXAMPLE", true},
      {"first.example", true},
      {"spiffe://fleet/monitoring", true},
      {"spiffe://FLEET/monitoring", false},  // so does a URI
      {"spiffe://fleet/*", true},
      {"orchestrator, spiffe://fleet/orchestrator", false},
      {"orchestrator, Mon*", true},
      {"Monitoring Service", false},
  };
  // One pattern that fits one name is enough: "orchestrator, Mon*" passes through its second
  // pattern. "Monitoring Service" fails because a pattern must cover the whole name, and here it
  // is longer than the name.
  for (const auto& c : cases) EXPECT_EQ(ClientPatterns::parse(c.list).allows(&peer), c.allowed) << c.list;

  // Without a certificate (plain HTTP) there is no name to match, not even "*".
  EXPECT_FALSE(ClientPatterns::parse("*").allows(nullptr));
  const Peer nameless;
  // A star also matches an empty string, so a peer whose names were never set must be turned away
  // without a blank name being offered to the pattern.
  EXPECT_FALSE(ClientPatterns::parse("*").allows(&nameless));
  Peer uri_only;
  uri_only.uri_names = {"spiffe://fleet/orchestrator"};
  // A URI name alone suffices; the common name need not be set.
  EXPECT_TRUE(ClientPatterns::parse("*").allows(&uri_only));
}

}  // namespace
}  // namespace omblen::web
