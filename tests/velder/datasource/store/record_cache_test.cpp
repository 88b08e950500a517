// The records a thread keeps after reading them: what makes an entry stale,
// the bounds, and a store that answers each update of a record read before.
#include "velder/datasource/store/record_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "omblen/errors.hpp"
#include "omblen/file_system.hpp"
#include "support/test_support.hpp"
#include "velder/datasource/store/filesystem_store.hpp"

namespace {

using tarvo_test::TempDir;
using tarvo_test::write_file;
using velder::datasource::store::FileStamp;
using velder::datasource::store::LinuxExt4Store;
using velder::datasource::store::RecordCache;

const auto NOW = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

FileStamp stamp(std::uint64_t inode, std::uint64_t size, std::int64_t seconds, std::int64_t nanos = 0) {
  return FileStamp{1, inode, size, {seconds, nanos}};
}

// An entry is found only under the stamp it was kept with; any change of
// inode, size or modification time drops it.
TEST(RecordCache, FindsATextOnlyUnderTheStampItWasReadWith) {
  const std::int64_t old = 1'699'999'000;
  const FileStamp kept = stamp(7, 5, old, 40);
  struct Case {
    const char* what;
    FileStamp asked;
    bool found;
  } cases[] = {
      {"the same file", kept, true},
      {"another inode (replaced)", stamp(8, 5, old, 40), false},
      {"another size", stamp(7, 6, old, 40), false},
      {"another second", stamp(7, 5, old + 1, 40), false},
      {"another nanosecond", stamp(7, 5, old, 41), false},
      {"another device", FileStamp{2, 7, 5, {old, 40}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordCache cache(4, 1024, 64);
    cache.put("/s/raw-a", kept, "first", NOW);
    const std::string* text = cache.find("/s/raw-a", c.asked);
    EXPECT_EQ(text != nullptr, c.found);
    if (text) {
      EXPECT_EQ(*text, "first");
    }
    // A stale entry goes at once.
    EXPECT_EQ(cache.entries(), c.found ? 1u : 0u);
    EXPECT_EQ(cache.find("/s/raw-b", kept), nullptr);
  }
}

// Not kept: a file modified within the settling time of its read, a text over
// the largest record.
TEST(RecordCache, KeepsNeitherAFreshFileNorALargeRecord) {
  const auto seconds = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  struct Case {
    const char* what;
    std::int64_t modified;
    std::string text;
    bool kept;
  } cases[] = {
      {"settled", seconds(NOW - RecordCache::SETTLED), "text", true},
      {"modified just now", seconds(NOW), "text", false},
      {"modified in the future", seconds(NOW) + 60, "text", false},
      {"as large as kept", seconds(NOW) - 60, std::string(64, 'x'), true},
      {"larger", seconds(NOW) - 60, std::string(65, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordCache cache(4, 1024, 64);
    const FileStamp s = stamp(1, c.text.size(), c.modified);
    cache.put("/s/raw-a", s, c.text, NOW);
    EXPECT_EQ(cache.find("/s/raw-a", s) != nullptr, c.kept);
  }
}

// Over either bound the least recently used entries go first.
TEST(RecordCache, DropsTheLeastRecentlyUsedOverEitherBound) {
  const std::int64_t old = 1'600'000'000;
  struct Case {
    const char* what;
    std::size_t max_entries, max_bytes;
  } cases[] = {
      {"entries", 3, 1 << 20}, {"bytes", 100, 3 * (8 + 10)},  // three of "/s/raw-N" with 10 bytes each
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordCache cache(c.max_entries, c.max_bytes, 64);
    const auto path = [](int i) { return "/s/raw-" + std::to_string(i); };
    for (int i = 0; i < 3; ++i) cache.put(path(i), stamp(i, 10, old), std::string(10, 'a' + i), NOW);
    ASSERT_NE(cache.find(path(0), stamp(0, 10, old)), nullptr);  // 0 is now the most recent
    cache.put(path(3), stamp(3, 10, old), std::string(10, 'd'), NOW);
    EXPECT_EQ(cache.entries(), 3u);
    EXPECT_LE(cache.bytes(), 3u * (8 + 10));
    EXPECT_EQ(cache.find(path(1), stamp(1, 10, old)), nullptr) << "the least recently used stayed";
    for (int i : {0, 2, 3}) EXPECT_NE(cache.find(path(i), stamp(i, 10, old)), nullptr) << i;
  }
}

// Through a store: a record read once is read again after each update, of
// the same size, whether the update went through the store or rewrote the
// file in place; and a file that kept its whole stamp is answered unread.
TEST(RecordCache, AStoreAnswersTheNewVersionAfterEveryUpdate) {
  TempDir dir;
  LinuxExt4Store store("st", dir.path());
  const std::string path = dir / "store/raw-job";
  // Records are kept only once settled: their times are set well back, to a
  // second since the epoch.
  omblen::FileSystem& fs = omblen::FileSystem::posix();
  const auto settle = [&](std::int64_t seconds) {
    const omblen::FileTimes times{{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(fs.set_times(omblen::FileSystem::CWD, path, &times), 0);
  };
  const auto inode = [&] {
    omblen::FileStatus st;
    EXPECT_EQ(fs.stat(omblen::FileSystem::CWD, path, st), 0);
    return st.inode;
  };

  store.set_raw_data_by_guid("job", R"({"status":"queued"})", true);
  settle(1'600'000'000);
  EXPECT_EQ(store.get_raw_data("job"), R"({"status":"queued"})");
  EXPECT_EQ(store.get_raw_data("job"), R"({"status":"queued"})");

  // Through the store (a new file, renamed over the old), as fresh and as
  // settled as the one before.
  store.set_raw_data_by_guid("job", R"({"status":"active"})", false);
  EXPECT_EQ(store.get_raw_data("job"), R"({"status":"active"})");
  settle(1'600'000'000);
  EXPECT_EQ(store.get_raw_data("job"), R"({"status":"active"})");
  store.set_raw_data_by_guid("job", R"({"status":"failed"})", false);
  settle(1'600'000'000);  // the very stamp of the version kept, but another inode
  EXPECT_EQ(store.get_raw_data("job"), R"({"status":"failed"})");

  // In place: the same inode and size, another time.
  const auto before = inode();
  write_file(path, R"({"status":"cancel"})");
  ASSERT_EQ(inode(), before);
  settle(1'600'000'500);
  EXPECT_EQ(store.get_raw_data("job"), R"({"status":"cancel"})");

  // In place with the time put back as well: nothing tells the change, and
  // the kept text is answered without a read.
  write_file(path, R"({"status":"sneaky"})");
  settle(1'600'000'500);
  ASSERT_EQ(inode(), before);
  EXPECT_EQ(store.get_raw_data("job"), R"({"status":"cancel"})");

  // A record that has gone is missing, whatever was kept of it.
  std::filesystem::remove(path);
  EXPECT_THROW(store.get_raw_data("job"), omblen::ValueError);
}

}  // namespace
