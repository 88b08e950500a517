/*
 * Checks that copy_append returns a new list with the item last and leaves its input as it was,
 * for vectors and for Json arrays, and that other Json values are refused with TypeError.
 */
#include "velder/utils/lists.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"

namespace {

using omblen::Json;
using velder::utils::copy_append;

TEST(CopyAppend, NewListWithTheItemTheGivenOneUnchanged) {
  const std::vector<std::string> status{"queued"};
  const std::vector<std::string> next = copy_append(status, std::string("running"));
  EXPECT_EQ(next, (std::vector<std::string>{"queued", "running"}));
  // An append in place would give the same next, so the input has to be compared as well.
  EXPECT_EQ(status, std::vector<std::string>{"queued"});
  EXPECT_EQ(copy_append(std::vector<int>{}, 1), std::vector<int>{1});
}

TEST(CopyAppend, JsonArrays) {
  const Json status = Json::array({"queued"});
  const Json next = copy_append(status, "running");
  EXPECT_EQ(next, Json::array({"queued", "running"}));
  EXPECT_EQ(status, Json::array({"queued"}));
  EXPECT_EQ(copy_append(Json::array(), Json{{"k", 1}}), Json::array({Json{{"k", 1}}}));
  // An array item is appended as one element, not spliced in.
  EXPECT_EQ(copy_append(Json::array({1}), Json::array({2, 3})), Json::array({1, Json::array({2, 3})}));
}

TEST(CopyAppend, OnlyArrays) {
  // The default-built Json is refused too, not taken as an empty list.
  for (const Json& not_a_list : {Json(), Json("queued"), Json::object(), Json(3)}) {
    EXPECT_THROW(copy_append(not_a_list, "x"), omblen::TypeError) << not_a_list.dump();
  }
}

}  // namespace
