// The facts an application hands from a request to the observers of its
// exchange: typed by their key, replaced by name, bounded in number.

#include <gtest/gtest.h>

#include <string>

#include "omblen/errors.hpp"
#include "omblen/web/http.hpp"

namespace omblen::web {
namespace {

constexpr FactKey<bool> ALLOWED{"allowed"};
constexpr FactKey<std::int64_t> TRIES{"tries"};
constexpr FactKey<std::string> RULE{"rule"};
// Another type under a name already used.
constexpr FactKey<std::int64_t> ALLOWED_AS_NUMBER{"allowed"};

TEST(Facts, EachKeyReadsBackWhatWasSetUnderItsNameAndType) {
  Facts f;
  EXPECT_EQ(f.get(ALLOWED), std::nullopt);
  f.set(ALLOWED, false);
  f.set(TRIES, 3);
  f.set(RULE, "server.allowed_clients");
  EXPECT_EQ(f.get(ALLOWED), false);
  EXPECT_EQ(f.get(TRIES), 3);
  EXPECT_EQ(f.get(RULE), "server.allowed_clients");
  EXPECT_EQ(f.get(ALLOWED_AS_NUMBER), std::nullopt) << "a name set with another type";
  EXPECT_EQ(f.size(), 3u);

  f.set(ALLOWED, true);
  EXPECT_EQ(f.get(ALLOWED), true);
  EXPECT_EQ(f.size(), 3u) << "a name set again replaces its value";

  const Facts copy = f;
  f.clear();
  EXPECT_EQ(f.size(), 0u);
  EXPECT_EQ(f.get(RULE), std::nullopt);
  EXPECT_EQ(copy.get(RULE), "server.allowed_clients");
}

TEST(Facts, OneMoreThanTheCapacityIsRefusedAndTheOthersStay) {
  static const std::string names[Facts::CAPACITY + 1] = {"f0", "f1", "f2", "f3", "f4"};
  Facts f;
  for (std::size_t i = 0; i < Facts::CAPACITY; ++i)
    f.set(FactKey<std::int64_t>{names[i]}, static_cast<std::int64_t>(i));
  EXPECT_THROW(f.set(FactKey<std::int64_t>{names[Facts::CAPACITY]}, 9), RuntimeError);
  // Replacing one that is set needs no room.
  f.set(FactKey<std::int64_t>{names[0]}, 7);
  EXPECT_EQ(f.size(), Facts::CAPACITY);
  EXPECT_EQ(f.get(FactKey<std::int64_t>{names[0]}), 7);
  for (std::size_t i = 1; i < Facts::CAPACITY; ++i)
    EXPECT_EQ(f.get(FactKey<std::int64_t>{names[i]}), static_cast<std::int64_t>(i)) << names[i];
}

}  // namespace
}  // namespace omblen::web
