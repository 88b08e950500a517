// Which syncs an atomic write makes, and when: fsync is interposed in this
// executable so every call is seen with the path its descriptor names at that
// moment. A durable write must sync the temporary file before the rename (so
// no record or entry name ever points at unsynced data) and the directory after
// it (so the new name survives a power loss); a non-durable one syncs nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/files.hpp"
#include "support/test_support.hpp"

namespace {

struct SyncCall {
  std::string path;        // what the descriptor named when it was synced
  bool directory = false;  // a directory descriptor
  bool target_existed = false;
};

std::mutex g_mutex;
bool g_recording = false;
std::string g_target;  // the file whose write is being watched
std::vector<SyncCall> g_calls;
int g_fail_errno = 0;  // non-zero: the interposed fsync fails with it

std::string fd_path(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  {
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_recording) {
      struct stat st {};
      SyncCall c;
      c.path = fd_path(fd);
      c.directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
      c.target_existed = ::access(g_target.c_str(), F_OK) == 0;
      g_calls.push_back(std::move(c));
      if (g_fail_errno != 0) {
        errno = g_fail_errno;
        return -1;
      }
    }
  }
  return real ? real(fd) : 0;
}

namespace {

using tarvo_test::TempDir;

class SyncRecorder {
 public:
  explicit SyncRecorder(std::string target, int fail_errno = 0) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_target = std::move(target);
    g_calls.clear();
    g_fail_errno = fail_errno;
    g_recording = true;
  }
  ~SyncRecorder() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_recording = false;
    g_fail_errno = 0;
  }
  std::vector<SyncCall> calls() const {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_calls;
  }
};

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string dir_name(const std::string& path) { return path.substr(0, path.rfind('/')); }

class AtomicWriteSyncs : public ::testing::Test {
 protected:
  void TearDown() override { omblen::set_durable_writes(true); }
  TempDir dir;
};

TEST_F(AtomicWriteSyncs, DurableWriteSyncsTheDataBeforeTheRenameAndTheDirectoryAfterIt) {
  const std::string real_dir = std::filesystem::canonical(dir.path()).string();
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replacing a record" : "a new record");
    const std::string target = dir / "raw-record";
    if (replace)
      tarvo_test::write_file(target, "old");
    else
      ::unlink(target.c_str());
    std::vector<SyncCall> calls;
    {
      SyncRecorder rec(target);
      omblen::atomically_write_file(target, "{\"id\":\"x\"}");
      calls = rec.calls();
    }
    ASSERT_EQ(calls.size(), 2u);
    // First the data, under its temporary name in the target's directory.
    EXPECT_FALSE(calls[0].directory);
    EXPECT_EQ(base_name(calls[0].path).rfind("tmp", 0), 0u) << calls[0].path;
    EXPECT_EQ(dir_name(calls[0].path), real_dir) << calls[0].path;
    if (!replace) {
      EXPECT_FALSE(calls[0].target_existed) << "the data was synced after the rename";
    }
    // Then the directory, once the record is under its name.
    EXPECT_TRUE(calls[1].directory);
    EXPECT_EQ(calls[1].path, real_dir);
    EXPECT_TRUE(calls[1].target_existed);
    EXPECT_EQ(tarvo_test::read_file(target), "{\"id\":\"x\"}");
  }
}

TEST_F(AtomicWriteSyncs, NonDurableWriteSyncsNothing) {
  omblen::set_durable_writes(false);
  const std::string target = dir / "queued-abc-ext";
  SyncRecorder rec(target);
  omblen::atomically_write_file(target, "{\"job_id\":\"x\"}");
  EXPECT_TRUE(rec.calls().empty());
  EXPECT_EQ(tarvo_test::read_file(target), "{\"job_id\":\"x\"}");
}

TEST_F(AtomicWriteSyncs, AFailedDataSyncLeavesTheTargetUnchanged) {
  const std::string target = dir / "raw-record";
  tarvo_test::write_file(target, "old");
  {
    SyncRecorder rec(target, EIO);
    EXPECT_THROW(omblen::atomically_write_file(target, "new"), omblen::IOError);
    EXPECT_EQ(rec.calls().size(), 1u);
  }
  // The write is reported failed, and the record still holds what it held;
  // the unsynced copy is gone.
  EXPECT_EQ(tarvo_test::read_file(target), "old");
  EXPECT_EQ(tarvo_test::list_dir(dir.path()), std::vector<std::string>{"raw-record"});
}

}  // namespace
