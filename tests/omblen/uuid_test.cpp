#include "omblen/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

#include "omblen/errors.hpp"

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(Uuid, Version1IsBareLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = omblen::uuid1_hex();
    ASSERT_EQ(id.size(), 32u) << id;
    for (char c : id) ASSERT_TRUE(is_lower_hex(c)) << id;
    EXPECT_EQ(id[12], '1') << id;                                          // version
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // RFC 4122 variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, Version4IsHyphenatedLowercase) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = omblen::uuid4_str();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        ASSERT_EQ(id[k], '-') << id;
      else
        ASSERT_TRUE(is_lower_hex(id[k])) << id;
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, Version5IsTheNameBasedUuidAsBareHex) {
  // The DNS namespace's UUID of python.org, as RFC 4122 tools give it.
  EXPECT_EQ(omblen::uuid5_hex("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"),
            "886313e13b8a53729b900c9aee199e5d");
  EXPECT_NE(omblen::uuid5_hex("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org."),
            "886313e13b8a53729b900c9aee199e5d");
  EXPECT_THROW(omblen::uuid5_hex("not-a-uuid", "x"), omblen::ValueError);
}

}  // namespace
