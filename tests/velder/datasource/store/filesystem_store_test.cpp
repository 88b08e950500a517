#include "velder/datasource/store/filesystem_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "omblen/access_control.hpp"
#include "omblen/errors.hpp"
#include "support/test_support.hpp"
#include "velder/errors.hpp"

namespace {

using tarvo_test::list_dir;
using tarvo_test::read_file;
using tarvo_test::TempDir;
using tarvo_test::write_file;
using velder::datasource::store::LinuxExt4Store;
using velder::datasource::store::PosixFilesystemStore;
using velder::datasource::store::WindowsStore;

class RecordingAccessControl : public omblen::AccessControl {
 public:
  void add_all_access(const std::string& path, const std::string& account) override {
    calls.emplace_back(path, account);
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

template <typename Fn>
std::string value_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const omblen::ValueError& e) {
    return e.message();
  }
  return "<no ValueError>";
}

struct StoreFixture : ::testing::Test {
  TempDir dir;
  std::string store_dir = dir / "store";
};

// --- raw records -----------------------------------------------------------------

TEST_F(StoreFixture, SetRawDataByGuidNeedsAnExistingRecordUnlessForced) {
  LinuxExt4Store s("st", dir.path());
  EXPECT_EQ(value_error_of([&] { s.set_raw_data_by_guid("x", "first"); }), "No such raw guid x");
  EXPECT_TRUE(list_dir(store_dir).empty());

  s.set_raw_data_by_guid("x", "first", true);
  EXPECT_EQ(read_file(store_dir + "/raw-x"), "first");
  s.set_raw_data_by_guid("x", "second");
  EXPECT_EQ(read_file(store_dir + "/raw-x"), "second");
  EXPECT_EQ(s.get_raw_data("x"), "second");
  EXPECT_EQ(list_dir(store_dir), std::vector<std::string>{"raw-x"});
}

TEST_F(StoreFixture, SetRawDataWritesANewRecordUnderAFreshGuid) {
  PosixFilesystemStore s(std::nullopt, dir.path());
  std::string a = s.set_raw_data("alpha");
  std::string b = s.set_raw_data("beta");
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(s.raw_path(a), store_dir + "/raw-" + a);
  EXPECT_EQ(read_file(s.raw_path(a)), "alpha");
  EXPECT_EQ(s.get_raw_data(b), "beta");
}

struct TextCase {
  const char* label;
  std::string stored;    // what set_raw_data is given
  std::string on_disk;   // the file's bytes
  std::string read_back; // what get_raw_data answers
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

class RawText : public StoreFixture, public ::testing::WithParamInterface<TextCase> {};

TEST_P(RawText, StoresBytesAndReadsBackWithUnifiedNewlines) {
  PosixFilesystemStore s("st", dir.path());
  std::string guid = s.set_raw_data(GetParam().stored);
  EXPECT_EQ(read_file(s.raw_path(guid)), GetParam().on_disk);
  EXPECT_EQ(s.get_raw_data(guid), GetParam().read_back);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RawText,
    ::testing::Values(TextCase{"NonAscii", "h\u00e9llo \u2713 \U0001F600", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80",
                               "h\u00e9llo \u2713 \U0001F600"},
                      TextCase{"CrLf", "a\r\nb", "a\r\nb", "a\nb"},
                      TextCase{"LoneCr", "a\rb\r", "a\rb\r", "a\nb\n"},
                      TextCase{"CrThenCrLf", "a\r\r\nb", "a\r\r\nb", "a\n\nb"},
                      TextCase{"Empty", "", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(StoreFixture, MissingRecordNamesTheFullPath) {
  PosixFilesystemStore s("st", dir.path());
  EXPECT_EQ(value_error_of([&] { s.get_raw_data("nope"); }), "No such raw data element: " + store_dir + "/raw-nope");
}

TEST_F(StoreFixture, InvalidUtf8RecordIsAValueError) {
  PosixFilesystemStore s("st", dir.path());
  write_file(store_dir + "/raw-bad", "ok\xff\xfe");
  EXPECT_THROW(s.get_raw_data("bad"), omblen::ValueError);
}

TEST_F(StoreFixture, UnreadableRecordIsAnIOErrorNamingThePath) {
  PosixFilesystemStore s("st", dir.path());
  std::filesystem::create_directory(store_dir + "/raw-dir");
  try {
    s.get_raw_data("dir");
    ADD_FAILURE() << "read of a directory succeeded";
  } catch (const omblen::IOError& e) {
    EXPECT_TRUE(e.message().starts_with("Failed to read path " + store_dir + "/raw-dir (")) << e.message();
  }
}

// A guid that would reach outside the store names no record, even where an
// unguarded path would resolve to an existing file.
struct GuidCase {
  const char* label;
  bool windows;
  std::string guid;
  std::string resolves_to;  // relative to the store directory, where a naive path lands
};

void PrintTo(const GuidCase& c, std::ostream* os) { *os << c.label; }

class BadGuid : public StoreFixture, public ::testing::WithParamInterface<GuidCase> {};

TEST_P(BadGuid, NamesNoRecordAndWritesNothing) {
  const auto& c = GetParam();
  std::unique_ptr<PosixFilesystemStore> s;
  RecordingAccessControl acl;
  if (c.windows)
    s = std::make_unique<WindowsStore>("st", dir.path(), false, std::nullopt, &acl);
  else
    s = std::make_unique<PosixFilesystemStore>("st", dir.path());

  const std::string bait = store_dir + "/" + c.resolves_to;
  std::filesystem::create_directories(std::filesystem::path(bait).parent_path());
  write_file(bait, "secret");
  const auto before_store = list_dir(store_dir);
  const auto before_prefix = list_dir(dir.path());

  EXPECT_EQ(value_error_of([&] { s->get_raw_data(c.guid); }), "No such raw data element: " + s->raw_path(c.guid));
  EXPECT_EQ(value_error_of([&] { s->set_raw_data_by_guid(c.guid, "new", true); }), "No such raw guid " + c.guid);
  EXPECT_EQ(value_error_of([&] { s->set_raw_data_by_guid(c.guid, "new"); }), "No such raw guid " + c.guid);

  EXPECT_EQ(read_file(bait), "secret");
  EXPECT_EQ(list_dir(store_dir), before_store);
  EXPECT_EQ(list_dir(dir.path()), before_prefix);
  EXPECT_TRUE(acl.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Guids, BadGuid,
                         ::testing::Values(GuidCase{"DotDot", false, "../x", "raw-../x"},
                                           GuidCase{"Slash", false, "a/b", "raw-a/b"},
                                           GuidCase{"Nul", false, std::string("a\0b", 3), "raw-a"},
                                           GuidCase{"WindowsSlash", true, "a/b", "raw-a/b"},
                                           GuidCase{"WindowsBackslash", true, "..\\x", "raw-..\\x"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(StoreFixture, BackslashIsAPlainCharacterOnPosix) {
  PosixFilesystemStore s("st", dir.path());
  s.set_raw_data_by_guid("a\\b", "data", true);
  EXPECT_EQ(read_file(store_dir + "/raw-a\\b"), "data");
  EXPECT_EQ(s.get_raw_data("a\\b"), "data");
}

// --- construction and removal -------------------------------------------------------

TEST_F(StoreFixture, ConstructingTwiceReusesTheDirectory) {
  PosixFilesystemStore first("st", dir.path());
  first.set_raw_data_by_guid("kept", "v", true);
  PosixFilesystemStore second("st", dir.path());
  EXPECT_EQ(second.get_raw_data("kept"), "v");
  PosixFilesystemStore third("st", dir.path(), true);
  EXPECT_EQ(third.get_raw_data("kept"), "v");
  EXPECT_EQ(third.internal_path(), store_dir);
}

TEST_F(StoreFixture, ConstructionErrors) {
  const std::string missing = dir / "missing";
  const std::string file = dir / "plain-file";
  write_file(file, "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {missing, "Cannot set up a store on " + missing + ", path doesn't exist"},
      {file, "Can't create " + file + " ([Errno 20] Not a directory: '" + file + "/store')"},
  };
  for (const auto& [prefix, message] : cases) {
    EXPECT_EQ(value_error_of([&] { PosixFilesystemStore s("st", prefix); }), message) << prefix;
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(StoreFixture, DestroyRemovesEverything) {
  PosixFilesystemStore s("st", dir.path());
  s.set_raw_data("a");
  std::filesystem::create_directory(store_dir + "/sub");
  write_file(store_dir + "/sub/f", "x");
  s.destroy();
  EXPECT_FALSE(std::filesystem::exists(store_dir));
  EXPECT_TRUE(std::filesystem::exists(dir.path()));
}

TEST_F(StoreFixture, OwnerAndGroupApplyToTheDirectoryAndRecords) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ownership";
  std::filesystem::create_directory(store_dir);  // an existing directory is re-owned too
  PosixFilesystemStore s("st", dir.path(), false, "nobody", "nogroup");
  std::string guid = s.set_raw_data("a");
  for (const std::string& p : {store_dir, s.raw_path(guid)}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << p;
    EXPECT_EQ(st.st_gid, 65534u) << p;
  }
}

// --- backends ------------------------------------------------------------------------

TEST(StoreText, TypeWordsAndText) {
  TempDir a, b, c;
  PosixFilesystemStore posix(std::nullopt, a.path());
  LinuxExt4Store ext4("s", b.path());
  WindowsStore win("w", c.path());
  const std::vector<std::tuple<const velder::datasource::store::Store*, std::string, std::string>> cases = {
      {&posix, "posix", "Store(posix)/None"},
      {&ext4, "linux_ext4", "Store(linux_ext4)/s"},
      {&win, "windows", "Store(windows)/w"},
  };
  for (const auto& [store, type, text] : cases) {
    EXPECT_EQ(store->get_type(), type);
    EXPECT_EQ(store->str(), text);
  }
}

TEST_F(StoreFixture, WindowsStoreGrantsTheUserAccessToEachRecord) {
  RecordingAccessControl acl;
  WindowsStore s("w", dir.path(), false, "nobody", &acl);
  EXPECT_TRUE(acl.calls.empty()) << "the store directory is not re-owned";
  std::string guid = s.set_raw_data("one");
  s.set_raw_data_by_guid(guid, "two");
  EXPECT_EQ(s.get_raw_data(guid), "two");
  const auto expected = std::make_pair(s.raw_path(guid), std::string("nobody"));
  EXPECT_EQ(acl.calls, (std::vector<std::pair<std::string, std::string>>{expected, expected}));
}

}  // namespace
