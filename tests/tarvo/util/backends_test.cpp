#include "tarvo/util/backends.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

// backends_from_ini builds the process's configuration, so the checks run in
// a fresh child process; a failed check exits with a message that the parent
// shows. The daemon's prefixes apply (morva.tarvo. here), and what one set of
// backends writes the other one reads.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::exit(1);
  }
}

TEST_F(BackendsTest, FromTheIniFileWithTheDaemonsKeysAndPrefixes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tarvo_test::write_file(dir / "worker.ini", "[config-default]\nmorva.tarvo.queue.path = " + dir.path() +
                                                 "\nmorva.tarvo.executor.store.path = " + dir.path() +
                                                 "\nmorva.queue.name = jobs\nmorva.tarvo.executor." +
                                                 own_account());
  EXPECT_EXIT(
      {
        Backends b = backends_from_ini(dir / "worker.ini");
        check(b.queue && b.store, "both backends are built");
        check(b.queue->str() == "Queue(linux_ext4)/jobs", "the queue is the files queue named jobs");
        check(b.store->get_type() == "linux_ext4", "the store is the files store");
        check(executor::CONFIG().get("queue.name") == "jobs", "the process's configuration is the file's");
        Backends daemon = backends(executor::CONFIG());
        daemon.queue->queue_item(omblen::Json{{"job_id", "j-1"}});
        auto item = b.queue->get_next_item();
        check(item && item->item == omblen::Json{{"job_id", "j-1"}}, "the entry is taken");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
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
