#include "tarvo/executor/log_tail.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "omblen/errors.hpp"
#include "support/peak_memory.hpp"
#include "support/test_support.hpp"

namespace tarvo::executor {
namespace {

using Lines = std::vector<std::string>;
using tarvo_test::TempDir;
using tarvo_test::write_file;

// One file content with the number of lines asked for. The name becomes part of the test's name,
// so it may hold only letters and digits.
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

// Each ending is returned as "\n", whether it was "\n", "\r" or "\r\n", and a last line without an
// ending stays without one. In "a\r\n\r\nb" there are three lines, "a\n", "\n" and "b", so the
// last two are an empty line and "b".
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

// The last lines that lie wholly within the file's last `max_bytes` bytes.
struct CapCase {
  const char* name;
  std::string content;
  std::size_t max_bytes;
  Lines expected;
};
void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class TailLinesCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(TailLinesCap, KeepsOnlyWholeLinesThatFit) {
  TempDir dir;
  write_file(dir / "log", GetParam().content);
  // 1000 lines are more than any of these files holds, so the byte cap alone decides the result.
  EXPECT_EQ(tail_lines(dir / "log", 1000, GetParam().max_bytes), GetParam().expected);
}

// The cap counts bytes as they are in the file, before endings are converted. With 8 of the 9
// bytes of "aa\nbb\ncc\n" the window starts inside the first line, which is dropped whole; with 5
// it starts inside the second. For the same reason "b\r\n" takes three bytes although it is
// returned as two.
INSTANTIATE_TEST_SUITE_P(Cases, TailLinesCap,
                         ::testing::Values(CapCase{"AllFit", "aa\nbb\ncc\n", 9, {"aa\n", "bb\n", "cc\n"}},
                                           CapCase{"TwoFit", "aa\nbb\ncc\n", 8, {"bb\n", "cc\n"}},
                                           CapCase{"ExactlyTwo", "aa\nbb\ncc\n", 6, {"bb\n", "cc\n"}},
                                           CapCase{"OneFits", "aa\nbb\ncc\n", 5, {"cc\n"}},
                                           CapCase{"LastLineTooLong", "aa\nbb\ncc\n", 2, {}},
                                           CapCase{"NothingFitsInZero", "aa\n", 0, {}},
                                           CapCase{"LastLineWithoutEnding", "aa\nbb", 2, {"bb"}},
                                           CapCase{"LastLineWithoutEndingTooLong", "aa\nbb", 1, {}},
                                           CapCase{"CrLfCountsTwoBytes", "a\r\nb\r\n", 5, {"b\n"}},
                                           CapCase{"CrLfBothFit", "a\r\nb\r\n", 6, {"a\n", "b\n"}},
                                           // The window begins between "\r" and "\n": no line begins there.
                                           CapCase{"CrLfAcrossTheWindowEdge", "a\r\nb\n", 3, {"b\n"}},
                                           CapCase{"LoneCr", "a\rb\r", 2, {"b\n"}},
                                           CapCase{"EmptyFile", "", 10, {}},
                                           CapCase{"FileSmallerThanTheCap", "x\ny", 100, {"x\n", "y"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lines longer than a block, and a cap larger than a block.
TEST(TailLinesCapBlocks, LongLinesAgainstTheCap) {
  TempDir dir;
  const std::string before(100 * 1024, 'b');
  const std::string last(200 * 1024, 'l');
  // The file has 6 + 102401 + 204800 = 307207 bytes, which is 300 * 1024 + 7. The caps below are
  // chosen around that: 150 KiB is less than the last line, 200 KiB is exactly that line, one byte
  // more than 300 KiB adds the middle line with its ending, and 7 more takes in the whole file.
  write_file(dir / "log", "first\n" + before + "\n" + last);
  EXPECT_EQ(tail_lines(dir / "log", 3, 150 * 1024), Lines{});
  EXPECT_EQ(tail_lines(dir / "log", 3, 200 * 1024), Lines{last});
  EXPECT_EQ(tail_lines(dir / "log", 3, 300 * 1024 + 1), (Lines{before + "\n", last}));
  EXPECT_EQ(tail_lines(dir / "log", 3, 300 * 1024 + 7), (Lines{"first\n", before + "\n", last}));
  // Here the cap would allow all three lines, so the line count is the limit that applies.
  EXPECT_EQ(tail_lines(dir / "log", 2, 300 * 1024 + 7), (Lines{before + "\n", last}));
}

// A 200 MiB file asked for more lines than it holds: the answer is the last
// lines within MAX_TAIL_BYTES, and the memory it takes is bounded by that,
// not by the file. Most of the file is a hole (one long line of NULs) so
// that it costs no disk.
TEST(TailLinesCapBlocks, AHugeRequestOnAHugeFileIsBoundedByTheCap) {
  TempDir dir;
  const std::string path = dir / "big.log";
  constexpr int LINES = 1 << 20;
  std::string tail = "\n";
  tail.reserve(9 * LINES + 1);
  char line[16];
  for (int i = 0; i < LINES; ++i) {
    std::snprintf(line, sizeof line, "%08d\n", i);
    tail += line;
  }
  const std::uint64_t hole = std::uint64_t(200) * 1024 * 1024 - tail.size();
  write_file(path, "");
  tarvo_test::write_file_at(path, hole, tail);
  tail = std::string();

  constexpr std::size_t FITTING = MAX_TAIL_BYTES / 9;  // whole 9-byte lines
  const Lines lines = tail_lines(path, 100000000);
  ASSERT_EQ(lines.size(), FITTING);
  char first[16];
  std::snprintf(first, sizeof first, "%08d\n", static_cast<int>(LINES - FITTING));
  EXPECT_EQ(lines.front(), first);
  EXPECT_EQ(lines.back(), "01048575\n");

  std::size_t seen = 0;
  const std::int64_t growth_kib = tarvo_test::peak_rss_growth_kib(
      [&] { for_each_tail_line(path, 100000000, [&](std::string_view) { ++seen; }); });
  ASSERT_GE(growth_kib, 0);
  EXPECT_LT(growth_kib, 3 * static_cast<std::int64_t>(MAX_TAIL_BYTES) / 1024) << growth_kib << " KiB";
  RecordProperty("peak_growth_kib", static_cast<int>(growth_kib));
}

// The file is read backwards in blocks of 64 KiB: a "\r\n" whose two bytes
// fall into different blocks is still one line ending.
TEST(TailLinesBlocks, EndingsAcrossBlockBoundariesAreReadOnce) {
  TempDir dir;
  // The line feed before the last line is byte last_size + 1 from the end. With 65535 it is the
  // first byte of the last 64 KiB and its "\r" lies in the block before; 131071 does the same one
  // block further on. The other sizes put the pair just beside a boundary.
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
  // Even numbers end in "\n" and odd ones in "\r\n", so both endings meet block boundaries at many
  // offsets.
  for (int i = 0; i < 200000; ++i) text += std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  write_file(dir / "log", text);
  Lines last = tail_lines(dir / "log", 3);
  EXPECT_EQ(last, (Lines{"199997\n", "199998\n", "199999\n"}));
  // Of the numbers 0 to 199999 the last 150000 begin with 50000.
  EXPECT_EQ(tail_lines(dir / "log", 150000).front(), "50000\n");
  EXPECT_EQ(tail_lines(dir / "log", 150000).size(), 150000u);
}

// A file far larger than memory: only its end may be read.
TEST(TailLinesBlocks, AHugeFileIsReadFromItsEnd) {
  TempDir dir;
  const std::string path = dir / "huge";
  const std::uint64_t size = std::uint64_t(1) << 40;  // 1 TiB, sparse
  write_file(path, "");
  std::error_code ec;
  std::filesystem::resize_file(tarvo_test::utf8_path(path), size, ec);
  if (ec) GTEST_SKIP() << "no sparse files here (" << ec.message() << ")";
  tarvo_test::write_file_at(path, size, "\nnext to last\nlast\n");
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
  // On Linux a directory can be opened for reading, so a successful open() alone does not prove
  // that there is a file to read.
  EXPECT_THROW(tail_lines(dir.path(), 2), omblen::IOError);
  // A file that is missing fails even when no line is wanted.
  EXPECT_THROW(tail_lines(dir / "missing", 0), omblen::IOError);

  write_file(dir / "bad", "ok\n\xff\xfe\n");
  EXPECT_THROW(tail_lines(dir / "bad", 1), omblen::ValueError);
  // Asking for more lines does not change the outcome: one undecodable line among those wanted
  // fails the whole call, and the good line is not returned alone.
  EXPECT_THROW(tail_lines(dir / "bad", 5), omblen::ValueError);
}

}  // namespace
}  // namespace tarvo::executor
