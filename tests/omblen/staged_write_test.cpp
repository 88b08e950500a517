// The atomic write in steps: what becomes visible when, and that the ownership
// change cannot be broken by another process moving the file after the rename
// (a queue consumer takes an entry by renaming it).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/files.hpp"
#include "support/faulty_file_system.hpp"
#include "support/test_support.hpp"

namespace {

using tarvo_test::list_dir;
using tarvo_test::TempDir;

std::string own_user() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : std::string();
}

std::string own_group() {
  group* gr = ::getgrgid(::getegid());
  return gr ? gr->gr_name : std::string();
}

TEST(StagedWrite, NothingIsVisibleUnderTheNameBeforePublish) {
  TempDir dir;
  const std::string target = dir / "queued-abc-ext";
  omblen::StagedWrite write(target, "{\"job_id\":\"x\"}");
  // Only the temporary file exists, in the target's directory.
  const std::vector<std::string> names = list_dir(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("tmp", 0), 0u) << names[0];
  EXPECT_EQ(write.temporary_path(), dir / names[0]);
  write.publish();
  write.finish();
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"queued-abc-ext"});
  EXPECT_EQ(tarvo_test::read_file(target), "{\"job_id\":\"x\"}");
}

TEST(StagedWrite, PublishWithTouchGivesTheFileThePublishTime) {
  TempDir dir;
  const std::string target = dir / "queued-abc-ext";
  omblen::StagedWrite write(target, "{}");
  // As if the bytes had been written long before the rename.
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, write.temporary_path().c_str(), old, 0), 0);
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  write.publish(true);
  write.finish();
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_GT(static_cast<std::time_t>(st.st_mtim.tv_sec), std::chrono::system_clock::to_time_t(before));
}

TEST(StagedWrite, OwnershipChangeFollowsTheFileWhenAnotherProcessMovesIt) {
  const std::string user = own_user();
  const std::string grp = own_group();
  if (user.empty() || grp.empty()) GTEST_SKIP() << "no account names for this process";
  TempDir dir;
  const std::string target = dir / "queued-abc-ext";
  const std::string taken = dir / "processing-abc-ext";
  omblen::StagedWrite write(target, "{\"job_id\":\"x\"}", user, grp);
  write.publish();
  // A consumer takes the entry between the rename and the ownership change.
  ASSERT_EQ(::rename(target.c_str(), taken.c_str()), 0);
  EXPECT_NO_THROW(write.finish());
  struct stat st {};
  ASSERT_EQ(::stat(taken.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"processing-abc-ext"});
}

TEST(StagedWrite, UnknownAccountFailsAfterTheRenameWithTheContentInPlace) {
  TempDir dir;
  const std::string target = dir / "raw-x";
  tarvo_test::write_file(target, "old");
  omblen::StagedWrite write(target, "new", std::string("no-such-user-here"));
  write.publish();
  EXPECT_THROW(write.finish(), omblen::LookupError);
  EXPECT_EQ(tarvo_test::read_file(target), "new");
}

TEST(StagedWrite, AnUnpublishedWriteLeavesTheTargetAndRemovesItsTemporaryFile) {
  TempDir dir;
  const std::string target = dir / "raw-x";
  tarvo_test::write_file(target, "old");
  {
    omblen::StagedWrite write(target, "new");
    EXPECT_EQ(list_dir(dir.path()).size(), 2u);
  }
  EXPECT_EQ(tarvo_test::read_file(target), "old");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"raw-x"});
}

TEST(StagedWrite, AFailedPublishRemovesItsTemporaryFile) {
  TempDir dir;
  const std::string target = dir / "queued-abc-ext";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  tarvo_test::write_file(target + "/inside", "x");  // a rename cannot replace it
  {
    omblen::StagedWrite write(target, "new");
    EXPECT_THROW(write.publish(true), omblen::IOError);
  }
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"queued-abc-ext"});
}

TEST(StagedWrite, AMovedWriteKeepsItsTemporaryFileUntilPublished) {
  TempDir dir;
  const std::string target = dir / "raw-x";
  std::optional<omblen::StagedWrite> moved;
  {
    omblen::StagedWrite write(target, "new");
    moved.emplace(std::move(write));
  }
  moved->publish();
  moved->finish();
  moved.reset();
  EXPECT_EQ(tarvo_test::read_file(target), "new");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"raw-x"});
}

// publish() runs under a queue's lock, where resolving a path in a directory of
// many entries waits on that directory's lock: it touches the file through the
// descriptor kept from the write and resolves the file's path only for the
// rename; the ownership change uses the same descriptor.
TEST(StagedWrite, PublishAndFinishResolveTheFilesPathOnlyForTheRename) {
  const std::string user = own_user();
  const std::string grp = own_group();
  if (user.empty() || grp.empty()) GTEST_SKIP() << "no account names for this process";
  using Call = tarvo_test::FaultyFileSystem::Call;
  TempDir dir;
  const std::string target = dir / "queued-abc-ext";
  tarvo_test::FaultyFileSystem fs;
  omblen::StagedWrite write(target, "{}", user, grp, fs);
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, write.temporary_path().c_str(), old, 0), 0);
  // From here on every look-up of the temporary file's path fails.
  for (Call call : {Call::open, Call::set_times, Call::stat})
    fs.fail(call, EACCES, 1, true, write.temporary_path());
  const int opens = fs.calls(Call::open);
  ASSERT_NO_THROW(write.publish(true));
  EXPECT_EQ(fs.calls(Call::open), opens);
  ASSERT_NO_THROW(write.finish());
  EXPECT_EQ(fs.calls(Call::change_owner), 1);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(tarvo_test::read_file(target), "{}");
}

// Without a second descriptor (the process is out of them) a write that must
// change the owner fails where reopening the file did, with the same text, and
// leaves nothing behind.
TEST(StagedWrite, NoSecondDescriptorFailsThePublishAndRemovesTheTemporaryFile) {
  const std::string user = own_user();
  const std::string grp = own_group();
  if (user.empty() || grp.empty()) GTEST_SKIP() << "no account names for this process";
  using Call = tarvo_test::FaultyFileSystem::Call;
  TempDir dir;
  const std::string target = dir / "raw-x";
  tarvo_test::FaultyFileSystem fs;
  fs.fail(Call::duplicate, EMFILE);
  {
    omblen::StagedWrite write(target, "new", user, grp, fs);
    try {
      write.publish();
      ADD_FAILURE() << "publish() succeeded";
    } catch (const omblen::IOError& e) {
      EXPECT_EQ(e.error_number(), EMFILE);
      EXPECT_NE(std::string(e.what()).find("Failed to write data to path " + target), std::string::npos)
          << e.what();
    }
  }
  EXPECT_TRUE(list_dir(dir.path()).empty());
}

}  // namespace
