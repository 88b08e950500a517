/*
 * Checks how a package name is reduced to safe characters and how an installed version is read
 * from .pc files on a list of folders. The lookup cases write small .pc files into temporary
 * folders and pass those folders in, so they do not depend on the machine's packages. They
 * separate two outcomes: nullopt when no folder has a usable file, and ValueError when a file is
 * found but gives no version. The last test covers the process-wide search path, which the
 * one-argument lookup uses.
 */
#include "tarvo/executor/installer/package_metadata.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "omblen/errors.hpp"
#include "omblen/platform.hpp"
#include "support/test_support.hpp"

namespace tarvo::executor::installer {
namespace {

using tarvo_test::TempDir;
using tarvo_test::write_file;

TEST(CleanPackageName, KeepsOnlyLettersDashesAndUnderscores) {
  EXPECT_EQ(clean_package_name("tarvo"), "tarvo");
  // Digits, dots and spaces are dropped one by one and the rest is joined, so the "x" after "2."
  // survives and "velder 2.x" becomes "velderx".
  EXPECT_EQ(clean_package_name("velder 2.x"), "velderx");
  EXPECT_EQ(clean_package_name("tarvo==1.4.0"), "tarvo");
  EXPECT_EQ(clean_package_name("tarvo-ops_sample[cli]>=1.0"), "tarvo-ops_samplecli");
  // Both bytes of each UTF-8 "é" are dropped; only ASCII letters count as letters.
  EXPECT_EQ(clean_package_name("\xc3\xa9t\xc3\xa9"), "t");
  EXPECT_EQ(clean_package_name("../etc/passwd"), "etcpasswd");
}

TEST(InstalledVersion, ReadsTheVersionLineOfTheFirstDirectoryThatHasTheFile) {
  TempDir a, b;
  write_file(b / "ops.pc", "Name: ops\nVersion: 2.0.0\n");
  // Folder a comes first but has no ops.pc yet, so the search goes on to b and answers 2.0.0. Once
  // a has its own file below, that one hides b's.
  write_file(a / "other.pc", "Version: 9\n");
  EXPECT_EQ(installed_version("ops", {a.path(), b.path()}), "2.0.0");
  // "Version: 0" inside the comment line must not be taken, and the spaces around 1.5.0 are
  // trimmed.
  write_file(a / "ops.pc",
             "prefix=/usr\n# a comment: Version: 0\nName: ops\nVersion:  1.5.0  \nLibs: -lops\n");
  EXPECT_EQ(installed_version("ops", {a.path(), b.path()}), "1.5.0");
  EXPECT_EQ(installed_version("missing", {a.path(), b.path()}), std::nullopt);
  EXPECT_EQ(installed_version("ops", {}), std::nullopt);
}

TEST(InstalledVersion, VariablesAreExpanded) {
  TempDir d;
  // Expansion is nested: Version takes ${version}, which takes ${major}, giving 3.1.0. A variable
  // that is not defined throws instead of leaving its text in the version.
  write_file(d / "ops.pc", "major=3\nversion=${major}.1.0\nName: ops\nVersion: ${version}\n");
  EXPECT_EQ(installed_version("ops", {d.path()}), "3.1.0");
  write_file(d / "bad.pc", "Version: ${nowhere}\n");
  EXPECT_THROW(installed_version("bad", {d.path()}), omblen::ValueError);
}

TEST(InstalledVersion, NamesMatchInTheInstallersSpellings) {
  TempDir d;
  // Case is ignored, and "-" and "_" are equal on both sides: the file name may hold either, as
  // may the name asked for.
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
  std::filesystem::create_directory(tarvo_test::utf8_path(d / "dir.pc"));
  EXPECT_EQ(installed_version("dir", {d.path()}), std::nullopt);
}

TEST(InstalledVersion, NamesThatAreNotPlainFileNamesFindNothing) {
  TempDir d;
  std::filesystem::create_directory(tarvo_test::utf8_path(d / "sub"));
  // The file does exist under the folder, so simply joining folder and name would find it; nullopt
  // shows that a name with a separator is refused.
  write_file(d / "sub/ops.pc", "Version: 1\n");
  EXPECT_EQ(installed_version("sub/ops", {d.path()}), std::nullopt);
  EXPECT_EQ(installed_version("", {d.path()}), std::nullopt);
}

// The search path is read from the environment once per process and only
// grows, so the checks run in a fresh child process; a failed check exits with
// a message that the parent shows.
void check(bool ok, const char* what) {
  // Exit code 1 fails the parent's ExitedWithCode(0) test, which is how a failed check reaches the
  // result.
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::exit(1);
  }
}

TEST(PackageSearchPathDeathTest, EnvironmentFirstThenPrefixThenAppendedFolders) {
  // The threadsafe style starts the test binary again for the child, so nothing read earlier in
  // this process is carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir env1, env2, ext;
  // pkg-config's list separator, ";" on Windows.
  const std::string sep = omblen::IS_WINDOWS ? ";" : ":";
  // The doubled separator makes an empty entry between the two folders, which the path must leave
  // out.
  tarvo_test::ScopedEnv pkg_config_path("PKG_CONFIG_PATH", env1.path() + sep + sep + env2.path());
  EXPECT_EXIT(
      {
        std::vector<std::string> path = package_search_path();
        check(path.size() >= 3u, "the environment's two folders and the prefix's");
        check(path[0] == env1.path(), "first the environment's first folder");
        check(path[1] == env2.path(), "then its second, the empty entry skipped");
        check(path[2].find("pkgconfig") != std::string::npos, "then the prefix's pkgconfig folders");

        append_package_search_path(ext.path());
        append_package_search_path(ext.path());
        std::vector<std::string> after = package_search_path();
        check(after.size() == path.size() + 1, "a folder is appended once");
        check(after.back() == ext.path(), "appended folders come last");

        write_file(ext / "ops.pc", "Version: 4.0\n");
        check(installed_version("ops") == "4.0", "an appended folder's package is found");
        write_file(env2 / "ops.pc", "Version: 5.0\n");
        check(installed_version("ops") == "5.0", "an earlier folder wins");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvo::executor::installer
