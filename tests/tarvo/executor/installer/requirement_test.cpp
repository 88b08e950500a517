/*
 * Checks the requirement parser from both sides: texts it accepts are compared through their
 * normalised str() form and their parsed fields, and texts it refuses must throw
 * InvalidRequirement. The error message must quote the refused text.
 */
#include "tarvo/executor/installer/requirement.hpp"

#include <gtest/gtest.h>

namespace tarvo::executor::installer {
namespace {

struct Normalised {
  const char* text;
  const char* normalised;
};
// GoogleTest finds this by overload and shows the text in failure messages instead of the raw
// bytes of the struct.
void PrintTo(const Normalised& n, std::ostream* os) { *os << n.text; }

class RequirementForm : public ::testing::TestWithParam<Normalised> {};

TEST_P(RequirementForm, ParsesToItsNormalisedText) {
  EXPECT_EQ(parse_requirement(GetParam().text).str(), GetParam().normalised);
}

// The normalised form sorts extras and constraints by their text, so ">=1.0,<2" comes out as
// "<2,>=1.0". Blanks, parentheses and empty brackets vanish, while the spelling of the name is
// kept.
INSTANTIATE_TEST_SUITE_P(Texts, RequirementForm,
                         ::testing::Values(Normalised{"tarvo", "tarvo"},
                                           Normalised{"tarvo==1.4.0", "tarvo==1.4.0"},
                                           Normalised{"  tarvo-ops-sample == 1.0 ", "tarvo-ops-sample==1.0"},
                                           Normalised{"ops_sample>=1.0,<2", "ops_sample<2,>=1.0"},
                                           Normalised{"ops[cli, bench]~=1.4", "ops[bench,cli]~=1.4"},
                                           Normalised{"ops[]", "ops"},
                                           Normalised{"ops (>=1.0, !=1.3.*)", "ops!=1.3.*,>=1.0"},
                                           Normalised{"Ops.Sample===weird-build", "Ops.Sample===weird-build"},
                                           Normalised{"tarvo==1.2.3-rc.1", "tarvo==1.2.3-rc.1"},
                                           Normalised{"tarvo==1.2.3+local.7", "tarvo==1.2.3+local.7"},
                                           Normalised{"tarvo==2!1.0.post1.dev3", "tarvo==2!1.0.post1.dev3"}));

TEST(Requirement, PartsAreKept) {
  // The fields keep more than str() shows: constraints stay in written order, with ">=" first
  // although str() would put "<2" first. The repeated extra "a" collapses in the set.
  Requirement r = parse_requirement("ops[b,a,a]>=1.0,<2");
  EXPECT_EQ(r.name, "ops");
  EXPECT_EQ(r.extras, (std::set<std::string>{"a", "b"}));
  ASSERT_EQ(r.constraints.size(), 2u);
  EXPECT_EQ(r.constraints[0].op, ">=");
  EXPECT_EQ(r.constraints[0].version, "1.0");
}

TEST(Requirement, TextsThatDoNotParse) {
  // Some of these differ little from accepted texts: "~=1.4" parses but "~=1" has too few parts,
  // and ".*" goes with "!=" but not with ">=".
  for (const char* bad :
       {"", "   ", "-ops", "ops==", "ops==1.0 extra", "ops[cli", "ops==not-a-version", "ops>=1.0.*", "ops~=1",
        "ops==1.0; python_version>'3'", "ops @ https://example.org/o.tgz", "ops=>1.0", "ops (>=1.0",
        "ops==1.0,", "tarvo==latest"}) {
    EXPECT_THROW(parse_requirement(bad), InvalidRequirement) << "'" << bad << "'";
  }
}

TEST(Requirement, TheErrorNamesTheText) {
  try {
    parse_requirement("ops==1.0 extra");
    FAIL() << "parsed";
  } catch (const InvalidRequirement& e) {
    EXPECT_NE(e.message().find("'ops==1.0 extra'"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace tarvo::executor::installer
