/*
 * Checks that a descriptor's owner closes it exactly when ownership ends, by asking the kernel
 * about the raw number afterwards. The kernel reuses freed numbers, so nothing may be opened
 * between a close and its check.
 */
#include "omblen/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace omblen {
namespace {

// Only EBADF means closed; another fcntl failure still counts as open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int open_null() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesWhatItOwnsWhenItGoes) {
  int fd;
  {
    UniqueFd owner(open_null());
    fd = owner.get();
    EXPECT_TRUE(owner.valid());
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));
}

TEST(UniqueFd, MovingHandsOverOwnershipAndClosesWhatTheTargetHeld) {
  UniqueFd a(open_null());
  UniqueFd b(open_null());
  const int fa = a.get(), fb = b.get();
  b = std::move(a);
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), fa);
  EXPECT_TRUE(is_open(fa));
  EXPECT_FALSE(is_open(fb)) << "the descriptor b held is closed";

  UniqueFd c(std::move(b));
  EXPECT_EQ(c.get(), fa);
  EXPECT_FALSE(b);
  c = std::move(c);
  EXPECT_TRUE(is_open(fa)) << "moving onto itself keeps the descriptor";
}

TEST(UniqueFd, ReleaseGivesUpResetAndCloseClose) {
  UniqueFd owner(open_null());
  const int kept = owner.release();
  EXPECT_FALSE(owner.valid());
  EXPECT_TRUE(is_open(kept));
  ::close(kept);

  owner.reset(open_null());
  const int first = owner.get();
  // The new descriptor is opened before reset() closes the old one, so it cannot take the old
  // number and make the next check fail.
  owner.reset(open_null());
  EXPECT_FALSE(is_open(first));
  const int second = owner.get();
  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(is_open(second));
  EXPECT_EQ(owner.close(), 0) << "nothing left to close";

  // A number that is no open descriptor (past any descriptor limit): close()
  // reports the failure.
  UniqueFd bogus(1 << 30);
  // close() returns the errno value itself, and ownership is given up even when closing fails.
  EXPECT_EQ(bogus.close(), EBADF);
  EXPECT_FALSE(bogus.valid());
}

}  // namespace
}  // namespace omblen
