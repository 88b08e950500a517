#include "omblen/platform.hpp"

#include <gtest/gtest.h>

namespace {

using omblen::Platform;

TEST(PathJoin, JoinsWithThePlatformSeparator) {
  struct Case {
    Platform platform;
    std::string a, b, expected;
  };
  const Case cases[] = {
      {Platform::Posix, "/opt/tarvo/", "executor", "/opt/tarvo/executor"},
      {Platform::Posix, "/opt/tarvo", "executor", "/opt/tarvo/executor"},
      {Platform::Posix, "/opt/tarvo", "/etc/x", "/etc/x"},
      {Platform::Posix, "", "executor", "executor"},
      {Platform::Posix, "rel", "a/b", "rel/a/b"},
      {Platform::Posix, "C:\\tarvo", "executor", "C:\\tarvo/executor"},
      {Platform::Posix, "/opt", "C:x", "/opt/C:x"},
      {Platform::Windows, "C:\\tarvo", "executor", "C:\\tarvo\\executor"},
      {Platform::Windows, "C:\\tarvo\\", "executor", "C:\\tarvo\\executor"},
      {Platform::Windows, "C:/tarvo/", "executor", "C:/tarvo/executor"},
      {Platform::Windows, "C:\\tarvo", "\\other", "\\other"},
      {Platform::Windows, "C:\\tarvo", "/other", "/other"},
      {Platform::Windows, "C:\\tarvo", "D:\\data", "D:\\data"},
      {Platform::Windows, "C:", "data", "C:data"},
      {Platform::Windows, "", "data", "data"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(omblen::path_join(c.platform, c.a, c.b), c.expected) << c.a << " + " << c.b;
}

TEST(PlainComponent, RejectsEmptyDotsAndSeparators) {
  struct Case {
    std::string name;
    bool posix, windows;
  };
  const Case cases[] = {
      {"job-1.json", true, true}, {"..x", true, true},   {"", false, false},       {".", false, false},
      {"..", false, false},       {"a/b", false, false}, {"/", false, false},      {"a\\b", true, false},
      {"\\", true, false},        {std::string("a\0b", 3), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(omblen::is_plain_component(Platform::Posix, c.name), c.posix) << c.name;
    EXPECT_EQ(omblen::is_plain_component(Platform::Windows, c.name), c.windows) << c.name;
  }
}

}  // namespace
