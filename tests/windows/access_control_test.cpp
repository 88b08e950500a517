// The Windows AccessControl through the real Win32 calls, under wine. Wine
// keeps no access-control lists, so this shows the calls, the UTF-16 paths
// and the errors; acl_check.cpp verifies the stored list on a Windows host.
#include "omblen/access_control.hpp"

#include <gtest/gtest.h>

#include <string>

#include "omblen/errors.hpp"
#include "omblen/unicode.hpp"
#include "windows_test_support.hpp"

namespace {

TEST(WindowsAccessControl, GrantsTheRunningUserOnAUnicodePath) {
  tarvo_windows_test::TempDir dir;
  const std::string path = dir.path() + "\\caf\u00e9 \u4e2d.txt";
  tarvo_windows_test::write_file(path, "x");
  EXPECT_NO_THROW(omblen::default_access_control().add_all_access(path, tarvo_windows_test::user_name()));
  // A directory, as smart_chown passes.
  EXPECT_NO_THROW(omblen::default_access_control().add_all_access(dir.path(), "Users"));
}

TEST(WindowsAccessControl, UnknownAccountAndMissingPathFail) {
  tarvo_windows_test::TempDir dir;
  const std::string path = dir.path() + "\\file";
  tarvo_windows_test::write_file(path, "x");
  auto& acl = omblen::default_access_control();
  EXPECT_THROW(acl.add_all_access(path, "no-such-account-here"), omblen::LookupError);
  const std::string missing = dir.path() + "\\missing";
  try {
    acl.add_all_access(missing, tarvo_windows_test::user_name());
    ADD_FAILURE() << "no IOError";
  } catch (const omblen::IOError& e) {
    EXPECT_EQ(e.error_number(), 2);
    // The text between is the system's own (wine's differs from Windows').
    const std::string what = e.what();
    EXPECT_TRUE(what.starts_with("[WinError 2] ")) << what;
    EXPECT_TRUE(what.ends_with(": '" + missing + "'")) << what;
  }
}

}  // namespace
