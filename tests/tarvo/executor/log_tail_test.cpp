#include "tarvo/executor/log_tail.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "omblen/errors.hpp"
#include "support/test_support.hpp"

namespace tarvo::executor {
namespace {

using Lines = std::vector<std::string>;
using tarvo_test::TempDir;
using tarvo_test::write_file;

struct TailCase {
  const char* name;
  std::string content;
  std::int64_t num_lines;
  Lines expected;
};
void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class TailLines : public ::testing::TestWithParam<TailCase> {};

TEST_P(TailLines, KeepsTheLastLinesWithTheirEndings) {
  TempDir dir;
  write_file(dir / "log", GetParam().content);
  EXPECT_EQ(tail_lines(dir / "log", GetParam().num_lines), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TailLines,
    ::testing::Values(TailCase{"LastTwoOfThree", "a\nb\nc\n", 2, {"b\n", "c\n"}},
                      TailCase{"LastLineWithoutEnding", "a\nb\nc", 2, {"b\n", "c"}},
                      TailCase{"CrLfReadAsLf", "a\r\nb\r\nc\r\n", 2, {"b\n", "c\n"}},
                      TailCase{"LoneCrReadAsLf", "a\rb\rc\r", 2, {"b\n", "c\n"}},
                      TailCase{"MixedEndings", "a\r\nb\rc\nd", 3, {"b\n", "c\n", "d"}},
                      TailCase{"CrThenLfIsOneEnding", "a\r\n\r\nb", 2, {"\n", "b"}},
                      TailCase{"CrAtTheEndEndsTheLastLine", "a\nb\r", 1, {"b\n"}},
                      TailCase{"EmptyLinesCount", "a\n\n\n", 2, {"\n", "\n"}},
                      TailCase{"ZeroLines", "a\nb\n", 0, {}},
                      TailCase{"MoreThanTheFileHolds", "a\nb\n", 10, {"a\n", "b\n"}},
                      TailCase{"EmptyFile", "", 5, {}}, TailCase{"OneLineWithoutEnding", "only", 1, {"only"}},
                      TailCase{"Utf8Kept", "\xc3\xa9t\xc3\xa9\n\xe2\x82\xac\n", 1, {"\xe2\x82\xac\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The file is read backwards in blocks of 64 KiB: a "\r\n" whose two bytes
// fall into different blocks is still one line ending.
TEST(TailLinesBlocks, EndingsAcrossBlockBoundariesAreReadOnce) {
  TempDir dir;
  for (std::size_t last_size : {65533u, 65534u, 65535u, 65536u, 131071u}) {
    // "\r\n" of the middle line ends `last_size` + 1 bytes before the end.
    std::string last(last_size - 1, 'x');
    last += '\n';
    write_file(dir / "log", "first\r\nmiddle\r\n" + last);
    EXPECT_EQ(tail_lines(dir / "log", 2), (Lines{"middle\n", last})) << last_size;
    EXPECT_EQ(tail_lines(dir / "log", 3), (Lines{"first\n", "middle\n", last})) << last_size;
  }
}

TEST(TailLinesBlocks, ManyLinesOverManyBlocks) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 200000; ++i) text += std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  write_file(dir / "log", text);
  Lines last = tail_lines(dir / "log", 3);
  EXPECT_EQ(last, (Lines{"199997\n", "199998\n", "199999\n"}));
  EXPECT_EQ(tail_lines(dir / "log", 150000).front(), "50000\n");
  EXPECT_EQ(tail_lines(dir / "log", 150000).size(), 150000u);
}

// A file far larger than memory: only its end may be read.
TEST(TailLinesBlocks, AHugeFileIsReadFromItsEnd) {
  TempDir dir;
  const std::string path = dir / "huge";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const off_t size = off_t(1) << 40;  // 1 TiB, sparse
  if (::ftruncate(fd, size) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no sparse files here (errno " << errno << ")";
  }
  const std::string tail = "\nnext to last\nlast\n";
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size), static_cast<ssize_t>(tail.size()));
  ::close(fd);
  EXPECT_EQ(tail_lines(path, 2), (Lines{"next to last\n", "last\n"}));
}

TEST(TailLinesErrors, NegativeCountMissingFileAndInvalidText) {
  TempDir dir;
  EXPECT_THROW(tail_lines(dir / "missing", -1), omblen::ValueError);  // before the file is looked at
  try {
    tail_lines(dir / "missing", 2);
    FAIL() << "no error";
  } catch (const omblen::IOError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  EXPECT_THROW(tail_lines(dir.path(), 2), omblen::IOError);
  // A file that is missing fails even when no line is wanted.
  EXPECT_THROW(tail_lines(dir / "missing", 0), omblen::IOError);

  write_file(dir / "bad", "ok\n\xff\xfe\n");
  EXPECT_THROW(tail_lines(dir / "bad", 1), omblen::ValueError);
  EXPECT_THROW(tail_lines(dir / "bad", 5), omblen::ValueError);
}

}  // namespace
}  // namespace tarvo::executor
