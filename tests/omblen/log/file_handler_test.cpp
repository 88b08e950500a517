// The file handler: one line per record, a new file after logrotate moved
// or removed the old one, and the size bound it keeps by itself.

// tarvo-test-labels: tsan

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/log/config.hpp"
#include "omblen/log/handler.hpp"
#include "omblen/log/log_test_support.hpp"
#include "support/test_support.hpp"

namespace {

using namespace omblen::log;
using omblen_log_test::fixed_record;

// Drives a WatchedFileHandler through real files in a temporary directory and compares the whole
// file text after the step under test. Each record goes through log_line, which builds a fixed
// record and passes it to handle(), where the handler must notice that its file has changed. The
// tests move, remove, replace or truncate the file between two records or before reopen(). The
// last test reaches its handlers through dict_config and reopen_log_files instead of holding them
// itself.
void log_line(Handler& h, const std::string& message) {
  LogRecord r = fixed_record(message);
  h.handle(r);
}

TEST(WatchedFileHandler, AppendsOneLinePerRecord) {
  tarvo_test::TempDir dir;
  const std::string path = dir / "server.log";
  // Text already in the file must survive, which shows that the default mode appends.
  tarvo_test::write_file(path, "earlier\n");
  WatchedFileHandler h(path);
  log_line(h, "one");
  // A line break inside a message is written as it stands, so this one record takes two lines of
  // the file.
  log_line(h, "two\nlines");
  EXPECT_EQ(tarvo_test::read_file(path), "earlier\none\ntwo\nlines\n");
  EXPECT_EQ(h.filename(), path);

  // Mode "w" empties the file when the handler opens it, so neither the earlier text nor the first
  // handler's records remain.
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
  // The descriptor opened earlier still points to the renamed file. Without a check at each record
  // this line would end up in server.log.1.
  log_line(h, "after rotation");
  EXPECT_EQ(tarvo_test::read_file(dir / "server.log.1"), "before rotation\n");
  EXPECT_EQ(tarvo_test::read_file(path), "after rotation\n");

  // Writing to a removed file still succeeds while its descriptor is open, so no write error would
  // tell the handler to open the path again.
  std::filesystem::remove(path);
  log_line(h, "after removal");
  EXPECT_EQ(tarvo_test::read_file(path), "after removal\n");

  // Replaced by another file under the same name.
  tarvo_test::write_file(dir / "other", "other\n");
  // The path exists before and after this rename, so a test for existence would miss the change;
  // the handler must see that it is a different file.
  std::filesystem::rename(dir / "other", path);
  log_line(h, "into the new file");
  EXPECT_EQ(tarvo_test::read_file(path), "other\ninto the new file\n");
}

TEST(WatchedFileHandler, FailuresNameTheFile) {
  tarvo_test::TempDir dir;
  const std::string missing_dir = dir / "no/such/server.log";
  try {
    // Without the delay argument the constructor opens the file itself, so the missing directory
    // shows up here and not at the first record.
    WatchedFileHandler h(missing_dir);
    FAIL();
  } catch (const omblen::IOError& e) {
    EXPECT_NE(std::string(e.what()).find(missing_dir), std::string::npos) << e.what();
  }
  // An unsupported mode is reported as a ValueError, apart from the IOError for a file that cannot
  // be opened.
  EXPECT_THROW(WatchedFileHandler(dir / "x.log", "r"), omblen::ValueError);

  // A file that cannot be reopened: the record goes to the error hook.
  std::filesystem::create_directory(dir / "logs");
  const std::string path = dir / "logs/server.log";
  WatchedFileHandler h(path);
  std::vector<std::string> failed;
  h.set_error_hook([&](const LogRecord& r, std::exception_ptr e) {
    failed.push_back(r.message + ": " + omblen::exception_text(e));
  });
  // Taking away the directory as well means the file cannot simply be created again, so the
  // reopening at the next record fails.
  std::filesystem::remove_all(dir / "logs");
  log_line(h, "lost");
  // Stops the test here if the hook was not called, since failed[0] is read next.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(path), std::string::npos) << failed[0];
  std::filesystem::create_directory(dir / "logs");
  // The handler recovers by itself once the directory is back. The record that failed is not
  // written later: the file holds this one alone.
  log_line(h, "found again");
  EXPECT_EQ(tarvo_test::read_file(path), "found again\n");
}

TEST(WatchedFileHandler, DelayOpensOnTheFirstRecord) {
  tarvo_test::TempDir dir;
  // The third argument delays the opening, so constructing the handler must leave no file behind.
  WatchedFileHandler h(dir / "late.log", "a", true);
  EXPECT_FALSE(std::filesystem::exists(dir / "late.log"));
  log_line(h, "now");
  EXPECT_EQ(tarvo_test::read_file(dir / "late.log"), "now\n");
  // Closing is final for records: the next one is dropped, and the delayed opening does not start
  // over.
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
  // Each line is 100 equal letters and a newline, hence steps of 101. Output mixed from two
  // threads would misplace a newline or put a foreign letter among the 100.
  for (std::size_t p = 0; p < text.size(); p += 101, ++lines) {
    ASSERT_EQ(text[p + 100], '\n');
    ASSERT_EQ(text.substr(p, 100), std::string(100, text[p]));
  }
  // Four threads with 250 records each make 1000 lines.
  EXPECT_EQ(lines, 1000u);
}

TEST(WatchedFileHandler, ReopenOpensThePathAnewAtOnceAndNeverTruncates) {
  tarvo_test::TempDir dir;
  const std::string path = dir / "server.log";
  // Mode "w" is the hard case here: opening the path again in that mode would wipe the records
  // already in it.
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
  // Closing also rules out reopen(): the removed file must not come back.
  h.close();
  std::filesystem::remove(path);
  h.reopen();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// logrotate's copytruncate copies the file and truncates it in place: the
// records after it start the file again, whatever the mode.
TEST(WatchedFileHandler, AFileTruncatedInPlaceGetsNoHole) {
  // "before the rotation" and its newline take 20 bytes. A write at the old offset after
  // truncation would leave 20 zero bytes in front of "after"; both modes must write at the current
  // end.
  for (const char* mode : {"a", "w"}) {
    SCOPED_TRACE(mode);
    tarvo_test::TempDir dir;
    const std::string path = dir / "server.log";
    WatchedFileHandler h(path, mode);
    log_line(h, "before the rotation");
    std::filesystem::copy_file(path, dir / "server.log.1");
    // The path still leads to the same file, so the check for a moved or replaced file has nothing
    // to notice.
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
  // A directory cannot be opened for writing even by root, so the failure does not depend on who
  // runs the test.
  std::filesystem::create_directory(path);  // nothing can be opened there
  // Here the failure reaches the caller of reopen() as an exception, while a failure inside
  // handle() goes to the error hook.
  const std::string message = tarvo_test::error_of<omblen::IOError>([&] { h.reopen(); });
  EXPECT_NE(message.find(path), std::string::npos) << message;
}

// The files of a bounded handler, newest first: FILE, FILE.1, ... up to the
// first name that is missing.
std::vector<std::string> turned_files(const std::string& path) {
  std::vector<std::string> out;
  for (int n = 0;; ++n) {
    const std::string f = n == 0 ? path : path + "." + std::to_string(n);
    if (!std::filesystem::exists(f)) return out;
    out.push_back(f);
  }
}

// Records "record 0000" ... written past the bound, one at a time or in
// batches: the file is turned before a write would take it past max_bytes,
// backup_count turned files are kept, and what they hold is the newest
// records in order, each whole in one file.
TEST(WatchedFileHandler, ABoundedFileIsTurnedBeforeItPassesItsBound) {
  struct Case {
    const char* name;
    std::uint64_t max_bytes;
    unsigned backup_count;
    std::size_t batch;  // 0: one record at a time
    int records;
  } cases[] = {
      {"one at a time", 100, 3, 0, 80},
      {"one backup", 100, 1, 0, 40},
      {"batches split at the bound", 100, 3, 7, 80},
      {"a batch larger than the whole bound", 64, 2, 50, 50},
      {"a record larger than the bound", 8, 2, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarvo_test::TempDir dir;
    const std::string path = dir / "server.log";
    tarvo_test::write_file(path, "earlier\n");
    WatchedFileHandler h(path, "a", false, c.max_bytes, c.backup_count);
    EXPECT_EQ(h.max_bytes(), c.max_bytes);
    std::vector<std::string> lines;
    std::vector<LogRecord> batch;
    const auto flush = [&] {
      std::vector<LogRecord*> ptrs;
      for (LogRecord& r : batch) ptrs.push_back(&r);
      h.handle_batch(ptrs);
      batch.clear();
    };
    for (int i = 0; i < c.records; ++i) {
      lines.push_back(fmt::format("record {:04}", i));
      if (c.batch == 0) {
        log_line(h, lines.back());
        continue;
      }
      batch.push_back(fixed_record(lines.back()));
      if (batch.size() == c.batch) flush();
    }
    if (!batch.empty()) flush();

    const std::vector<std::string> files = turned_files(path);
    ASSERT_EQ(files.size(), c.backup_count + 1u);
    const std::size_t line = lines.front().size() + 1;
    std::string kept;  // oldest first
    for (std::size_t n = files.size(); n-- > 0;) {
      const std::string text = tarvo_test::read_file(files[n]);
      EXPECT_TRUE(!text.empty() && text.size() % line == 0 && text.back() == '\n')
          << files[n] << ": " << text;
      if (line <= c.max_bytes) {
        EXPECT_LE(text.size(), c.max_bytes) << files[n];
        if (n > 0) {
          EXPECT_GT(text.size() + line, c.max_bytes) << files[n] << " was turned before it was full";
        }
      }
      kept += text;
    }
    std::string newest;
    for (const std::string& l : lines) newest += l + "\n";
    ASSERT_GE(newest.size(), kept.size());
    EXPECT_EQ(kept, newest.substr(newest.size() - kept.size()));
  }
}

TEST(WatchedFileHandler, WithoutABoundOrBackupsTheFileIsNeverTurned) {
  for (auto [max_bytes, backups] : {std::pair<std::uint64_t, unsigned>{0, 3}, {100, 0}}) {
    tarvo_test::TempDir dir;
    const std::string path = dir / "server.log";
    WatchedFileHandler h(path, "a", false, max_bytes, backups);
    for (int i = 0; i < 50; ++i) log_line(h, "a record of some length");
    EXPECT_EQ(turned_files(path).size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(path), 50u * 24);
  }
}

// A turn that cannot rename the file: the record is still written, the
// failure names the file, and it is reported once per bound, not per record.
TEST(WatchedFileHandler, ATurnThatFailsKeepsTheRecordAndReportsOncePerBound) {
  tarvo_test::TempDir dir;
  const std::string path = dir / "server.log";
  std::filesystem::create_directories(dir / "server.log.1/full");  // no file renames over it
  WatchedFileHandler h(path, "a", false, 100, 1);
  std::vector<std::string> failed;
  h.set_error_hook([&](const LogRecord& r, std::exception_ptr e) {
    failed.push_back(r.message + ": " + omblen::exception_text(e));
  });
  for (int i = 0; i < 15; ++i) log_line(h, fmt::format("record {:04}", i));  // 180 bytes
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(path), std::string::npos) << failed[0];
  EXPECT_EQ(std::filesystem::file_size(path), 15u * 12);
  for (int i = 15; i < 20; ++i) log_line(h, fmt::format("record {:04}", i));  // past 100 more
  EXPECT_EQ(failed.size(), 2u);

  std::filesystem::remove_all(dir / "server.log.1");
  log_line(h, "record 0020");
  log_line(h, "record 0021");
  EXPECT_EQ(failed.size(), 2u) << "the next turn after a failure waits for another bound";
}

// The bound as the logging configuration gives it, with the names of the
// rotating file handler of the configuration schema.
TEST(WatchedFileHandler, TheFactoryReadsTheBound) {
  tarvo_test::TempDir dir;
  const std::string path = dir / "server.log";
  auto make = [&](omblen::Json extra) {
    omblen::Json settings{{"filename", path}};
    settings.update(extra);
    FactorySettings s("omblen.log.WatchedFileHandler", settings);
    return handler_factory("omblen.log.WatchedFileHandler")(s);
  };
  auto h = std::dynamic_pointer_cast<WatchedFileHandler>(make({{"maxBytes", 1048576}, {"backupCount", 5}}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->max_bytes(), 1048576u);
  EXPECT_EQ(h->backup_count(), 5u);
  auto plain = std::dynamic_pointer_cast<WatchedFileHandler>(make(omblen::Json::object()));
  EXPECT_EQ(plain->max_bytes(), 0u);
  EXPECT_EQ(plain->backup_count(), 0u);
  for (const omblen::Json& bad : {omblen::Json{{"maxBytes", -1}}, omblen::Json{{"maxBytes", "100M"}},
                                  omblen::Json{{"backupCount", 1.5}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(make(bad), omblen::TypeError);
  }
}

TEST(ReopenLogFiles, ReopensEveryFileOfTheConfigurationAndReportsTheFirstFailure) {
  tarvo_test::TempDir dir;
  const std::string a = dir / "a.log", b = dir / "b.log";
  // The "()" key names the type to build, and the filename beside it is the argument for that
  // type.
  auto file = [](const std::string& path) {
    return omblen::Json{{"()", "omblen.log.WatchedFileHandler"}, {"filename", path}};
  };
  // The stream handler has no file to open again, and its presence must not disturb the reopening
  // of the other two.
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
  // Only the path of a is blocked. The path of b is free again, so its return shows that the loop
  // did not end at the failure.
  std::filesystem::create_directory(a);
  std::filesystem::rename(b, b + ".2");
  const std::string message = tarvo_test::error_of<omblen::IOError>([] { reopen_log_files(); });
  EXPECT_NE(message.find(a), std::string::npos) << message;
  EXPECT_TRUE(std::filesystem::exists(b)) << "a failure stops no other file's reopening";
}

}  // namespace
