// The daemon on a small filesystem made for the test: a full disk and a
// read-only directory are answered 507, leave no part of a record or entry
// under its name, and pass by themselves when the fault goes away.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "omblen/json.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"
#include "tarvo/executor/server/fault_support.hpp"

namespace tarvo_test {
namespace {

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

class DiskFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before any thread exists: the namespace is this thread's, and the
    // daemon started from it inherits it.
    if (std::string why = enter_private_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
    small = std::make_unique<Tmpfs>(env.dir / "small", "2m");
    if (!small->error().empty()) GTEST_SKIP() << small->error();
    env.prefix_dir = env.dir / "small";
    env.options["queue.path"] = env.prefix_dir;
    env.options["store.path"] = env.prefix_dir;
    daemon = env.start();
    ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
    client = std::make_unique<HttpsClient>(env.port, env.client());
  }
  void TearDown() override {
    client.reset();
    daemon.reset();
  }

  int post(const std::string& body = R"({"package":"p","method":"m"})") {
    auto a = client->request("POST", std::string(BASE) + "/jobs", body);
    if (a.status == 201) ids.insert(omblen::loads(a.body)["id"].get<std::string>());
    return a.status;
  }

  // Every answered job is whole on disk, nothing else is under a record's or
  // an entry's name, and the failed intakes left no temporary file behind.
  void expect_only_acknowledged_jobs() {
    DiskState disk = inspect(env.queue_dir(), env.store_dir());
    EXPECT_TRUE(disk.broken.empty()) << join(disk.broken);
    const auto problems = check_acknowledged(disk, ids, env.store_dir());
    EXPECT_TRUE(problems.empty()) << join(problems);
    leftovers = disk.leftovers.size();
    EXPECT_TRUE(disk.leftovers.empty()) << join(disk.leftovers);
  }

  DaemonEnv env;
  std::unique_ptr<Tmpfs> small;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<HttpsClient> client;
  std::set<std::string> ids;
  std::size_t leftovers = 0;
};

TEST_F(DiskFaultTest, FullDiskAnswers507AndRecoversWhenSpaceReturns) {
  ASSERT_EQ(post(), 201);
  const std::string filler = fill_disk(env.prefix_dir);
  int refused = 0;
  for (int i = 0; i < 5; ++i) refused += post() == 507;
  EXPECT_EQ(refused, 5);
  // A little room, and a record larger than it: the write is cut short.
  ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(std::filesystem::file_size(filler) - 64 * 1024)),
            0);
  const std::string big = R"({"package":"p","method":"m","blob":")" + std::string(300 * 1024, 'b') + "\"}";
  EXPECT_EQ(post(big), 507);
  ++refused;
  EXPECT_NE(daemon->log().find("Failure adding job to store or queue"), std::string::npos) << daemon->log();
  expect_only_acknowledged_jobs();
  const std::size_t leftovers_when_full = leftovers;

  // Space returns: the very next intake is served, nothing to restart.
  std::filesystem::remove(filler);
  const auto t = std::chrono::steady_clock::now();
  ASSERT_EQ(post(), 201) << daemon->log();
  const double recovered_ms = ms_since(t);
  ASSERT_EQ(post(big), 201);
  expect_only_acknowledged_jobs();
  for (const auto& id : ids)
    EXPECT_EQ(client->request("GET", std::string(BASE) + "/jobs/" + id).status, 200) << id;
  std::cout << "full disk: acknowledged " << ids.size() << ", refused 507 " << refused
            << ", lost 0, cut tmp files " << leftovers_when_full
            << "; first intake after space returned took " << recovered_ms << " ms\n";
}

// A client that keeps retrying on a full disk: every refused intake cleans up
// after itself, so the refusals neither pile up files nor hold the space that
// would let the disk recover.
TEST_F(DiskFaultTest, RefusedIntakesLeaveNoTemporaryFilesAndHoldNoSpace) {
  ASSERT_EQ(post(), 201);
  const std::string filler = fill_disk(env.prefix_dir);
  const long long free_when_full = small->free_bytes();
  int refused = 0;
  const auto t = std::chrono::steady_clock::now();
  while (refused < 2000 && ms_since(t) < 2000) {
    ASSERT_EQ(post(), 507);
    ++refused;
  }
  DiskState disk = inspect(env.queue_dir(), env.store_dir());
  const std::size_t left_after_retries = disk.leftovers.size();
  EXPECT_EQ(left_after_retries, 0u) << join(disk.leftovers);
  EXPECT_EQ(small->free_bytes(), free_when_full);

  // Room for part of a record: each write is cut short in the middle.
  ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(std::filesystem::file_size(filler) - 64 * 1024)),
            0);
  const long long free_for_part = small->free_bytes();
  const std::string big = R"({"package":"p","method":"m","blob":")" + std::string(300 * 1024, 'b') + "\"}";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post(big), 507);
  EXPECT_EQ(small->free_bytes(), free_for_part);

  // Room for one page: the record takes it and the queue entry is refused.
  // The record stays, as intake never undoes it; the entry leaves nothing.
  ASSERT_EQ(::mkdir((env.prefix_dir + "/more").c_str(), 0700), 0);
  const std::string more = fill_disk(env.prefix_dir + "/more");
  ASSERT_EQ(::truncate(more.c_str(), static_cast<off_t>(std::filesystem::file_size(more) - 4096)), 0);
  const auto records_before = list_dir(env.store_dir()).size();
  EXPECT_EQ(post(), 507);
  EXPECT_EQ(list_dir(env.store_dir()).size(), records_before + 1);
  expect_only_acknowledged_jobs();

  std::filesystem::remove(filler);
  std::filesystem::remove(more);
  EXPECT_EQ(post(), 201) << daemon->log();
  expect_only_acknowledged_jobs();
  std::cout << "full disk: " << refused << " refused intakes in 2 s left " << left_after_retries
            << " temporary files\n";
}

TEST_F(DiskFaultTest, ReadOnlyDirectoriesAnswer507WhileTheDaemonServes) {
  ASSERT_EQ(post(), 201);
  const std::string before = *ids.begin();
  struct Case {
    const char* what;
    std::string dir;    // bind-mounted read-only; empty: the whole filesystem
    bool record_stays;  // the record was written before the queue refused
  } cases[] = {
      {"read-only filesystem", "", false},
      {"read-only store directory", env.store_dir(), false},
      {"read-only queue directory", env.queue_dir(), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto records_before = list_dir(env.store_dir()).size();
    if (k.dir.empty()) {
      ASSERT_TRUE(small->set_read_only(true)) << std::strerror(errno);
    } else {
      ASSERT_EQ(::mount(k.dir.c_str(), k.dir.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      ASSERT_EQ(::mount(nullptr, k.dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
          << std::strerror(errno);
    }
    // Root is not stopped by file modes, but a read-only mount stops everyone.
    EXPECT_NE(::access((k.dir.empty() ? env.store_dir() : k.dir).c_str(), W_OK), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post(), 507);
    EXPECT_EQ(client->request("GET", std::string(BASE) + "/jobs/" + before).status, 200);
    if (k.dir.empty())
      ASSERT_TRUE(small->set_read_only(false)) << std::strerror(errno);
    else
      ASSERT_EQ(::umount2(k.dir.c_str(), 0), 0) << std::strerror(errno);
    // Records left by a refused queue write have no entry; they stay, as
    // intake never undoes its record.
    const auto records_after = list_dir(env.store_dir()).size();
    EXPECT_EQ(records_after - records_before, k.record_stays ? 3u : 0u);
    EXPECT_EQ(post(), 201);
  }
  DiskState disk = inspect(env.queue_dir(), env.store_dir());
  EXPECT_TRUE(disk.broken.empty()) << join(disk.broken);
  EXPECT_TRUE(check_acknowledged(disk, ids, env.store_dir()).empty());
  EXPECT_EQ(disk.entries_by_job.size(), ids.size());
}

}  // namespace
}  // namespace tarvo_test
