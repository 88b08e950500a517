/*
 * Checks that SemVer text is ordered and parsed by the rules of the standard: pairs of versions
 * are compared in both directions, and single tests cover build metadata and text that must be
 * refused.
 */
#include "tarvo/executor/semver.hpp"

#include <gtest/gtest.h>

namespace tarvo::executor {
namespace {

struct Order {
  const char* lower;
  const char* higher;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Order;
// failures then print the pair as "1.0.0 < 2.0.0".
void PrintTo(const Order& o, std::ostream* os) { *os << o.lower << " < " << o.higher; }

class SemVerOrder : public ::testing::TestWithParam<Order> {};

TEST_P(SemVerOrder, LowerComesFirst) {
  EXPECT_EQ(semver_compare(GetParam().lower, GetParam().higher), -1);
  EXPECT_EQ(semver_compare(GetParam().higher, GetParam().lower), 1);
}

// The precedence examples of the standard, and numbers compared as numbers.
INSTANTIATE_TEST_SUITE_P(
    Precedence, SemVerOrder,
    ::testing::Values(Order{"1.0.0", "2.0.0"}, Order{"2.0.0", "2.1.0"}, Order{"2.1.0", "2.1.1"},
                      Order{"1.9.0", "1.10.0"}, Order{"1.0.0-alpha", "1.0.0"},
                      Order{"1.0.0-alpha", "1.0.0-alpha.1"}, Order{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                      Order{"1.0.0-alpha.beta", "1.0.0-beta"}, Order{"1.0.0-beta", "1.0.0-beta.2"},
                      Order{"1.0.0-beta.2", "1.0.0-beta.11"}, Order{"1.0.0-beta.11", "1.0.0-rc.1"},
                      Order{"1.0.0-rc.1", "1.0.0"}));

TEST(SemVer, BuildMetadataDoesNotCount) {
  EXPECT_EQ(semver_compare("1.2.3+build.5", "1.2.3"), 0);
  EXPECT_EQ(semver_compare("1.2.3-rc.1+a", "1.2.3-rc.1+b"), 0);
  SemVer v = parse_semver("1.2.3-rc.1+exp.sha.5114f85");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 2u);
  EXPECT_EQ(v.patch, 3u);
  // The prerelease is split at its dots and the parts stay text, so the 1 is the string "1".
  EXPECT_EQ(v.prerelease, (std::vector<std::string>{"rc", "1"}));
  // The build part is kept whole, dots included.
  EXPECT_EQ(v.build, "exp.sha.5114f85");
}

TEST(SemVer, TextsThatAreNotSemVerFail) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01",
                          "1.2.3+", "1.2.3-a..b", "1.2.x", " 1.2.3", "latest"}) {
    try {
      parse_semver(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const omblen::ValueError& e) {
      // The message starts with the input unchanged, so for the empty text it starts with a space.
      EXPECT_EQ(e.message(), std::string(bad) + " is not valid SemVer string");
    }
  }
}

}  // namespace
}  // namespace tarvo::executor
