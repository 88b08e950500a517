#include "tarvo/util/backends.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "omblen/errors.hpp"
#include "support/test_support.hpp"
#include "tarvo/executor/config.hpp"

namespace tarvo::util {
namespace {

// The files go to the account that runs the test, not to the daemon's.
std::string own_account() {
  return std::string("service_user = ") + ::getpwuid(::getuid())->pw_name +
         "\nservice_group = " + ::getgrgid(::getgid())->gr_name + "\n";
}

class BackendsTest : public ::testing::Test {
 protected:
  omblen::FileConfig config(const std::string& options) {
    tarvo_test::write_file(dir / "c.ini",
                           "[config-default]\nqueue.path = " + dir.path() + "\nstore.path = " + dir.path() +
                               "\nqueue.name = q\nqueue.visibility_timeout = 2\n" + own_account() + options);
    return omblen::FileConfig("morva.tarvo.executor", dir / "c.ini", std::nullopt);
  }
  tarvo_test::TempDir dir;
};

// The one test of this file that builds the process's configuration: the
// daemon's prefixes apply (morva.tarvo. here), and what one backend writes
// the other process's backends read.
TEST_F(BackendsTest, FromTheIniFileWithTheDaemonsKeysAndPrefixes) {
  tarvo_test::write_file(dir / "worker.ini", "[config-default]\nmorva.tarvo.queue.path = " + dir.path() +
                                                 "\nmorva.tarvo.executor.store.path = " + dir.path() +
                                                 "\nmorva.queue.name = jobs\nmorva.tarvo.executor." +
                                                 own_account());
  Backends b = backends_from_ini(dir / "worker.ini");
  ASSERT_TRUE(b.queue);
  ASSERT_TRUE(b.store);
  EXPECT_EQ(b.queue->str(), "Queue(linux_ext4)/jobs");
  EXPECT_EQ(b.store->get_type(), "linux_ext4");
  EXPECT_EQ(executor::CONFIG().get("queue.name"), "jobs");

  Backends daemon = backends(executor::CONFIG());
  daemon.queue->queue_item(omblen::Json{{"job_id", "j-1"}});
  auto item = b.queue->get_next_item();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->item, (omblen::Json{{"job_id", "j-1"}}));
}

TEST_F(BackendsTest, ATypeThatNamesNoBackendThrows) {
  struct Case {
    std::string options;
    std::string message;
  };
  for (const Case& c : {Case{"queue.type = Files\n", "No work queue: queue.type \"Files\" names no backend"},
                        Case{"queue.type = LinuxExt4Queue\nstore.type = linuxext4store\n",
                             "No job store: store.type \"linuxext4store\" names no backend"}}) {
    auto cfg = config(c.options);
    EXPECT_EQ(tarvo_test::error_of<omblen::RuntimeError>([&] { backends(cfg); }), c.message) << c.options;
  }
}

}  // namespace
}  // namespace tarvo::util
