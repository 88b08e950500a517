// tarvo-test-labels: tsan
// The operating system's FileSystem and the atomic writes over it, as every
// platform must give them: the same tests run on Linux and, under wine, on
// Windows (where descriptors are the Win32 file system's own).
#include "omblen/file_system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "omblen/access_control.hpp"
#include "omblen/errors.hpp"
#include "omblen/files.hpp"
#include "support/test_support.hpp"

namespace {

using omblen::FileHandle;
using omblen::FileStatus;
using omblen::FileSystem;
using tarvo_test::list_dir;
using tarvo_test::TempDir;

FileSystem& os() { return FileSystem::posix(); }

std::vector<std::string> names_of(int dir) {
  std::vector<std::string> names;
  EXPECT_EQ(os().for_each_name(dir, [&](std::string_view n) { names.emplace_back(n); }), 0);
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_through(int fd) {
  std::string out;
  char buf[7];  // small, so that a read ends in the middle of the content
  for (;;) {
    std::size_t got = 0;
    EXPECT_EQ(os().read(fd, buf, sizeof buf, got), 0);
    if (got == 0) return out;
    out.append(buf, got);
  }
}

// Names beyond ASCII must reach the disk as they are: narrow Windows calls
// would turn them into the ANSI code page's bytes.
const std::string UTF8_NAME = "caf\xc3\xa9-\xe2\x82\xac-\xe6\x97\xa5";

TEST(OsFileSystem, AtomicWritesKeepUtf8NamesAndBytes) {
  TempDir dir;
  const std::string target = dir / UTF8_NAME;
  const std::string data("line\r\n\0\xff", 8);
  omblen::atomically_write_file(target, data);
  EXPECT_EQ(omblen::read_file(target), data);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{UTF8_NAME});
  FileHandle d(os());
  ASSERT_EQ(os().open(dir.path(), FileSystem::Open::directory, *d.out()), 0);
  EXPECT_EQ(names_of(d.get()), std::vector<std::string>{UTF8_NAME});
}

// A reader holding the old file open does not stop the write, and goes on
// reading what it opened.
TEST(OsFileSystem, AtomicWriteReplacesAFileThatIsHeldOpen) {
  TempDir dir;
  const std::string target = dir / "record";
  omblen::atomically_write_file(target, "old content");
  FileHandle reader(os());
  ASSERT_EQ(os().open(target, FileSystem::Open::read, *reader.out()), 0);
  omblen::atomically_write_file(target, "new");
  EXPECT_EQ(omblen::read_file(target), "new");
  EXPECT_EQ(read_through(reader.get()), "old content");
  ASSERT_EQ(reader.close(), 0);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"record"});
}

class RecordingAccessControl : public omblen::AccessControl {
 public:
  std::vector<std::pair<std::string, std::string>> calls;
  void add_all_access(const std::string& path, const std::string& account) override {
    // The target exists with its new content when access is granted.
    calls.emplace_back(omblen::read_file(path), account);
  }
};

TEST(OsFileSystem, WindowsAtomicWriteRemovesTheTargetFirstThenGrantsAccess) {
  TempDir dir;
  const std::string target = dir / "record";
  RecordingAccessControl acl;
  omblen::win_atomically_write_file(target, "first", std::nullopt, acl);
  omblen::win_atomically_write_file(target, "second, longer", std::string("svc"), acl);
  EXPECT_EQ(omblen::read_file(target), "second, longer");
  EXPECT_EQ(acl.calls, (std::vector<std::pair<std::string, std::string>>{{"second, longer", "svc"}}));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"record"});
}

TEST(OsFileSystem, TimesRoundTripToTheHundredNanoseconds) {
  TempDir dir;
  const std::string path = dir / "f";
  omblen::touch(path);
  struct Case {
    std::int64_t seconds, nanoseconds;
  };
  // Before and after the epoch, and a time past 2038.
  for (const Case c : {Case{1700000000, 123456700}, Case{-86400, 500}, Case{4102444800, 0}}) {
    SCOPED_TRACE(c.seconds);
    const omblen::FileTimes times{{c.seconds - 60, 0}, {c.seconds, c.nanoseconds}};
    ASSERT_EQ(os().set_times(FileSystem::CWD, path, &times), 0);
    FileStatus st;
    ASSERT_EQ(os().stat(FileSystem::CWD, path, st), 0);
    EXPECT_EQ(st.modify.seconds, c.seconds);
    EXPECT_EQ(st.modify.nanoseconds, c.nanoseconds);
    EXPECT_EQ(st.access.seconds, c.seconds - 60);
    EXPECT_EQ(omblen::mtime_micros(path), c.seconds * 1'000'000 + c.nanoseconds / 1000);
  }
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  omblen::touch(path);
  FileStatus st;
  ASSERT_EQ(os().stat(FileSystem::CWD, path, st), 0);
  EXPECT_GE(st.modify.seconds, std::chrono::system_clock::to_time_t(before));
}

// Relative paths resolve against a directory descriptor, and a listing gives
// every name but "." and "..".
TEST(OsFileSystem, CallsRelativeToADirectoryDescriptor) {
  TempDir dir;
  tarvo_test::write_file(dir / "queued-a-ext", "a");
  FileHandle d(os());
  ASSERT_EQ(os().open(dir.path(), FileSystem::Open::directory, *d.out()), 0);
  FileStatus st;
  ASSERT_EQ(os().stat(d.get(), "queued-a-ext", st), 0);
  EXPECT_EQ(st.size, 1u);
  EXPECT_TRUE(st.regular);
  EXPECT_FALSE(st.directory);
  ASSERT_EQ(os().rename(d.get(), "queued-a-ext", "processing-a-ext"), 0);
  const omblen::FileTimes times{{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(os().set_times(d.get(), "processing-a-ext", &times), 0);
  ASSERT_EQ(os().stat(d.get(), "processing-a-ext", st), 0);
  EXPECT_EQ(st.modify.seconds, 1600000000);
  EXPECT_EQ(names_of(d.get()), std::vector<std::string>{"processing-a-ext"});
  ASSERT_EQ(os().unlink(d.get(), "processing-a-ext"), 0);
  EXPECT_TRUE(names_of(d.get()).empty());
  ASSERT_EQ(os().stat(d.get(), st), 0);
  EXPECT_TRUE(st.directory);
  EXPECT_FALSE(st.regular);
}

TEST(OsFileSystem, FailuresAreTheErrnoValuesOfPosix) {
  TempDir dir;
  tarvo_test::write_file(dir / "file", "x");
  int fd = -1;
  FileStatus st;
  EXPECT_EQ(os().open(dir / "missing", FileSystem::Open::read, fd), ENOENT);
  EXPECT_EQ(os().open(dir / "file", FileSystem::Open::directory, fd), ENOTDIR);
  EXPECT_EQ(os().stat(FileSystem::CWD, dir / "missing", st), ENOENT);
  EXPECT_EQ(os().unlink(FileSystem::CWD, dir / "missing"), ENOENT);
  EXPECT_EQ(os().rename(FileSystem::CWD, dir / "missing", dir / "other"), ENOENT);
  EXPECT_EQ(os().set_times(FileSystem::CWD, dir / "missing", nullptr), ENOENT);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"file"});  // set_times never creates
}

TEST(OsFileSystem, AppendingWritesGoToTheEndAndDuplicatesShareTheFile) {
  TempDir dir;
  const std::string path = dir / "log";
  FileHandle a(os()), b(os());
  ASSERT_EQ(os().open(path, FileSystem::Open::append_create, *a.out()), 0);
  ASSERT_EQ(os().write_all(a.get(), "one\n"), 0);
  ASSERT_EQ(os().open(path, FileSystem::Open::append_create, *b.out()), 0);
  ASSERT_EQ(os().write_all(b.get(), "two\n"), 0);
  ASSERT_EQ(os().write_all(a.get(), "three\n"), 0);
  int copy = -1;
  ASSERT_EQ(os().duplicate(a.get(), copy), 0);
  FileHandle c(os(), copy);
  ASSERT_EQ(a.close(), 0);
  ASSERT_EQ(os().write_all(c.get(), "four\n"), 0);
  ASSERT_EQ(os().sync(c.get()), 0);
  FileStatus st;
  ASSERT_EQ(os().stat(c.get(), st), 0);
  EXPECT_EQ(st.size, std::string("one\ntwo\nthree\nfour\n").size());
  EXPECT_EQ(omblen::read_file(path), "one\ntwo\nthree\nfour\n");

  FileHandle t(os());
  ASSERT_EQ(os().open(path, FileSystem::Open::truncate_create, *t.out()), 0);
  ASSERT_EQ(os().write_all(t.get(), "x"), 0);
  EXPECT_EQ(omblen::read_file(path), "x");
}

// A file larger than any single read comes back whole.
TEST(OsFileSystem, ReadFileReadsPastOneBuffer) {
  TempDir dir;
  std::string data;
  for (int i = 0; data.size() < 300'000; ++i) data += std::to_string(i) + ',';
  omblen::atomically_write_file(dir / "big", data);
  EXPECT_EQ(omblen::read_file(dir / "big"), data);
}

// The lock of one descriptor holds off the lock of another, also within one
// process, until it is closed.
TEST(OsFileSystem, LockIsExclusiveBetweenDescriptorsUntilClosed) {
  TempDir dir;
  tarvo_test::write_file(dir / "lock", "");
  FileHandle first(os()), second(os());
  ASSERT_EQ(os().open(dir / "lock", FileSystem::Open::read, *first.out()), 0);
  ASSERT_EQ(os().open(dir / "lock", FileSystem::Open::read, *second.out()), 0);
  ASSERT_EQ(os().lock(first.get()), 0);
  std::atomic<bool> taken{false};
  tarvo_test::TestThreads threads;
  threads.start([&] {
    if (os().lock(second.get()) != 0) throw std::runtime_error("the second lock failed");
    taken = true;
  });
  // Given time to take it, the second lock must still be waiting.
  EXPECT_FALSE(tarvo_test::eventually([&] { return taken.load(); }, std::chrono::milliseconds(300)));
  ASSERT_EQ(first.close(), 0);
  EXPECT_TRUE(tarvo_test::eventually([&] { return taken.load(); }, std::chrono::seconds(20)));
  threads.join();
}

TEST(OsFileSystem, TemporaryFilesAreNewEachTime) {
  TempDir dir;
  std::vector<std::string> made;
  for (int i = 0; i < 20; ++i) {
    std::string path = dir / "tmpXXXXXX";
    FileHandle fd(os());
    ASSERT_EQ(os().make_temporary(path, *fd.out()), 0);
    ASSERT_EQ(os().write_all(fd.get(), std::to_string(i)), 0);
    made.push_back(path);
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::unique(made.begin(), made.end()), made.end());
  EXPECT_EQ(list_dir(dir.path()).size(), 20u);
}

}  // namespace
