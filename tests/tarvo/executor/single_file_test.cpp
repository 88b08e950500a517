/*
 * Exercises the unpacking of bundled files into a private directory that lives as long as its
 * UnpackDirectory object. Construction removes leftovers of the same process, writes the files
 * below TMPDIR and makes the path visible through frozen_runtime(); destruction removes the
 * directory and withdraws the path. Each test points TMPDIR at its own temporary directory, so it
 * can plant leftovers there or list what remains.
 */
#include "tarvo/executor/single_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "omblen/errors.hpp"
#include "support/test_support.hpp"
#include "tarvo/executor/config.hpp"

namespace tarvo::executor {
namespace {

using tarvo_test::read_file;
using tarvo_test::TempDir;

// lstat() does not follow a symbolic link, so the mode is that of the entry itself. The mask keeps
// the setuid, setgid and sticky bits, so a match with 0700 also shows that none of them is set.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class UnpackTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Must stay below tmp: members are built in declaration order, and tmp.path() is read here.
  // Destruction runs in reverse, so the directory outlives this override.
  tarvo_test::ScopedEnv tmpdir{"TMPDIR", tmp.path()};
};

TEST_F(UnpackTest, WritesTheFilesIntoAPrivateDirectoryAndRemovesItAfterwards) {
  // The last entry gives its length of 3 explicitly, because a view made from the bare literal
  // would stop at the zero byte and hold just "a".
  const BundledFile files[] = {{"logging/agent-server.yaml", "version: 1\n"},
                               {"pkgs.VERSION", R"({"tarvo": "0.1.0"})"},
                               {"empty", ""},
                               {"bytes", std::string_view("a\0b", 3)}};
  std::string path;
  {
    UnpackDirectory u(files);
    path = u.path();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), tmp.path());
    // rfind() with position 0 can match at the start alone, so a result of 0 means the name begins
    // with the prefix and this process's id.
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind(
                  "tarvo-ex-api-" + std::to_string(::getpid()) + "-", 0),
              0u);
    EXPECT_EQ(mode_of(path), 0700u);
    EXPECT_EQ(mode_of(path + "/logging"), 0700u);
    EXPECT_EQ(mode_of(path + "/pkgs.VERSION"), 0600u);
    EXPECT_EQ(read_file(path + "/logging/agent-server.yaml"), "version: 1\n");
    EXPECT_EQ(read_file(path + "/empty"), "");
    EXPECT_EQ(read_file(path + "/bytes"), std::string("a\0b", 3));
    EXPECT_EQ(frozen_runtime().unpack_dir, path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(frozen_runtime().unpack_dir, std::nullopt);
}

TEST_F(UnpackTest, TheSingleFileExecutableIsAFrozenBuildWithAnUnpackDirectory) {
  // Read from the running binary instead of assumed, so the test holds for frozen and ordinary
  // builds alike. The literal FrozenRuntime values below cover both cases: a single file needs the
  // frozen flag and an unpack directory together.
  const bool frozen_build = frozen_runtime().frozen;
  EXPECT_FALSE(is_single_file());
  const BundledFile files[] = {{"pkgs.VERSION", "{}"}};
  UnpackDirectory u(files);
  EXPECT_EQ(is_single_file(), frozen_build);
  EXPECT_FALSE((FrozenRuntime{false, u.path()}.single_file()));
  EXPECT_FALSE((FrozenRuntime{true, std::nullopt}.single_file()));
  EXPECT_TRUE((FrozenRuntime{true, u.path()}.single_file()));
}

TEST_F(UnpackTest, LeftoversOfThisProcessAreRemovedOthersAreKept) {
  const std::string mine = tmp / ("tarvo-ex-api-" + std::to_string(::getpid()) + "-old123");
  const std::string other = tmp / "tarvo-ex-api-1-other1";
  // The process id with a 0 appended, for example 420 for process 42. A prefix comparison that
  // left out the dash after the id would take this directory for its own and delete it.
  const std::string stranger = tmp / ("tarvo-ex-api-" + std::to_string(::getpid()) + "0-x");
  for (const auto& d : {mine, other, stranger}) ::mkdir(d.c_str(), 0700);
  tarvo_test::write_file(mine + "/pkgs.VERSION", "{}");
  const BundledFile files[] = {{"f", "x"}};
  UnpackDirectory u(files);
  EXPECT_FALSE(std::filesystem::exists(mine));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(stranger));
}

TEST_F(UnpackTest, NamesMustBeRelativePathsOfPlainParts) {
  for (const char* bad : {"/etc/x", "../x", "a/../../x", "a//b", "", "a/", "."}) {
    // The valid entry comes first, so a file written before the bad name is noticed would show up
    // in the directory listing below.
    const BundledFile files[] = {{"good", "1"}, {bad, "x"}};
    EXPECT_THROW(UnpackDirectory u(files), omblen::ValueError) << bad;
  }
  // Nothing is left behind by a failed unpack.
  EXPECT_TRUE(tarvo_test::list_dir(tmp.path()).empty());
}

TEST_F(UnpackTest, TheLastLiveDirectoryIsTheUnpackDirectory) {
  const BundledFile files[] = {{"f", "x"}};
  UnpackDirectory first(files);
  {
    UnpackDirectory second(files);
    EXPECT_EQ(frozen_runtime().unpack_dir, second.path());
  }
  // Ending the inner object brings the outer path back instead of clearing it, so the directories
  // still alive have to be remembered, not just the latest one.
  EXPECT_EQ(frozen_runtime().unpack_dir, first.path());
}

}  // namespace
}  // namespace tarvo::executor
