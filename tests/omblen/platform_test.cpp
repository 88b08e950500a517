/*
 * Checks the path helpers and the lookups of this machine's addresses. The rules for joining and
 * for plain names take the platform as an argument, so their tables try Posix and Windows
 * behaviour on one machine. The later tests depend on the real host: one writes a file to see
 * which rules the file system follows, the others ask for interface and host name addresses. The
 * tests share no state and need no order.
 */
#include "omblen/platform.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "support/test_support.hpp"

namespace {

using omblen::Platform;

TEST(PathJoin, JoinsWithThePlatformSeparator) {
  struct Case {
    Platform platform;
    std::string a, b, expected;
  };
  // A trailing separator is reused and a rooted second part replaces the first. On Windows C: plus
  // data must become C:data, since a backslash would turn a path relative to the drive's current
  // folder into one from its root.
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
  // Dots are refused only as whole names, so ..x passes. The length 3 is given because a plain
  // literal would end at the zero byte and test just a.
  const Case cases[] = {
      {"job-1.json", true, true}, {"..x", true, true},
      {"", false, false},         {".", false, false},
      {"..", false, false},       {"a/b", false, false},
      {"/", false, false},        {"a\\b", true, false},
      {"\\", true, false},        {std::string("a\0b", 3), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(omblen::is_plain_component(Platform::Posix, c.name), c.posix) << c.name;
    EXPECT_EQ(omblen::is_plain_component(Platform::Windows, c.name), c.windows) << c.name;
  }
}

// The platform flag is the one the file system obeys: where a backslash
// separates paths, a name holding one is no plain component and a file
// written under it lands in a folder; elsewhere it is one more character.
TEST(HostPlatform, TheFlagAgreesWithHowTheFileSystemReadsABackslash) {
  tarvo_test::TempDir dir;
  // Has to exist first: where the backslash separates, opening the file would otherwise fail. The
  // top then holds one entry, the folder; elsewhere the folder and the file make two.
  std::filesystem::create_directory(dir / "a");
  std::ofstream(dir / "a\\b") << "x";
  const bool backslash_separates = std::filesystem::exists(dir / "a/b");
  EXPECT_EQ(backslash_separates, omblen::IS_WINDOWS);
  EXPECT_EQ(tarvo_test::list_dir(dir.path()).size(), backslash_separates ? 1u : 2u);
  EXPECT_EQ(omblen::is_plain_component(omblen::HOST_PLATFORM, "a\\b"), !backslash_separates);
  EXPECT_EQ(omblen::path_join("a", "b"), backslash_separates ? "a\\b" : "a/b");
}

TEST(HostAddresses, TheInterfaceRequestAnswersForThisMachinesInterfaces) {
  EXPECT_EQ(omblen::interface_ipv4("lo"), "127.0.0.1");
  EXPECT_EQ(omblen::interface_ipv4("no-such-if0"), std::nullopt);
  EXPECT_EQ(omblen::interface_ipv4(std::string(64, 'x')), std::nullopt)
      << "a name longer than the kernel's is cut, not overrun";
}

TEST(HostAddresses, TheHostNameResolvesToDottedQuadsWithoutRepeats) {
  const auto addresses = omblen::resolve_host_name();
  if (!addresses) GTEST_SKIP() << "this machine's host name does not resolve";
  std::set<std::string> seen;
  for (const std::string& a : *addresses) {
    EXPECT_TRUE(std::regex_match(a, std::regex(R"(\d{1,3}(\.\d{1,3}){3})"))) << a;
    EXPECT_TRUE(seen.insert(a).second) << a << " twice";
  }
}

}  // namespace
