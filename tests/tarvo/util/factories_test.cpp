#include "tarvo/util/factories.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "support/test_support.hpp"

namespace tarvo::util {
namespace {

using omblen::log::Level;

class FactoriesTest : public ::testing::Test {
 protected:
  omblen::FileConfig config(const std::string& options) {
    tarvo_test::write_file(dir / "c.ini", "[config-default]\nqueue.name = q\nqueue.visibility_timeout = 3\n"
                                          "queue.path = " + dir.path() + "\nstore.path = " + dir.path() + "\n" +
                                              options);
    return omblen::FileConfig("morva.tarvo.executor", dir / "c.ini", std::nullopt);
  }
  tarvo_test::TempDir dir;
};

TEST_F(FactoriesTest, BackendsByExactTypeText) {
  auto cfg = config("queue.type = LinuxExt4Queue\nstore.type = LinuxExt4Store\n");
  auto q = queue(cfg);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->str(), "Queue(linux_ext4)/q");
  auto s = store(cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get_type(), "linux_ext4");
  // Re-connects to the directories it made the first time.
  EXPECT_TRUE(queue(cfg));
  EXPECT_TRUE(store(cfg));

  auto win = config("queue.type = WindowsQueue\nstore.type = WindowsStore\n");
  EXPECT_EQ(queue(win)->get_type(), "linux_ext4");
  EXPECT_EQ(store(win)->get_type(), "windows");
}

TEST_F(FactoriesTest, UnknownTypesAreLoggedAndYieldNothing) {
  omblen::log::LogCapture capture;
  auto cfg = config("queue.type = linuxext4queue\nstore.type = Files\n");
  EXPECT_EQ(queue(cfg), nullptr);
  EXPECT_EQ(store(cfg), nullptr);
  EXPECT_TRUE(capture.contains(Level::ERROR, "Unknown queue type \"linuxext4queue\""));
  EXPECT_TRUE(capture.contains(Level::ERROR, "Unknown store type \"Files\""));
}

TEST_F(FactoriesTest, StoreUrlMustBePostgres) {
  auto cfg = config("");
  try {
    store(cfg, std::string("mysql://db/x"));
    FAIL();
  } catch (const omblen::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Only postgres URLs are currently supported.");
  }
  // An empty URL means none: the type decides.
  EXPECT_EQ(store(config("store.type = nothing\n"), std::string()), nullptr);
}

}  // namespace
}  // namespace tarvo::util
