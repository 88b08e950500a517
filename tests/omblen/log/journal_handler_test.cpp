// The journal handler: it writes only to a descriptor that JOURNAL_STREAM
// names by its device and inode, as systemd sets it for a service's output.
#include "omblen/log/journal_handler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "omblen/log/log_test_support.hpp"
#include "omblen/unique_fd.hpp"
#include "support/test_support.hpp"

namespace {

using namespace omblen::log;
using omblen_log_test::fixed_record;
using tarvo_test::ScopedEnv;

// Gives the descriptor's identity in the form JOURNAL_STREAM uses, device and inode in decimal
// with a colon between, so device 8 and inode 41 give "8:41".
std::string stream_id(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

void log_error(Handler& h, const std::string& message) {
  LogRecord r = fixed_record(message, Level::ERROR);
  h.handle(r);
}

// The check here is non-fatal, so a failed open is recorded as a test failure and the empty
// descriptor still goes back to the caller, who owns it.
omblen::UniqueFd open_file(const std::string& path) {
  omblen::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  EXPECT_TRUE(fd) << path;
  return fd;
}

struct Case {
  const char* name;
  // JOURNAL_STREAM from the descriptor's own "dev:ino" and another file's;
  // nullopt: unset.
  std::function<std::optional<std::string>(const std::string& own, const std::string& other)> value;
  // Expected twice over: as the answer of to_journal() before any record, and as whether the
  // record's line reaches the file.
  bool written;
};

// googletest finds this overload by argument-dependent lookup and prints the case's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class JournalStreamCase : public ::testing::TestWithParam<Case> {};

TEST_P(JournalStreamCase, WritesOnlyWhenTheVariableNamesTheDescriptor) {
  tarvo_test::TempDir dir;
  const std::string path = dir / "stderr";
  omblen::UniqueFd fd = open_file(path);
  // Stays open beside the first file, so both inodes exist at once and their numbers differ.
  omblen::UniqueFd other = open_file(dir / "other");
  ScopedEnv env("JOURNAL_STREAM", GetParam().value(stream_id(fd.get()), stream_id(other.get())));
  JournalStreamHandler h(fd.get());
  EXPECT_EQ(h.to_journal(), GetParam().written);
  log_error(h, "Cannot reload the TLS files");
  EXPECT_EQ(tarvo_test::read_file(path), GetParam().written ? "Cannot reload the TLS files\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Values, JournalStreamCase,
    ::testing::Values(
        Case{"matching", [](auto& own, auto&) { return own; }, true},
        Case{"another_file", [](auto&, auto& other) { return other; }, false},
        Case{"same_device_other_inode",
             [](auto& own, auto&) {
               // Keeps the device and its colon and adds one to the inode: "8:41" becomes "8:42".
               // A handler that compared the device alone would fail here.
               const auto colon = own.find(':');
               return own.substr(0, colon + 1) + std::to_string(std::stoull(own.substr(colon + 1)) + 1);
             },
             false},
        Case{"unset", [](auto&, auto&) { return std::nullopt; }, false},
        Case{"empty", [](auto&, auto&) { return std::string(); }, false},
        Case{"device_alone", [](auto& own, auto&) { return own.substr(0, own.find(':')); }, false},
        Case{"no_inode", [](auto& own, auto&) { return own.substr(0, own.find(':') + 1); }, false},
        Case{"no_device", [](auto& own, auto&) { return own.substr(own.find(':')); }, false},
        Case{"trailing_text", [](auto& own, auto&) { return own + "x"; }, false},
        Case{"third_field", [](auto& own, auto&) { return own + ":1"; }, false},
        Case{"leading_blank", [](auto& own, auto&) { return " " + own; }, false},
        Case{"negative_device", [](auto& own, auto&) { return "-" + own; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JournalStreamHandler, WritesWholeLinesToAPipeAndStopsWhenTheDescriptorIsMovedElsewhere) {
  int ends[2];
  // With O_NONBLOCK the read below fails at once on an empty pipe, where a blocking one would hang
  // the test if the handler wrote nothing.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  omblen::UniqueFd read_end(ends[0]), write_end(ends[1]);
  ScopedEnv env("JOURNAL_STREAM", stream_id(write_end.get()));
  JournalStreamHandler h(write_end.get());
  log_error(h, "first");
  log_error(h, "two\nlines");
  char buf[256];
  // Both records are already in the pipe, 6 and 10 bytes, so one read returns them together.
  const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "first\ntwo\nlines\n");

  // Output handed to a file after the start (as a program that replaces its
  // stderr would): the journal's stream is no longer there.
  tarvo_test::TempDir dir;
  omblen::UniqueFd file = open_file(dir / "elsewhere");
  // dup2 keeps the descriptor's number but makes it refer to the file, while JOURNAL_STREAM still
  // names the pipe. A match found only at construction would let the next record into the file.
  ASSERT_GE(::dup2(file.get(), write_end.get()), 0);
  log_error(h, "after the move");
  EXPECT_FALSE(h.to_journal());
  EXPECT_EQ(tarvo_test::read_file(dir / "elsewhere"), "");
}

TEST(JournalStreamHandler, ParsesDeviceAndInode) {
  EXPECT_EQ(parse_journal_stream("8:123456"), (StreamId{8, 123456}));
  EXPECT_EQ(parse_journal_stream("18446744073709551615:1"), (StreamId{18446744073709551615ull, 1}));
  // One above the largest 64-bit value, which the line before accepts: overflow must give nullopt,
  // not wrap round to device 0.
  EXPECT_EQ(parse_journal_stream("18446744073709551616:1"), std::nullopt);
  EXPECT_EQ(parse_journal_stream("8:+1"), std::nullopt);
}

}  // namespace
