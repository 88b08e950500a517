/*
 * Checks that first returns the first element satisfying a predicate, or nullopt when none does,
 * or the caller's default when one is passed.
 */
#include "tarvo/util/first.hpp"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

namespace {

using tarvo::util::first;

TEST(First, FirstMatchElseTheDefault) {
  std::vector<int> v{1, 4, 6, 9};
  auto even = [](int x) { return x % 2 == 0; };
  EXPECT_EQ(first(even, v), 4);
  EXPECT_EQ(first([](int x) { return x > 100; }, v), std::nullopt);
  EXPECT_EQ(first([](int x) { return x > 100; }, v, 7), 7);
  EXPECT_EQ(first(even, std::vector<int>{}, 0), 0);

  // Stops at the first match.
  int calls = 0;
  std::list<std::string> names{"a", "bb", "cc"};
  // "cc" would match as well, so going on past "bb" would show as a third call.
  EXPECT_EQ(first([&calls](const std::string& s) { return ++calls, s.size() == 2; }, names), "bb");
  EXPECT_EQ(calls, 2);
}

}  // namespace
