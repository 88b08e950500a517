/*
 * Exercises the file helpers against a real file system: atomic writes, the Windows form of them,
 * touch, removal, reading and modification times. Most tests work in a temporary directory and
 * compare its listing afterwards, which is how a forgotten temporary file shows up. Failures are
 * provoked in two ways: by real limits set in a forked child, which reports through its exit code,
 * and by a file system object that fails a chosen call. The durable setting is shared by the whole
 * process, so tests that change it must put it back.
 */
#include "omblen/files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <vector>

#include "omblen/access_control.hpp"
#include "omblen/errors.hpp"
#include "support/faulty_file_system.hpp"
#include "support/test_support.hpp"

namespace {

using tarvo_test::list_dir;
using tarvo_test::TempDir;

// A failed stat marks the test as failed but does not stop it; the caller then gets a zeroed
// struct.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The message of the exception nested inside `e`, or "" when none.
std::string nested_message(const std::exception& e) {
  try {
    // Does nothing when no exception is nested, and control then falls through to the empty
    // string. A nested exception of another type than IOError leaves this function.
    std::rethrow_if_nested(e);
  } catch (const omblen::IOError& inner) {
    return inner.what();
  }
  return {};
}

// Runs each of its tests with durable writes off and on, since both must give the same visible
// result.
class DurableWrites : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { omblen::set_durable_writes(GetParam()); }
  // Back to the default, which AtomicWrite.DurableByDefault and the tests counting syncs depend
  // on.
  void TearDown() override { omblen::set_durable_writes(true); }
  TempDir dir;
};

TEST_P(DurableWrites, WritesWholeContentPrivatelyWithoutLeftovers) {
  const std::string target = dir / "target";
  // The length is given because the data holds a zero byte: 11 bytes up to the line end, the zero,
  // 6 for "binary" and the last byte make 19. Without it the string would end after 11.
  const std::string data("first line\n\0binary\xff", 19);
  omblen::atomically_write_file(target, data);
  EXPECT_EQ(tarvo_test::read_file(target), data);
  // The mask also covers the set-id and sticky bits, so none of those may be set either.
  EXPECT_EQ(stat_of(target).st_mode & 07777, 0600u);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"target"});
}

TEST_P(DurableWrites, ReplacesAnExistingFileByRename) {
  const std::string target = dir / "target";
  // Longer than the new content, so a rewrite in place that forgot to truncate would leave a
  // visible tail.
  tarvo_test::write_file(target, "an older and longer content");
  // The old file keeps its inode until the rename replaces it, so the temporary file beside it
  // must have a different one.
  ino_t old_inode = stat_of(target).st_ino;
  omblen::atomically_write_file(target, "new");
  EXPECT_EQ(tarvo_test::read_file(target), "new");
  EXPECT_NE(stat_of(target).st_ino, old_inode);  // a new file, not rewritten in place
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"target"});
}

INSTANTIATE_TEST_SUITE_P(Files, DurableWrites, ::testing::Bool());

TEST(AtomicWrite, DurableByDefault) { EXPECT_TRUE(omblen::durable_writes()); }

TEST(AtomicWrite, MissingDirectoryFailsWriting) {
  TempDir dir;
  const std::string target = dir / "missing/target";
  try {
    omblen::atomically_write_file(target, "data");
    FAIL() << "no exception";
  } catch (const omblen::IOError& e) {
    // Only the start of the message is compared, as the rest of the temporary name after "tmp" is
    // not fixed.
    const std::string prefix = "Failed to write data to path " + target +
                               " ([Errno 2] No such file or directory: '" + dir.path() + "/missing/tmp";
    EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

TEST(AtomicWrite, FailedRenameRemovesItsTemporaryFile) {
  TempDir dir;
  const std::string target = dir / "target";
  // A plain file cannot be renamed over a directory, so the write gets as far as its last step
  // before it fails.
  std::filesystem::create_directory(target);
  tarvo_test::write_file(target + "/inside", "x");
  try {
    omblen::atomically_write_file(target, "payload");
    FAIL() << "no exception";
  } catch (const omblen::IOError& e) {
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"target"});
    const std::string what = e.what();
    const std::string prefix =
        "Failed to write data to path " + target + " ([Errno 21] Is a directory: '" + dir.path() + "/tmp";
    // A rename error names both paths. The temporary name in the middle varies, so the message is
    // checked from both ends.
    const std::string suffix = "' -> '" + target + "')";
    EXPECT_EQ(what.substr(0, prefix.size()), prefix) << what;
    // Stops the test here if the message is too short, since the subtraction below would wrap
    // around.
    ASSERT_GE(what.size(), suffix.size());
    EXPECT_EQ(what.substr(what.size() - suffix.size()), suffix) << what;
  }
}

// Runs `body` in a forked child (so that limits and mounts stay there) and
// returns its exit code, -1 when it did not exit.
int in_child(const std::function<int()>& body) {
  // Test failures recorded in the child stay in the child's memory, so a body must tell its result
  // through the returned code.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Stays at 98 when the body throws, which matches none of the ChildResult values. The child
    // leaves through _exit so that it does not run the parent's exit handlers or flush its copied
    // buffers.
    int code = 98;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal has no exit code and counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The values travel as exit codes, so they must fit in 0 to 255 and stay clear of the 98 that
// in_child uses.
enum ChildResult { CLEAN, NOT_REFUSED, OTHER_ERROR, LEFT_BEHIND, TARGET_CHANGED, NO_SETUP = 77 };

// Writes that the disk refuses part-way, a new record and a replaced one,
// through both forms of the atomic write: each fails with the system's error,
// and the directory holds what it held before, with no temporary file.
int refused_writes_leave_nothing(const std::string& dir, int expected_errno) {
  // 256 KiB is more than either caller allows: 64 KiB per file in one, a 128 KiB disk in the
  // other. The "old" file below fits in both.
  const std::string payload(256 * 1024, 'p');
  const std::string existing = dir + "/raw-existing";
  tarvo_test::write_file(existing, "old");
  // The lambdas hold references to the locals here, so they must run before this function returns.
  const std::vector<std::function<void()>> writes{
      [&] { omblen::atomically_write_file(dir + "/raw-new", payload); },
      [&] { omblen::atomically_write_file(existing, payload); },
      [&] { omblen::StagedWrite(dir + "/queued-new-ext", payload).publish(); },
      // The Windows form removes an existing target first, so only a new one here.
      [&] {
        // With no account named, the access control object is passed but has nothing to grant.
        omblen::win_atomically_write_file(dir + "/raw-win", payload, std::nullopt,
                                          omblen::default_access_control());
      },
  };
  // The directory is checked after each write rather than at the end, so one write's leftovers
  // cannot be hidden or blamed on the next.
  for (const auto& write : writes) {
    try {
      write();
      return NOT_REFUSED;
    } catch (const omblen::IOError& e) {
      // Any exception that is not an IOError passes through and ends the child with 98.
      if (e.error_number() != expected_errno) return OTHER_ERROR;
    }
    if (list_dir(dir) != std::vector<std::string>{"raw-existing"}) return LEFT_BEHIND;
    if (tarvo_test::read_file(existing) != "old") return TARGET_CHANGED;
  }
  return CLEAN;
}

TEST(AtomicWrite, AWriteCutShortByAFileSizeLimitRemovesItsTemporaryFile) {
  TempDir dir;
  const int result = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored first, because its default action would kill the child; with it ignored,
    // the write that starts at the limit returns EFBIG instead.
    const rlimit limit{64 * 1024, 64 * 1024};  // the payload's first 64 KiB are written
    // The cast gives both return statements the type int, which a lambda without a stated return
    // type needs.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return int(NO_SETUP);
    return refused_writes_leave_nothing(dir.path(), EFBIG);
  });
  EXPECT_EQ(result, CLEAN);
}

TEST(AtomicWrite, AWriteOnAFullDiskRemovesItsTemporaryFile) {
  TempDir dir;
  const std::string small = dir / "small";
  // Made by the parent, so the mount point exists before the child gets its own view of the
  // mounts.
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  const int result = in_child([&] {
    // The order matters: first a mount namespace of its own, then private propagation from the
    // root down, and only then the tmpfs. Without the second step the small disk could show up
    // outside the child.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=128k") != 0)
      return int(NO_SETUP);
    return refused_writes_leave_nothing(small, ENOSPC);
  });
  // Only a setup that was refused skips the test; any other code is a real result.
  if (result == NO_SETUP) GTEST_SKIP() << "no private tmpfs here (needs root)";
  EXPECT_EQ(result, CLEAN);
}

TEST(AtomicWrite, UnknownOwnerOrGroupIsLookupError) {
  TempDir dir;
  const std::string target = dir / "target";
  try {
    omblen::atomically_write_file(target, "x", std::string("no-such-user-here"));
    FAIL() << "no exception";
  } catch (const omblen::LookupError& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-user-here"), std::string::npos) << e.what();
  }
  EXPECT_THROW(omblen::atomically_write_file(target, "x", std::nullopt, std::string("no-such-group-here")),
               omblen::LookupError);
  // Empty names mean "unchanged", not an account called "".
  EXPECT_NO_THROW(omblen::atomically_write_file(target, "y", std::string(), std::string()));
  // Also shows that the write with empty names went through, not merely that it did not throw.
  EXPECT_EQ(tarvo_test::read_file(target), "y");
}

TEST(AtomicWrite, ChangesOwnerAndGroupByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  passwd* pw = ::getpwnam("nobody");
  group* gr = ::getgrnam("nogroup");
  if (!pw || !gr) GTEST_SKIP() << "no nobody/nogroup accounts";
  // Copied out at once, because getpwnam and getgrnam return static storage that a later lookup,
  // such as one by name inside the write, may overwrite.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = gr->gr_gid;
  TempDir dir;
  const std::string target = dir / "target";
  omblen::atomically_write_file(target, "x", std::string("nobody"));
  EXPECT_EQ(stat_of(target).st_uid, uid);
  EXPECT_EQ(stat_of(target).st_gid, ::getegid());
  omblen::atomically_write_file(target, "x", std::nullopt, std::string("nogroup"));
  // The owner is the process again although the last write gave the file to nobody: each write
  // makes a new file and inherits nothing from the one it replaces.
  EXPECT_EQ(stat_of(target).st_uid, ::geteuid());
  EXPECT_EQ(stat_of(target).st_gid, gid);
}

TEST(AtomicWrite, RefusedOwnerChangeIsIOError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may give files away";
  TempDir dir;
  const std::string target = dir / "target";
  // The account root exists, so the name lookup succeeds and it is the change of owner that the
  // system refuses.
  EXPECT_THROW(omblen::atomically_write_file(target, "x", std::string("root")), omblen::IOError);
  EXPECT_EQ(tarvo_test::read_file(target), "x");  // the ownership change comes after the rename
}

// Records calls; optionally fails like an unknown account.
class RecordingAccessControl : public omblen::AccessControl {
 public:
  bool fail = false;
  std::vector<std::pair<std::string, std::string>> calls;
  void add_all_access(const std::string& path, const std::string& account) override {
    // Recorded before the throw, so a refused call is listed too.
    calls.emplace_back(path, account);
    if (fail) throw omblen::LookupError("no account " + account);
  }
};

TEST(WinAtomicWrite, ReplacesTargetAndGrantsAccess) {
  TempDir dir;
  const std::string target = dir / "target";
  tarvo_test::write_file(target, "old");
  RecordingAccessControl acl;
  omblen::win_atomically_write_file(target, "new", std::nullopt, acl);
  EXPECT_EQ(tarvo_test::read_file(target), "new");
  EXPECT_TRUE(acl.calls.empty());

  omblen::win_atomically_write_file(target, "newer", std::string("svc"), acl);
  EXPECT_EQ(tarvo_test::read_file(target), "newer");
  ASSERT_EQ(acl.calls.size(), 1u);
  // The grant names the final path, not a temporary one.
  EXPECT_EQ(acl.calls[0], std::make_pair(target, std::string("svc")));

  acl.fail = true;
  EXPECT_THROW(omblen::win_atomically_write_file(target, "last", std::string("svc"), acl),
               omblen::LookupError);
  // The grant comes after the new content is in place, so its failure is reported but does not
  // bring "newer" back.
  EXPECT_EQ(tarvo_test::read_file(target), "last");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"target"});
}

TEST(WinAtomicWrite, UnremovableTargetFails) {
  TempDir dir;
  const std::string target = dir / "target";
  std::filesystem::create_directory(target);
  RecordingAccessControl acl;
  try {
    omblen::win_atomically_write_file(target, "x", std::string("svc"), acl);
    FAIL() << "no exception";
  } catch (const omblen::IOError& e) {
    // The failed step is the removal of the old target, so the message speaks of removing, with
    // the system error nested inside. The grant is not reached.
    EXPECT_EQ(std::string(e.what()), "Failed to remove " + target);
    EXPECT_EQ(nested_message(e), omblen::os_error_text(EISDIR, target));
  }
  EXPECT_TRUE(acl.calls.empty());
}

TEST(Touch, CreatesOrKeepsContentAndSetsTimes) {
  TempDir dir;
  const std::string fresh = dir / "fresh";
  // The pair is access time first, then modification time, both in whole seconds.
  omblen::touch(fresh, std::make_pair<std::int64_t, std::int64_t>(1000000000, 1700000123));
  // Stat before reading: a read may move the access time.
  struct stat st = stat_of(fresh);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000123);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  EXPECT_EQ(omblen::mtime_micros(fresh), 1700000123000000);

  const std::string existing = dir / "existing";
  tarvo_test::write_file(existing, "content");
  // Puts the time far in the past, so that the plain touch below has a change to show.
  omblen::touch(existing, std::make_pair<std::int64_t, std::int64_t>(1, 2));
  EXPECT_EQ(stat_of(existing).st_mtim.tv_sec, 2);
  // One second of slack, as file times come from a coarser kernel clock that can lag slightly
  // behind this one.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  omblen::touch(existing);
  EXPECT_EQ(tarvo_test::read_file(existing), "content");
  EXPECT_GE(stat_of(existing).st_mtim.tv_sec, std::chrono::system_clock::to_time_t(before));
}

TEST(Touch, MissingDirectoryIsOsError) {
  TempDir dir;
  const std::string path = dir / "missing/file";
  try {
    omblen::touch(path);
    FAIL() << "no exception";
  } catch (const omblen::IOError& e) {
    // The system error comes unwrapped here, unlike the removals, which nest it under a message of
    // their own.
    EXPECT_EQ(std::string(e.what()), omblen::os_error_text(ENOENT, path));
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

TEST(Remove, RemovesFilesAndTrees) {
  TempDir dir;
  tarvo_test::write_file(dir / "file", "x");
  omblen::rm_file(dir / "file");
  std::filesystem::create_directories(dir / "tree/a/b");
  tarvo_test::write_file(dir / "tree/a/b/c", "x");
  tarvo_test::write_file(dir / "tree/d", "x");
  omblen::rm_path(dir / "tree");
  EXPECT_TRUE(list_dir(dir.path()).empty());
}

TEST(Remove, FailuresNameThePathAndNestTheSystemError) {
  TempDir dir;
  std::filesystem::create_directory(dir / "dir");
  tarvo_test::write_file(dir / "file", "x");
  struct Case {
    std::function<void(const std::string&)> remove;
    std::string path;
    int err;
  };
  const auto rm_file = [](const std::string& f) { omblen::rm_file(f); };
  // Each function refuses the other's kind: rm_file fails on a directory and rm_path on a plain
  // file.
  const Case cases[] = {
      {rm_file, dir / "missing", ENOENT},
      {rm_file, dir / "dir", EISDIR},
      {omblen::rm_path, dir / "missing", ENOENT},
      {omblen::rm_path, dir / "file", ENOTDIR},
  };
  for (const auto& c : cases) {
    try {
      c.remove(c.path);
      ADD_FAILURE() << "removed " << c.path;
    } catch (const omblen::IOError& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to remove " + c.path);
      EXPECT_EQ(nested_message(e), omblen::os_error_text(c.err, c.path));
    }
  }
  // Neither refusal removed anything.
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"dir", "file"}));
}

TEST(ReadFile, ReturnsBytesOrOsError) {
  TempDir dir;
  const std::string data("a\0b\xff\n", 5);
  tarvo_test::write_file(dir / "f", data);
  EXPECT_EQ(omblen::read_file(dir / "f"), data);
  try {
    omblen::read_file(dir / "missing");
    FAIL() << "no exception";
  } catch (const omblen::IOError& e) {
    EXPECT_EQ(std::string(e.what()), omblen::os_error_text(ENOENT, dir / "missing"));
  }
}

TEST(MtimeMicros, KeepsMicrosecondsOfTheFileTime) {
  TempDir dir;
  const std::string path = dir / "f";
  tarvo_test::write_file(path, "");
  // The first entry is the access time, left alone by UTIME_OMIT; the second sets 123456789 ns
  // past the second.
  timespec ts[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  // The last 789 ns are cut off, not rounded: rounding would end in 457.
  EXPECT_EQ(omblen::mtime_micros(path), 1700000000123456);
  EXPECT_THROW(omblen::mtime_micros(dir / "missing"), omblen::IOError);
}

// The faults of a full or failing disk at each step of the atomic write,
// through a file system that fails the chosen call, so they run without root:
// each write fails with the system's error and leaves the directory as it was.
TEST(AtomicWriteFaults, AFailedStepLeavesTheTargetAndNoTemporaryFile) {
  using Call = tarvo_test::FaultyFileSystem::Call;
  struct Case {
    const char* name;
    // Arms a fresh file system for each run, so call counts start anew for each form.
    std::function<void(tarvo_test::FaultyFileSystem&)> arm;
    int err;
    const char* message_part;
  };
  const Case cases[] = {
      // Part of the record is on the disk when it fills up.
      {"ENOSPC in the middle of a record",
       [](auto& fs) {
         // The first write takes only 100 of the 4096 bytes and the second one fails, so a partly
         // filled temporary file has to be cleaned up.
         fs.short_write(1, 100);
         fs.fail(Call::write, ENOSPC, 2);
       },
       ENOSPC, "No space left on device"},
      {"ENOSPC on the first write", [](auto& fs) { fs.fail(Call::write, ENOSPC); }, ENOSPC,
       "No space left on device"},
      {"EIO on the data sync", [](auto& fs) { fs.fail(Call::sync, EIO); }, EIO, "Input/output error"},
      {"EACCES on the rename", [](auto& fs) { fs.fail(Call::rename, EACCES); }, EACCES, "Permission denied"},
      {"EIO on the close", [](auto& fs) { fs.fail(Call::close, EIO); }, EIO, "Input/output error"},
  };
  const std::string payload(4096, 'p');
  for (const Case& c : cases) {
    // Form 0 writes a new record, form 1 replaces the existing one, and form 2 goes through
    // StagedWrite by hand.
    for (int form = 0; form < 3; ++form) {
      SCOPED_TRACE(std::string(c.name) + ", form " + std::to_string(form));
      TempDir dir;
      const std::string existing = dir / "raw-existing";
      // Written without the faulty file system, so this setup does not use up an armed failure.
      tarvo_test::write_file(existing, "old");
      tarvo_test::FaultyFileSystem fs;
      c.arm(fs);
      const std::string target = form == 1 ? existing : dir / "raw-new";
      try {
        if (form == 2) {
          // Which of the three steps throws depends on the fault, so the constructor is inside the
          // try as well.
          omblen::StagedWrite w(target, payload, std::nullopt, std::nullopt, fs);
          w.publish();
          w.finish();
        } else {
          omblen::atomically_write_file(target, payload, std::nullopt, std::nullopt, fs);
        }
        ADD_FAILURE() << "not refused";
      } catch (const omblen::IOError& e) {
        EXPECT_EQ(e.error_number(), c.err);
        const std::string what = e.what();
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(what.rfind("Failed to write data to path " + target + " (", 0), 0u) << what;
        EXPECT_NE(what.find(c.message_part), std::string::npos) << what;
      }
      EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"raw-existing"});
      EXPECT_EQ(tarvo_test::read_file(existing), "old");
    }
  }
}

// Writes that come back short are carried on until every byte is written.
TEST(AtomicWriteFaults, ShortWritesAreCompleted) {
  TempDir dir;
  tarvo_test::FaultyFileSystem fs;
  fs.short_write(1, 1);
  fs.short_write(2, 7);
  const std::string payload = "0123456789abcdefghij";
  omblen::atomically_write_file(dir / "raw-x", payload, std::nullopt, std::nullopt, fs);
  EXPECT_EQ(tarvo_test::read_file(dir / "raw-x"), payload);
  // The 20 bytes go out as 1, 7 and the remaining 12.
  EXPECT_EQ(fs.calls(tarvo_test::FaultyFileSystem::Call::write), 3);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"raw-x"});
}

// A failed directory sync comes after the rename: the new content is in
// place and the failure is still reported, as the rename is not yet durable.
TEST(AtomicWriteFaults, AFailedDirectorySyncIsReportedAfterTheRename) {
  TempDir dir;
  tarvo_test::FaultyFileSystem fs;
  // The first sync is the data's and the second the directory's, so the fault strikes after the
  // rename. This needs durable writes to be on.
  fs.fail(tarvo_test::FaultyFileSystem::Call::sync, EIO, 2);
  EXPECT_THROW(omblen::atomically_write_file(dir / "raw-x", "new", std::nullopt, std::nullopt, fs),
               omblen::IOError);
  EXPECT_EQ(tarvo_test::read_file(dir / "raw-x"), "new");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"raw-x"});
}

}  // namespace
