// tarvo-test-labels: tsan

#include "velder/datasource/store/filesystem_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <tuple>
#include <utility>
#include <vector>

#include "omblen/access_control.hpp"
#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/time.hpp"
#include "omblen/validator/value.hpp"
#include "support/fake_clock.hpp"
#include "support/faulty_file_system.hpp"
#include "support/test_support.hpp"
#include "velder/errors.hpp"

namespace {

using tarvo_test::error_of;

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
  std::string stored;     // what set_raw_data is given
  std::string on_disk;    // the file's bytes
  std::string read_back;  // what get_raw_data answers
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

class RawText : public StoreFixture, public ::testing::WithParamInterface<TextCase> {};

TEST_P(RawText, StoresBytesAndReadsBackWithUnifiedNewlines) {
  PosixFilesystemStore s("st", dir.path());
  std::string guid = s.set_raw_data(GetParam().stored);
  EXPECT_EQ(read_file(s.raw_path(guid)), GetParam().on_disk);
  EXPECT_EQ(s.get_raw_data(guid), GetParam().read_back);
}

INSTANTIATE_TEST_SUITE_P(Texts, RawText,
                         ::testing::Values(TextCase{"NonAscii", "h\u00e9llo \u2713 \U0001F600",
                                                    "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80",
                                                    "h\u00e9llo \u2713 \U0001F600"},
                                           TextCase{"CrLf", "a\r\nb", "a\r\nb", "a\nb"},
                                           TextCase{"LoneCr", "a\rb\r", "a\rb\r", "a\nb\n"},
                                           TextCase{"CrThenCrLf", "a\r\r\nb", "a\r\r\nb", "a\n\nb"},
                                           TextCase{"Empty", "", "", ""}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(StoreFixture, MissingRecordNamesTheFullPath) {
  PosixFilesystemStore s("st", dir.path());
  EXPECT_EQ(value_error_of([&] { s.get_raw_data("nope"); }),
            "No such raw data element: " + store_dir + "/raw-nope");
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

  EXPECT_EQ(value_error_of([&] { s->get_raw_data(c.guid); }),
            "No such raw data element: " + s->raw_path(c.guid));
  EXPECT_EQ(value_error_of([&] { s->set_raw_data_by_guid(c.guid, "new", true); }),
            "No such raw guid " + c.guid);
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
    struct stat st {};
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

// --- workflows, jobspecs and leases on disk -----------------------------------------------

namespace {

using namespace std::chrono_literals;
using omblen::DateTime;
using omblen::Json;

Json workflow_data(Json metadata = Json::object()) {
  return {{"metadata", std::move(metadata)},
          {"unmanaged_inputs", Json::array()},
          {"version", "1"},
          {"status", "QUEUED"}};
}

Json jobspec_data() {
  return {{"inputs", Json::array({"in1"})},
          {"outputs", Json::array()},
          {"command", "c"},
          {"queues", Json::array()},
          {"status", Json::array({"queued"})},
          {"reason", ""},
          {"metadata", Json::array()},
          {"lease_timeout", 300},
          {"lease_guid", nullptr},
          {"lease_expiry_time", nullptr},
          {"status_change_times", Json::array({"2024-01-01T00:00:00.000000Z"})},
          {"version", "1.0.0"}};
}

struct Times {
  timespec atime, mtime;
};

Times times_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_atim, st.st_mtim};
}

void set_mtime(const std::string& path, std::int64_t seconds) {
  timespec ts[2]{{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

std::int64_t seconds_of(DateTime t) { return omblen::datetime_to_epoch_seconds(t); }

// Names in the order the directory listing gives them.
std::vector<std::string> listing_order(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// Every file under a directory with its content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    out[entry.path().string()] = entry.is_regular_file() ? read_file(entry.path().string()) : "<dir>";
  return out;
}

struct RecordFixture : StoreFixture {
  tarvo_test::FakeClock clock;
  DateTime& now = clock.now;
  PosixFilesystemStore s{
      "st", dir.path(), false, std::nullopt, std::nullopt, omblen::FileSystem::posix(), clock.fn()};
  std::string path(const std::string& name) const { return store_dir + "/" + name; }
};

TEST_F(RecordFixture, RecordFilesHoldSortedCompactAsciiJson) {
  now = omblen::make_datetime(2024, 5, 6, 7, 8, 9, 123456);
  s.create_new_workflow_from_data(workflow_data({{"b", 1}, {"a", {{"d", 2}, {"c", "\u00e9"}}}}), "w1");
  EXPECT_EQ(
      read_file(path("workflow-w1-ext")),
      R"({"created":"2024-05-06T07:08:09.123456Z","guid":"w1","metadata":{"a":{"c":"\u00e9","d":2},"b":1},)"
      R"("modified":"2024-05-06T07:08:09.123456Z","status":"QUEUED","unmanaged_inputs":[],"version":"1"})");

  s.create_new_jobspec_from_data("w1", jobspec_data(), "j1");
  s.create_new_jobspec_from_data(std::nullopt, jobspec_data(), "j2");
  EXPECT_EQ(list_dir(store_dir),
            (std::vector<std::string>{"jobspec-j1-w1-ext", "jobspec-j2-None-ext", "workflow-w1-ext"}));
  EXPECT_TRUE(read_file(path("jobspec-j2-None-ext")).find(R"("workflow_guid":null)") != std::string::npos);
  EXPECT_EQ(s.get_jobspec_ids_for_workflow("w1"), std::vector<std::string>{"j1"});
}

TEST_F(RecordFixture, LeaseFileCarriesTheExpiryInWholeSeconds) {
  const std::string js = s.create_new_jobspec_from_data("w", jobspec_data());
  const std::string lease = s.lease_jobspec(js, now + 10900ms);
  const std::string file = path("lease-jobspec-" + js + "-" + lease + "-ext");
  EXPECT_EQ(s.lease_path(js, lease), file);
  const Times t = times_of(file);  // before reading, which may move the access time
  EXPECT_EQ(t.mtime.tv_sec, seconds_of(now) + 10);
  EXPECT_EQ(t.mtime.tv_nsec, 0);
  EXPECT_EQ(t.atime.tv_sec, seconds_of(now) + 10);
  EXPECT_EQ(read_file(file), "1");

  // Valid up to the whole second, expired right after: earlier than asked.
  now += 10s;
  EXPECT_EQ(error_of<omblen::IOError>([&] { s.lease_jobspec(js, now + 60s); }),
            "jobspec " + js + " is validly leased (" + file + ")");
  now += 1us;
  const std::string next = s.lease_jobspec(js, now + 60s);
  EXPECT_NE(next, lease);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(listing_order(store_dir, "lease-"),
            std::vector<std::string>{"lease-jobspec-" + js + "-" + next + "-ext"});
  EXPECT_EQ(error_of<omblen::ValueError>([&] { s.renew_lease_jobspec(js, lease, now + 60s); }),
            "jobspec " + js + " lease guids don't match: " + lease + ", " + next);
}

TEST_F(RecordFixture, RenewalByTheHolderMovesTheFileTime) {
  const std::string js = s.create_new_jobspec_from_data("w", jobspec_data());
  const std::string lease = s.lease_jobspec(js, now + 5s);
  now += 1h;
  s.renew_lease_jobspec(js, lease, now + 30500ms);
  EXPECT_EQ(times_of(s.lease_path(js, lease)).mtime.tv_sec, seconds_of(now) + 30);
}

TEST_F(RecordFixture, ReleaseRulesAndMessages) {
  const std::string js = s.create_new_jobspec_from_data("w", jobspec_data());
  EXPECT_EQ(error_of<omblen::IOError>([&] { s.unlease_jobspec(js, "x"); }),
            "jobspec " + js + " found to have no previous lease; unleaseing is invalid");
  EXPECT_EQ(error_of<omblen::IOError>([&] { s.renew_lease_jobspec(js, "x", now); }),
            "jobspec " + js + " found to have no previous lease; re-leasing is invalid");
  for (auto call : std::vector<std::function<void()>>{[&] { s.lease_jobspec("nope", now); },
                                                      [&] { s.renew_lease_jobspec("nope", "x", now); },
                                                      [&] { s.unlease_jobspec("nope", "x"); }})
    EXPECT_EQ(error_of<omblen::ValueError>(call), "No jobspec found for nope");

  const std::string lease = s.lease_jobspec(js, now + 10s);
  EXPECT_EQ(error_of<omblen::ValueError>([&] { s.unlease_jobspec(js, "x"); }),
            "Fail to unlease jobspec " + js + " owned by someone else (x, " + lease + ")");
  EXPECT_TRUE(std::filesystem::exists(s.lease_path(js, lease)));
  now += 11s;
  s.unlease_jobspec(js, "x");
  EXPECT_EQ(listing_order(store_dir, "lease-"), std::vector<std::string>{});
}

// Workers in separate processes lease one jobspec at the same moment: one of
// them holds it, the others are told it is leased, and the jobspec keeps a
// single lease file.
TEST_F(RecordFixture, ProcessesLeasingOneJobspecAtOnceGetOneHolder) {
  constexpr int ROUNDS = 40;
  constexpr int WORKERS = 6;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string js = s.create_new_jobspec_from_data("w", jobspec_data());
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> workers;
    for (int w = 0; w < WORKERS; ++w) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        (void)::read(gate[0], &c, 1);  // returns when the parent closes the gate
        try {
          s.lease_jobspec(js, now + 60s);
          ::_exit(0);
        } catch (const omblen::IOError&) {
          ::_exit(1);  // validly leased
        } catch (...) {
          ::_exit(2);
        }
      }
      workers.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int holders = 0, refused = 0;
    for (pid_t pid : workers) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      holders += WEXITSTATUS(status) == 0;
      refused += WEXITSTATUS(status) == 1;
    }
    ASSERT_EQ(holders, 1) << "round " << round;
    ASSERT_EQ(refused, WORKERS - 1) << "round " << round;
    ASSERT_EQ(listing_order(store_dir, "lease-jobspec-" + js + "-").size(), 1u) << "round " << round;
  }
}

TEST_F(RecordFixture, TwoLeaseFilesBlockEveryLeaseOperationUntilOneIsRemoved) {
  const std::string js = s.create_new_jobspec_from_data("w", jobspec_data());
  const std::string lease = s.lease_jobspec(js, now + 60s);
  const std::string extra = s.lease_path(js, "0123456789abcdef0123456789abcdef");
  write_file(extra, "1");

  const std::string prefix =
      "Multiple leases for jobspec " + js + "; invalid state, something failed, bailing (['";
  for (auto call : std::vector<std::function<void()>>{[&] { s.lease_jobspec(js, now + 60s); },
                                                      [&] { s.renew_lease_jobspec(js, lease, now + 60s); },
                                                      [&] { s.unlease_jobspec(js, lease); }}) {
    const std::string msg = error_of<omblen::ValueError>(call);
    EXPECT_TRUE(msg.starts_with(prefix)) << msg;
    EXPECT_NE(msg.find("'" + extra + "'"), std::string::npos) << msg;
    EXPECT_NE(msg.find("'" + s.lease_path(js, lease) + "'"), std::string::npos) << msg;
  }
  std::filesystem::remove(extra);
  EXPECT_NO_THROW(s.unlease_jobspec(js, lease));
}

TEST_F(RecordFixture, AnExpiredLeaseThatCannotBeRemovedIsAStorageFailure) {
  const std::string js = s.create_new_jobspec_from_data("w", jobspec_data());
  const std::string stuck = s.lease_path(js, "old");
  std::filesystem::create_directory(stuck);
  set_mtime(stuck, seconds_of(now) - 100);
  try {
    s.lease_jobspec(js, now + 60s);
    ADD_FAILURE() << "lease over an unremovable lease file succeeded";
  } catch (const velder::StorageFailure& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to remove " + stuck);
    EXPECT_THROW(std::rethrow_if_nested(e), omblen::IOError);
  }
  EXPECT_EQ(listing_order(store_dir, "lease-"), std::vector<std::string>{"lease-jobspec-" + js + "-old-ext"});
}

TEST_F(RecordFixture, AJobspecUnderTwoWorkflowsCountsAsNotFound) {
  s.create_new_jobspec_from_data("w1", jobspec_data(), "j");
  s.create_new_jobspec_from_data("w2", jobspec_data(), "j");
  std::vector<std::string> paths;
  for (const auto& name : listing_order(store_dir, "jobspec-j-")) paths.push_back("'" + path(name) + "'");
  ASSERT_EQ(paths.size(), 2u);

  Json record = jobspec_data();
  record["guid"] = "j";
  record["workflow_guid"] = "w1";
  EXPECT_EQ(error_of<omblen::ValueError>([&] { s.get_jobspec("j"); }),
            "Jobspec item not found j (" + path("jobspec-j-*-ext") + ")");
  EXPECT_EQ(error_of<omblen::ValueError>([&] { s.update_jobspec("j", record); }),
            "Failed to update jobspec j, doesn't exist ([" + paths[0] + ", " + paths[1] + "])");
  EXPECT_EQ(error_of<omblen::ValueError>([&] { s.lease_jobspec("j", now); }), "No jobspec found for j");
}

TEST_F(RecordFixture, LookupMessages) {
  Json data = workflow_data();
  Json record = jobspec_data();
  record["guid"] = "j0";
  record["workflow_guid"] = nullptr;
  EXPECT_EQ(error_of<omblen::ValueError>([&] { s.get_workflow("w0"); }),
            "Workflow item not found w0 (" + path("workflow-w0-ext") + ")");
  EXPECT_EQ(error_of<omblen::ValueError>([&] { s.update_workflow("w0", data); }),
            "Failed to update workflow w0, doesn't exist (" + path("workflow-w0-ext") + ")");
  EXPECT_EQ(error_of<omblen::ValueError>([&] { s.update_jobspec("j0", record); }),
            "Failed to update jobspec j0, doesn't exist ([])");
  EXPECT_EQ(error_of<omblen::ValueError>([&] { s.get_jobspec_ids_for_workflow("w0"); }),
            "No such workflow w0");

  std::string js = s.create_new_jobspec_from_data("w", jobspec_data());
  Json bad = s.get_jobspec(js);
  bad.erase("queues");
  const std::string msg = error_of<omblen::ValueError>([&] { s.update_jobspec(js, bad); });
  EXPECT_EQ(msg, "Invalid jobspec data: " + omblen::validator::Value(bad).str() + " ('queues' is missing)");
}

TEST_F(RecordFixture, RecordFilesThatAreNotJsonFailWithTheParseError) {
  const std::string text = "{\"guid\": \"bad\", ";
  const std::string parse_error = error_of<omblen::ValueError>([&] { omblen::loads(text); });
  ASSERT_NE(parse_error, "<no error>");
  write_file(path("workflow-bad-ext"), text);
  write_file(path("jobspec-bad-w-ext"), text);
  const auto before = snapshot(store_dir);

  EXPECT_EQ(error_of<omblen::ValueError>([&] { s.get_workflow("bad"); }), parse_error);
  EXPECT_EQ(error_of<omblen::ValueError>([&] { s.get_workflows(); }), parse_error);
  EXPECT_EQ(error_of<omblen::ValueError>([&] { s.get_jobspec("bad"); }), parse_error);
  EXPECT_EQ(snapshot(store_dir), before);
}

TEST_F(RecordFixture, EachSortFieldIsAStableSortByFileTime) {
  for (const char* g : {"a", "b", "c", "d"}) s.create_new_workflow_from_data(workflow_data(), g);
  // a is oldest, b, c and d share one time.
  set_mtime(s.workflow_path("a"), 1000);
  for (const char* g : {"b", "c", "d"}) set_mtime(s.workflow_path(g), 2000);

  std::vector<std::string> listed;  // guids in listing order
  for (const auto& name : listing_order(store_dir, "workflow-")) listed.push_back(name.substr(9, 1));
  std::vector<std::string> ties;  // b, c, d in listing order
  for (const auto& g : listed)
    if (g != "a") ties.push_back(g);

  const auto order = [&](std::vector<std::string> sort) {
    std::vector<std::string> out;
    for (const Json& w : s.get_workflows({.sort = std::move(sort)}).workflows) out.push_back(w["guid"]);
    return out;
  };
  std::vector<std::string> ascending{"a"};
  ascending.insert(ascending.end(), ties.begin(), ties.end());
  std::vector<std::string> descending = ties;
  descending.push_back("a");

  EXPECT_EQ(order({}), listed);
  EXPECT_EQ(order({"modified"}), ascending);
  EXPECT_EQ(order({"-modified"}), descending);
  EXPECT_EQ(order({"modified", "-modified"}), descending);
  EXPECT_EQ(order({"-modified", "modified"}), ascending) << "the last sort field decides";
}

TEST_F(RecordFixture, UpdatesKeepTheFileNames) {
  std::string wf = s.create_new_workflow_from_data(workflow_data(), "w1");
  s.create_new_workflow_from_data(workflow_data(), "w2");
  std::string js = s.create_new_jobspec_from_data("w1", jobspec_data(), "j");
  Json w = s.get_workflow(wf);
  w["guid"] = "other";
  s.update_workflow(wf, w);
  Json j = s.get_jobspec(js);
  j["workflow_guid"] = "w2";
  s.update_jobspec(js, j);

  EXPECT_EQ(list_dir(store_dir),
            (std::vector<std::string>{"jobspec-j-w1-ext", "workflow-w1-ext", "workflow-w2-ext"}));
  EXPECT_EQ(s.get_workflow("w1")["guid"], "other");
  EXPECT_EQ(s.get_jobspec_ids_for_workflow("w1"), std::vector<std::string>{"j"});
  EXPECT_EQ(s.get_jobspec_ids_for_workflow("w2"), std::vector<std::string>{});
}

TEST_F(RecordFixture, RefusedDataWritesNothing) {
  std::string wf = s.create_new_workflow_from_data(workflow_data());
  std::string js = s.create_new_jobspec_from_data(wf, jobspec_data());
  const auto before = snapshot(store_dir);
  Json extra = workflow_data();
  extra["x"] = 1;
  Json no_created = s.get_workflow(wf);
  no_created.erase("created");
  Json nan_metadata = workflow_data({{"x", std::nan("")}});
  Json bad_js = jobspec_data();
  bad_js["inputs"] = "in1";
  const std::vector<std::function<void()>> calls = {
      [&] { s.create_new_workflow_from_data(extra); },
      [&] { s.update_workflow(wf, no_created); },
      [&] { s.create_new_workflow_from_data(nan_metadata); },
      [&] { s.create_new_jobspec_from_data(wf, bad_js); },
      [&] { s.update_jobspec(js, bad_js); },
      [&] { s.lease_jobspec(js, "tomorrow"); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_ANY_THROW(calls[i]()) << i;
    EXPECT_EQ(snapshot(store_dir), before) << i;
  }
  EXPECT_THROW(s.create_new_workflow_from_data(nan_metadata), omblen::TypeError);
}

TEST_F(RecordFixture, HyphenatedCallerGuidsKeepTheirLeasesAndListings) {
  s.create_new_workflow_from_data(workflow_data(), "wf");
  const std::string js = s.create_new_jobspec_from_data("wf", jobspec_data(), "0f0e-job-1");
  const std::string lease = s.lease_jobspec(js, now + 10s);
  s.renew_lease_jobspec(js, lease, now + 20s);
  EXPECT_EQ(times_of(s.lease_path(js, lease)).mtime.tv_sec, seconds_of(now) + 20);
  s.unlease_jobspec(js, lease);
  EXPECT_EQ(listing_order(store_dir, "lease-"), std::vector<std::string>{});
  EXPECT_EQ(s.get_jobspec_ids_for_workflow("wf"), std::vector<std::string>{"0f0e-job-1"});
}

// A guid that would name a path outside the store directory names no record,
// even where an unguarded path would resolve to an existing file.
struct RecordGuidCase {
  const char* label;
  bool windows;
  std::string guid;
};

void PrintTo(const RecordGuidCase& c, std::ostream* os) { *os << c.label; }

class BadRecordGuid : public StoreFixture, public ::testing::WithParamInterface<RecordGuidCase> {};

TEST_P(BadRecordGuid, ReachesNothingAndCreatesNothing) {
  const auto& c = GetParam();
  RecordingAccessControl acl;
  std::unique_ptr<PosixFilesystemStore> s;
  if (c.windows)
    s = std::make_unique<WindowsStore>("st", dir.path(), false, std::nullopt, &acl);
  else
    s = std::make_unique<PosixFilesystemStore>("st", dir.path());

  // Bait where an unguarded workflow path would land.
  const std::filesystem::path bait = std::filesystem::path(store_dir) / ("workflow-" + c.guid + "-ext");
  if (c.guid.find('/') != std::string::npos) {
    std::filesystem::create_directories(bait.parent_path());
    write_file(bait.string(), omblen::pretty_json_str(workflow_data()));
  }
  const auto before = snapshot(dir.path());

  Json data = workflow_data();
  EXPECT_THROW(s->get_workflow(c.guid), omblen::ValueError);
  EXPECT_THROW(s->update_workflow(c.guid, data), omblen::ValueError);
  EXPECT_THROW(s->get_jobspec_ids_for_workflow(c.guid), omblen::ValueError);
  EXPECT_THROW(s->get_jobspec(c.guid), omblen::ValueError);
  EXPECT_THROW(s->lease_jobspec(c.guid, omblen::utcnow()), omblen::ValueError);
  EXPECT_THROW(s->create_new_workflow_from_data(workflow_data(), c.guid), velder::UnsupportedData);
  EXPECT_THROW(s->create_new_jobspec_from_data("wf", jobspec_data(), c.guid), velder::UnsupportedData);
  EXPECT_THROW(s->create_new_jobspec_from_data(c.guid, jobspec_data()), velder::UnsupportedData);

  EXPECT_EQ(snapshot(dir.path()), before);
  EXPECT_TRUE(acl.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Guids, BadRecordGuid,
                         ::testing::Values(RecordGuidCase{"DotDot", false, "../x"},
                                           RecordGuidCase{"Slash", false, "a/b"},
                                           RecordGuidCase{"Nul", false, std::string("a\0b", 3)},
                                           RecordGuidCase{"WindowsSlash", true, "a/b"},
                                           RecordGuidCase{"WindowsBackslash", true, "..\\x"}),
                         [](const auto& info) { return std::string(info.param.label); });

// --- disk faults, made by a file system that fails chosen calls -----------------

struct StoreFaults : StoreFixture {
  using Call = tarvo_test::FaultyFileSystem::Call;
  tarvo_test::FaultyFileSystem fs;
  PosixFilesystemStore s{"st", dir.path(), false, std::nullopt, std::nullopt, fs};
};

// A record write refused part-way, or whose sync or rename fails, is a
// StorageFailure carrying the system's error; no temporary file is left and
// a record it would replace keeps its content.
TEST_F(StoreFaults, ARefusedRecordWriteLeavesNoTemporaryFileAndTheOldRecord) {
  struct Case {
    const char* name;
    void (*arm)(tarvo_test::FaultyFileSystem&);
    int err;
  };
  const Case cases[] = {
      {"ENOSPC in the middle of a record",
       [](auto& f) {
         f.short_write(1, 10);
         f.fail(Call::write, ENOSPC, 2);
       },
       ENOSPC},
      {"EIO on the data sync", [](auto& f) { f.fail(Call::sync, EIO); }, EIO},
      {"EACCES on the rename", [](auto& f) { f.fail(Call::rename, EACCES); }, EACCES},
  };
  s.set_raw_data_by_guid("old", "old record", true);
  const std::string record(8192, 'r');
  for (const Case& c : cases) {
    for (bool replace : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (replace ? ", replacing" : ", new"));
      fs.heal();
      c.arm(fs);
      try {
        if (replace)
          s.set_raw_data_by_guid("old", record);
        else
          s.set_raw_data(record);
        ADD_FAILURE() << "written";
      } catch (const velder::StorageFailure& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to write data to path " + store_dir + "/raw-", 0), 0u)
            << e.what();
        try {
          std::rethrow_if_nested(e);
          ADD_FAILURE() << "nothing nested";
        } catch (const omblen::IOError& inner) {
          EXPECT_EQ(inner.error_number(), c.err);
        }
      }
      fs.heal();
      EXPECT_EQ(list_dir(store_dir), std::vector<std::string>{"raw-old"});
      EXPECT_EQ(s.get_raw_data("old"), "old record");
    }
  }
}

// A lease whose expiry cannot be set on its file is a StorageFailure.
TEST_F(StoreFaults, ALeaseWhoseTimeCannotBeSetIsAStorageFailure) {
  const DateTime now = std::chrono::floor<std::chrono::seconds>(omblen::utcnow());
  const std::string js = s.create_new_jobspec_from_data("w", jobspec_data());
  fs.fail(Call::set_times, EIO);
  try {
    s.lease_jobspec(js, now + 60s);
    ADD_FAILURE() << "leased";
  } catch (const velder::StorageFailure& e) {
    EXPECT_NE(std::string(e.what()).find("Input/output error"), std::string::npos) << e.what();
  }
}

// A store directory that cannot be listed fails the lookups that list it.
TEST_F(StoreFaults, AFailedListingReachesTheCaller) {
  const std::string js = s.create_new_jobspec_from_data("w", jobspec_data());
  fs.fail(Call::list, EIO);
  EXPECT_THROW(s.get_jobspec(js), omblen::IOError);
  EXPECT_EQ(s.get_jobspec(js)["guid"], js);
}

}  // namespace
