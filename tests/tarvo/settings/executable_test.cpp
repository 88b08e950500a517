#include "tarvo/settings/executable.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.hpp"
#include "tarvo/settings/settings.hpp"

namespace tarvo::settings {
namespace {

// ".env" is searched from the program's folder, not from wherever it runs.
TEST(ExecutablePath, IsThisTestProgramAndItsFolderTheSearchStart) {
  const std::filesystem::path exe = tarvo_test::utf8_path(executable_path());
  ASSERT_TRUE(exe.is_absolute()) << executable_path();
  EXPECT_TRUE(std::filesystem::is_regular_file(exe)) << executable_path();
  EXPECT_EQ(exe.stem(), "tarvo_tests");
  EXPECT_EQ(tarvo_test::utf8_path(executable_dir()), exe.parent_path());
}

}  // namespace
}  // namespace tarvo::settings
