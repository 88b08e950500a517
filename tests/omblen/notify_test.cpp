/*
 * Checks the datagrams that the notify functions send to the socket named by NOTIFY_SOCKET, and
 * their false result when that variable names nothing usable. A test that expects a message
 * creates its listener first, then points the variable at it, then sends and reads back. The
 * variable is held by a scoped object, so the listener must already exist when its address is
 * taken.
 */
#include "omblen/notify.hpp"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "support/notify_listener.hpp"
#include "support/test_support.hpp"

namespace {

using tarvo_test::NotifyListener;
using tarvo_test::ScopedEnv;

TEST(NotifyServiceManager, SendsOneDatagramToAPathOrAnAbstractName) {
  tarvo_test::TempDir dir;
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    NotifyListener manager(dir.path(), abstract);
    ScopedEnv env("NOTIFY_SOCKET", manager.address());
    ASSERT_TRUE(omblen::notify_service_manager("READY=1"));
    ASSERT_TRUE(omblen::notify_service_manager("STATUS=two\nlines"));
    // Both messages are sent before the first read, so the two reads also show that they arrive in
    // order and apart, and that the newline inside the second does not split it.
    auto first = manager.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "READY=1");
    EXPECT_EQ(first->pid, ::getpid());
    auto second = manager.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text, "STATUS=two\nlines");
  }
}

TEST(NotifyServiceManager, ReloadingCarriesTheMonotonicClock) {
  tarvo_test::TempDir dir;
  NotifyListener manager(dir.path());
  ScopedEnv env("NOTIFY_SOCKET", manager.address());
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds and nanoseconds become whole microseconds, the unit of the message: 12 s and 345678 ns
  // give 12000345.
  const unsigned long long before = ts.tv_sec * 1000000ull + ts.tv_nsec / 1000;
  ASSERT_TRUE(omblen::notify_reloading());
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const unsigned long long after = ts.tv_sec * 1000000ull + ts.tv_nsec / 1000;
  auto m = manager.next();
  ASSERT_TRUE(m);
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  // A search from position 0 can match only at the start, so this is a prefix test. It is fatal
  // because the substr below cuts by the prefix's length and throws if the text is shorter.
  ASSERT_EQ(m->text.rfind(prefix, 0), 0u) << m->text;
  const unsigned long long usec = std::stoull(m->text.substr(prefix.size()));
  EXPECT_GE(usec, before);
  EXPECT_LE(usec, after);
}

// Without a usable socket nothing is sent and nothing fails.
TEST(NotifyServiceManager, WithoutAManagerItIsANoOp) {
  tarvo_test::TempDir dir;
  // On Linux a socket address holds 108 bytes of path, so these 201 characters cannot fit.
  const std::string too_long = "/" + std::string(200, 'x');
  const std::optional<std::string> cases[] = {
      std::nullopt,                    // unset: not run by a service manager
      std::string(),                   // empty counts as unset
      dir / "nobody-listens",          // no socket there
      std::string("relative/notify"),  // neither a path nor an abstract name
      std::string("vsock:2:1234"),
      too_long,
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ScopedEnv env("NOTIFY_SOCKET", value);
    EXPECT_FALSE(omblen::notify_service_manager("READY=1"));
    EXPECT_FALSE(omblen::notify_reloading());
  }
}

}  // namespace
