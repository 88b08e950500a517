#include "tarvo/executor/installer/package_metadata.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "omblen/errors.hpp"
#include "support/test_support.hpp"

namespace tarvo::executor::installer {
namespace {

using tarvo_test::TempDir;
using tarvo_test::write_file;

TEST(CleanPackageName, KeepsOnlyLettersDashesAndUnderscores) {
  EXPECT_EQ(clean_package_name("tarvo"), "tarvo");
  EXPECT_EQ(clean_package_name("velder 2.x"), "velderx");
  EXPECT_EQ(clean_package_name("tarvo==1.4.0"), "tarvo");
  EXPECT_EQ(clean_package_name("tarvo-ops_sample[cli]>=1.0"), "tarvo-ops_samplecli");
  EXPECT_EQ(clean_package_name("\xc3\xa9t\xc3\xa9"), "t");
  EXPECT_EQ(clean_package_name("../etc/passwd"), "etcpasswd");
}

TEST(InstalledVersion, ReadsTheVersionLineOfTheFirstDirectoryThatHasTheFile) {
  TempDir a, b;
  write_file(b / "ops.pc", "Name: ops\nVersion: 2.0.0\n");
  write_file(a / "other.pc", "Version: 9\n");
  EXPECT_EQ(installed_version("ops", {a.path(), b.path()}), "2.0.0");
  write_file(a / "ops.pc",
             "prefix=/usr\n# a comment: Version: 0\nName: ops\nVersion:  1.5.0  \nLibs: -lops\n");
  EXPECT_EQ(installed_version("ops", {a.path(), b.path()}), "1.5.0");
  EXPECT_EQ(installed_version("missing", {a.path(), b.path()}), std::nullopt);
  EXPECT_EQ(installed_version("ops", {}), std::nullopt);
}

TEST(InstalledVersion, VariablesAreExpanded) {
  TempDir d;
  write_file(d / "ops.pc", "major=3\nversion=${major}.1.0\nName: ops\nVersion: ${version}\n");
  EXPECT_EQ(installed_version("ops", {d.path()}), "3.1.0");
  write_file(d / "bad.pc", "Version: ${nowhere}\n");
  EXPECT_THROW(installed_version("bad", {d.path()}), omblen::ValueError);
}

TEST(InstalledVersion, NamesMatchInTheInstallersSpellings) {
  TempDir d;
  write_file(d / "tarvo-ops-sample.pc", "Version: 1.0\n");
  write_file(d / "ops_two.pc", "Version: 2.0\n");
  EXPECT_EQ(installed_version("Tarvo_Ops-Sample", {d.path()}), "1.0");
  EXPECT_EQ(installed_version("OPS-two", {d.path()}), "2.0");
}

TEST(InstalledVersion, AFileWithoutVersionOrUnreadableIsAFailureNotAbsence) {
  TempDir d;
  write_file(d / "ops.pc", "Name: ops\n");
  EXPECT_THROW(installed_version("ops", {d.path()}), omblen::ValueError);
  // A directory of that name is no package file.
  ::mkdir((d / "dir.pc").c_str(), 0755);
  EXPECT_EQ(installed_version("dir", {d.path()}), std::nullopt);
}

TEST(InstalledVersion, NamesThatAreNotPlainFileNamesFindNothing) {
  TempDir d;
  ::mkdir((d / "sub").c_str(), 0755);
  write_file(d / "sub/ops.pc", "Version: 1\n");
  EXPECT_EQ(installed_version("sub/ops", {d.path()}), std::nullopt);
  EXPECT_EQ(installed_version("", {d.path()}), std::nullopt);
}

TEST(PackageSearchPath, EnvironmentFirstThenPrefixThenAppendedFolders) {
  TempDir env1, env2, ext;
  ::setenv("PKG_CONFIG_PATH", (env1.path() + "::" + env2.path()).c_str(), 1);
  std::vector<std::string> path = package_search_path();
  ASSERT_GE(path.size(), 3u);
  EXPECT_EQ(path[0], env1.path());
  EXPECT_EQ(path[1], env2.path());
  EXPECT_NE(path[2].find("pkgconfig"), std::string::npos);

  append_package_search_path(ext.path());
  append_package_search_path(ext.path());
  std::vector<std::string> after = package_search_path();
  EXPECT_EQ(after.size(), path.size() + 1);
  EXPECT_EQ(after.back(), ext.path());

  write_file(ext / "ops.pc", "Version: 4.0\n");
  EXPECT_EQ(installed_version("ops"), "4.0");
  write_file(env2 / "ops.pc", "Version: 5.0\n");
  EXPECT_EQ(installed_version("ops"), "5.0");
}

}  // namespace
}  // namespace tarvo::executor::installer
