#include "omblen/assert.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace omblen {
namespace {

// Death tests fork; the thread-safe style re-executes the binary so that
// threads other tests left running cannot deadlock the child.
class AssertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, saved_); }

 private:
  std::string saved_;
};

TEST_F(AssertTest, AFailedInvariantAbortsNamingPlaceAndCondition) {
  const int three = 3;
  const int line = __LINE__ + 1;
  EXPECT_EXIT(OMBLEN_ASSERT(1 + 1 == three), ::testing::KilledBySignal(SIGABRT),
              "assert_test\\.cpp:" + std::to_string(line) + ": invariant failed: 1 \\+ 1 == three\n");
}

TEST_F(AssertTest, AHoldingInvariantEvaluatesItsConditionOnceAndGoesOn) {
  int evaluated = 0;
  OMBLEN_ASSERT(++evaluated == 1);
  EXPECT_EQ(evaluated, 1);
}

}  // namespace
}  // namespace omblen
