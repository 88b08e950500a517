// tarvo-test-labels: tsan

#include "omblen/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// The 60-bit timestamp of a time-based id in its bare hex form.
std::uint64_t timestamp_of(const std::string& hex) {
  const std::uint64_t low = std::stoull(hex.substr(0, 8), nullptr, 16);
  const std::uint64_t mid = std::stoull(hex.substr(8, 4), nullptr, 16);
  const std::uint64_t high = std::stoull(hex.substr(13, 3), nullptr, 16);
  return (high << 48) | (mid << 32) | low;
}

constexpr int kThreads = 8, kEach = 20000;

// The ids that `make` gives kEach times on each of kThreads threads at once,
// a list per thread in the order made.
std::vector<std::vector<std::string>> made_on_threads(std::string (*make)()) {
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t, make] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(make());
    });
  for (auto& th : threads) th.join();
  return made;
}

TEST(Uuid, Version1IdsOfManyThreadsAreUniqueAndEachThreadsRise) {
  const auto made = made_on_threads(omblen::uuid1_hex);
  std::set<std::string> all;
  for (const auto& ids : made) {
    for (std::size_t i = 1; i < ids.size(); ++i)
      ASSERT_LT(timestamp_of(ids[i - 1]), timestamp_of(ids[i])) << ids[i - 1] << " " << ids[i];
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kEach);
  // One process, one node and clock sequence; the node is marked as no
  // network card's address.
  const std::string tail = made[0][0].substr(16);
  for (const auto& ids : made) EXPECT_EQ(ids.back().substr(16), tail);
  EXPECT_EQ(std::stoi(tail.substr(4, 2), nullptr, 16) & 1, 1) << tail;
  // The timestamp is now, in 100 ns since 1582-10-15.
  const auto unix_100ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() /
                          100;
  const auto gregorian = static_cast<std::int64_t>(timestamp_of(made[0].back())) - 0x01B21DD213814000LL;
  EXPECT_LT(std::llabs(gregorian - unix_100ns), 600'000'000LL);  // within a minute
}

TEST(Uuid, Version4IdsOfManyThreadsAreUnique) {
  const auto made = made_on_threads(omblen::uuid4_str);
  std::set<std::string> all;
  for (const auto& ids : made) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kEach);
}

}  // namespace
