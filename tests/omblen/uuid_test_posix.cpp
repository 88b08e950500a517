// The id makers in a forked child (POSIX only: Windows processes do not fork).
#include "omblen/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

// A forked child must not repeat what its parent goes on handing out: not
// the random bytes its thread had in store, nor the node and clock sequence.
TEST(Uuid, AForkedChildMakesIdsOfItsOwn) {
  (void)omblen::uuid4_str();  // the parent's thread has bytes in store
  const std::string parent_tail = omblen::uuid1_hex().substr(16);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    for (int i = 0; i < 50; ++i) out += omblen::uuid4_str() + "\n";
    out += omblen::uuid1_hex() + "\n";
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(2);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<std::string> child;
  for (std::size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
    child.push_back(got.substr(at, nl - at));
  ASSERT_EQ(child.size(), 51u);
  std::set<std::string> parents;
  for (int i = 0; i < 50; ++i) parents.insert(omblen::uuid4_str());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(parents.count(child[i]), 0u) << child[i];
  EXPECT_NE(child[50].substr(16), parent_tail);
}

}  // namespace
