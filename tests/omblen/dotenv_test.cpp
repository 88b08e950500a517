/*
 * Checks the .env reader in three steps: turning text into a map, finding the file to use from a
 * starting directory upwards, and loading that file into the process environment. The parser runs
 * over a table of texts, while the search and the load share a temporary tree and variables named
 * for the run. The last test reads an oversized file in a child process and reports through its
 * exit code.
 */
#include "omblen/dotenv.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "support/test_support.hpp"

namespace {

using Env = std::map<std::string, std::string>;

struct ParseCase {
  const char* name;
  std::string text;
  Env expected;
};

TEST(Dotenv, Parse) {
  // Mind the two layers of escaping: \n in a row is a line end in the text, \\n is a backslash and
  // an n. So the S row keeps those two characters, while the D row turns them into a newline
  // inside double quotes and leaves \x as it stands.
  const std::vector<ParseCase> cases = {
      {"plain and blanks around", "A=1\n  B = two words  \n", {{"A", "1"}, {"B", "two words"}}},
      {"export prefix", "export C=3\nexportD=4\n", {{"C", "3"}, {"exportD", "4"}}},
      {"single quotes keep everything", "S='x # y \\n $z'\n", {{"S", "x # y \\n $z"}}},
      {"single quote escapes", "S='it\\'s \\\\ ok'\n", {{"S", "it's \\ ok"}}},
      {"double quote escapes", "D=\"a\\nb\\t\\\"q\\\" \\x\"\n", {{"D", "a\nb\t\"q\" \\x"}}},
      {"comment after quotes", "D=\"v\" # note\n", {{"D", "v"}}},
      {"text after quotes spoils the line", "D=\"v\" trailing\nE=1\n", {{"E", "1"}}},
      {"quoted value over lines", "M='one\ntwo'\nN=after\n", {{"M", "one\ntwo"}, {"N", "after"}}},
      {"unclosed quote spoils its line only", "U='open\nV=next\n", {{"V", "next"}}},
      {"comments", "# full\n  # indented\nF=v # tail\nG=v#kept\n", {{"F", "v"}, {"G", "v#kept"}}},
      {"lines without = skipped", "NOVALUE\nexport ALSO\nH=ok\n=nokey\n", {{"H", "ok"}}},
      {"empty values", "E1=\nE2=''\nE3=\"\"\n", {{"E1", ""}, {"E2", ""}, {"E3", ""}}},
      {"crlf", "T=a\r\nU='b'\r\n", {{"T", "a"}, {"U", "b"}}},
      {"later line wins", "K=1\nK=2\n", {{"K", "2"}}},
      {"no expansion", "X=${HOME}\n", {{"X", "${HOME}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(omblen::parse_dotenv(c.text), c.expected);
  }
}

TEST(Dotenv, FindsUpTheTreeAndNeverOverrides) {
  tarvo_test::TempDir dir;
  std::filesystem::create_directories(dir / "a/b/c");
  std::filesystem::create_directories(dir / "a/b/.env");  // a directory does not count
  // The process id keeps the names apart from real variables and from another run at the same
  // time.
  const std::string prefix = "TARVO_DOTENV_TEST_" + std::to_string(getpid()) + "_";
  tarvo_test::write_file(dir / "a/.env", prefix + "NEW=from-file\n" + prefix + "OLD=from-file\n");

  EXPECT_EQ(omblen::find_dotenv(dir / "a/b/c"), dir / "a/.env");
  EXPECT_EQ(omblen::find_dotenv(dir / "a"), dir / "a/.env");

  // load_dotenv sets variables of its own; these put the environment back.
  tarvo_test::ScopedEnv new_var(prefix + "NEW", std::nullopt);
  tarvo_test::ScopedEnv near_var(prefix + "NEAR", std::nullopt);
  // OLD is set before the load, so the file's value for it has to lose.
  tarvo_test::ScopedEnv old_var(prefix + "OLD", "from-env");
  EXPECT_EQ(omblen::load_dotenv(dir / "a/b/c"), dir / "a/.env");
  EXPECT_STREQ(std::getenv((prefix + "NEW").c_str()), "from-file");
  EXPECT_STREQ(std::getenv((prefix + "OLD").c_str()), "from-env");

  // The nearest file wins over one further up.
  tarvo_test::write_file(dir / "a/b/c/.env", prefix + "NEAR=1\n");
  EXPECT_EQ(omblen::find_dotenv(dir / "a/b/c"), dir / "a/b/c/.env");
}

// A read that fails part-way (here the file outgrows the memory the process
// may have) gives its descriptor back.
TEST(Dotenv, AReadThatThrowsClosesTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limits do not apply under the address sanitizer";
#endif
  tarvo_test::TempDir dir;
  const std::string big = dir / ".env";
  tarvo_test::write_file(big, "");
  std::filesystem::resize_file(big, std::uintmax_t{1} << 30);  // sparse
  // The file claims 1 GiB against a limit of 128 MiB, so holding its content must end in
  // bad_alloc.
  const int code = tarvo_test::in_child_with_memory_limit(std::size_t{128} << 20, [&] {
    // Counted inside the child, so descriptors inherited from the parent are in both counts.
    const std::size_t before = tarvo_test::open_fd_count();
    try {
      omblen::load_dotenv(dir.path());
      return 2;  // the read did not throw
    } catch (const std::bad_alloc&) {
    }
    return tarvo_test::open_fd_count() == before ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << "1: a descriptor leaked; 2: the read did not fail";
}

}  // namespace
