// The file handler: one line per record, and a new file after logrotate moved
// or removed the old one.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/log/config.hpp"
#include "omblen/log/handler.hpp"
#include "omblen/log/log_test_support.hpp"
#include "support/test_support.hpp"

namespace {

using namespace omblen::log;
using omblen_log_test::fixed_record;

void log_line(Handler& h, const std::string& message) {
  LogRecord r = fixed_record(message);
  h.handle(r);
}

TEST(WatchedFileHandler, AppendsOneLinePerRecord) {
  tarvo_test::TempDir dir;
  const std::string path = dir / "server.log";
  tarvo_test::write_file(path, "earlier\n");
  WatchedFileHandler h(path);
  log_line(h, "one");
  log_line(h, "two\nlines");
  EXPECT_EQ(tarvo_test::read_file(path), "earlier\none\ntwo\nlines\n");
  EXPECT_EQ(h.filename(), path);

  WatchedFileHandler truncating(path, "w");
  log_line(truncating, "fresh");
  EXPECT_EQ(tarvo_test::read_file(path), "fresh\n");
}

TEST(WatchedFileHandler, ReopensAfterTheFileWasMovedOrRemoved) {
  tarvo_test::TempDir dir;
  const std::string path = dir / "server.log";
  WatchedFileHandler h(path);
  log_line(h, "before rotation");
  // logrotate without copytruncate: rename, then the service writes anew.
  std::filesystem::rename(path, dir / "server.log.1");
  log_line(h, "after rotation");
  EXPECT_EQ(tarvo_test::read_file(dir / "server.log.1"), "before rotation\n");
  EXPECT_EQ(tarvo_test::read_file(path), "after rotation\n");

  std::filesystem::remove(path);
  log_line(h, "after removal");
  EXPECT_EQ(tarvo_test::read_file(path), "after removal\n");

  // Replaced by another file under the same name.
  tarvo_test::write_file(dir / "other", "other\n");
  std::filesystem::rename(dir / "other", path);
  log_line(h, "into the new file");
  EXPECT_EQ(tarvo_test::read_file(path), "other\ninto the new file\n");
}

TEST(WatchedFileHandler, FailuresNameTheFile) {
  tarvo_test::TempDir dir;
  const std::string missing_dir = dir / "no/such/server.log";
  try {
    WatchedFileHandler h(missing_dir);
    FAIL();
  } catch (const omblen::IOError& e) {
    EXPECT_NE(std::string(e.what()).find(missing_dir), std::string::npos) << e.what();
  }
  EXPECT_THROW(WatchedFileHandler(dir / "x.log", "r"), omblen::ValueError);

  // A file that cannot be reopened: the record goes to the error hook.
  std::filesystem::create_directory(dir / "logs");
  const std::string path = dir / "logs/server.log";
  WatchedFileHandler h(path);
  std::vector<std::string> failed;
  h.set_error_hook([&](const LogRecord& r, std::exception_ptr e) {
    failed.push_back(r.message + ": " + omblen::exception_text(e));
  });
  std::filesystem::remove_all(dir / "logs");
  log_line(h, "lost");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(path), std::string::npos) << failed[0];
  std::filesystem::create_directory(dir / "logs");
  log_line(h, "found again");
  EXPECT_EQ(tarvo_test::read_file(path), "found again\n");
}

TEST(WatchedFileHandler, DelayOpensOnTheFirstRecord) {
  tarvo_test::TempDir dir;
  WatchedFileHandler h(dir / "late.log", "a", true);
  EXPECT_FALSE(std::filesystem::exists(dir / "late.log"));
  log_line(h, "now");
  EXPECT_EQ(tarvo_test::read_file(dir / "late.log"), "now\n");
  h.close();
  log_line(h, "after close");
  EXPECT_EQ(tarvo_test::read_file(dir / "late.log"), "now\n");
}

TEST(WatchedFileHandler, ConcurrentRecordsStayWholeLines) {
  tarvo_test::TempDir dir;
  const std::string path = dir / "busy.log";
  WatchedFileHandler h(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&h, t] {
      for (int i = 0; i < 250; ++i) log_line(h, std::string(100, static_cast<char>('a' + t)));
    });
  for (auto& t : threads) t.join();
  std::string text = tarvo_test::read_file(path);
  std::size_t lines = 0;
  for (std::size_t p = 0; p < text.size(); p += 101, ++lines) {
    ASSERT_EQ(text[p + 100], '\n');
    ASSERT_EQ(text.substr(p, 100), std::string(100, text[p]));
  }
  EXPECT_EQ(lines, 1000u);
}

TEST(WatchedFileHandler, ReopenOpensThePathAnewAtOnceAndNeverTruncates) {
  tarvo_test::TempDir dir;
  const std::string path = dir / "server.log";
  WatchedFileHandler h(path, "w");
  log_line(h, "one");
  std::filesystem::rename(path, dir / "server.log.1");
  h.reopen();
  // The new file is there before any record, as logrotate's create expects.
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(tarvo_test::read_file(path), "");
  log_line(h, "two");
  h.reopen();  // nothing moved: the same file, kept whole
  log_line(h, "three");
  EXPECT_EQ(tarvo_test::read_file(path), "two\nthree\n");
  EXPECT_EQ(tarvo_test::read_file(dir / "server.log.1"), "one\n");

  // A handler that holds no file makes none.
  WatchedFileHandler delayed(dir / "late.log", "a", true);
  delayed.reopen();
  EXPECT_FALSE(std::filesystem::exists(dir / "late.log"));
  h.close();
  std::filesystem::remove(path);
  h.reopen();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// logrotate's copytruncate copies the file and truncates it in place: the
// records after it start the file again, whatever the mode.
TEST(WatchedFileHandler, AFileTruncatedInPlaceGetsNoHole) {
  for (const char* mode : {"a", "w"}) {
    SCOPED_TRACE(mode);
    tarvo_test::TempDir dir;
    const std::string path = dir / "server.log";
    WatchedFileHandler h(path, mode);
    log_line(h, "before the rotation");
    std::filesystem::copy_file(path, dir / "server.log.1");
    std::filesystem::resize_file(path, 0);
    log_line(h, "after");
    EXPECT_EQ(tarvo_test::read_file(path), "after\n");
  }
}

TEST(WatchedFileHandler, AReopenThatFailsNamesTheFile) {
  tarvo_test::TempDir dir;
  const std::string path = dir / "server.log";
  WatchedFileHandler h(path);
  log_line(h, "one");
  std::filesystem::rename(path, dir / "server.log.1");
  std::filesystem::create_directory(path);  // nothing can be opened there
  const std::string message = tarvo_test::error_of<omblen::IOError>([&] { h.reopen(); });
  EXPECT_NE(message.find(path), std::string::npos) << message;
}

TEST(ReopenLogFiles, ReopensEveryFileOfTheConfigurationAndReportsTheFirstFailure) {
  tarvo_test::TempDir dir;
  const std::string a = dir / "a.log", b = dir / "b.log";
  auto file = [](const std::string& path) {
    return omblen::Json{{"()", "omblen.log.WatchedFileHandler"}, {"filename", path}};
  };
  omblen::Json config = {
      {"version", 1},
      {"handlers", {{"a", file(a)}, {"b", file(b)}, {"err", {{"()", "omblen.log.StreamHandler"}}}}},
      {"root", {{"level", "INFO"}, {"handlers", {"a", "b", "err"}}}}};
  dict_config(config);
  std::filesystem::rename(a, a + ".1");
  std::filesystem::rename(b, b + ".1");
  reopen_log_files();
  EXPECT_TRUE(std::filesystem::exists(a));
  EXPECT_TRUE(std::filesystem::exists(b));

  std::filesystem::rename(a, a + ".2");
  std::filesystem::create_directory(a);
  std::filesystem::rename(b, b + ".2");
  const std::string message = tarvo_test::error_of<omblen::IOError>([] { reopen_log_files(); });
  EXPECT_NE(message.find(a), std::string::npos) << message;
  EXPECT_TRUE(std::filesystem::exists(b)) << "a failure stops no other file's reopening";
}

}  // namespace
