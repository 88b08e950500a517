/*
 * Checks that each database URL getter reads its own environment variable afresh and falls back to
 * a shared default, and that this default has a user, localhost and no password. The first test
 * writes to the process environment directly, under guards that restore it.
 */
#include "velder/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "support/test_support.hpp"

namespace {

TEST(Settings, DatabaseUrlsComeFromTheEnvironmentOrTheDefault) {
  tarvo_test::ScopedEnv db_url("TARVO_DB_URL", std::nullopt);
  tarvo_test::ScopedEnv test_db_url("TARVO_TEST_DB_URL", std::nullopt);
  struct Case {
    const char* variable;
    std::function<std::string()> read;
  } cases[] = {
      {"TARVO_DB_URL", velder::get_db_url},
      {"TARVO_TEST_DB_URL", velder::get_test_db_url},
  };
  // Both variables are cleared for each case, so a getter that read the other one would return the
  // default and fail the last check.
  for (const auto& c : cases) {
    ::unsetenv("TARVO_DB_URL");  // the guards above put both back
    ::unsetenv("TARVO_TEST_DB_URL");
    EXPECT_EQ(c.read(), velder::DEFAULT_DB_URL) << c.variable;
    ::setenv(c.variable, "", 1);
    EXPECT_EQ(c.read(), velder::DEFAULT_DB_URL) << c.variable << " empty";
    ::setenv(c.variable, "postgresql://u:p@db.example:5433/jobs", 1);
    EXPECT_EQ(c.read(), "postgresql://u:p@db.example:5433/jobs") << c.variable;
  }
  // Each setting has its own variable.
  ::setenv("TARVO_DB_URL", "postgresql://a@h:1/main", 1);
  ::setenv("TARVO_TEST_DB_URL", "postgresql://b@h:1/test", 1);
  EXPECT_EQ(velder::get_db_url(), "postgresql://a@h:1/main");
  EXPECT_EQ(velder::get_test_db_url(), "postgresql://b@h:1/test");
}

TEST(Settings, DefaultIsALocalUrlWithoutPassword) {
  const std::string url(velder::DEFAULT_DB_URL);
  ASSERT_EQ(url.rfind("postgresql://", 0), 0u);
  const std::string authority = url.substr(13, url.find('/', 13) - 13);
  const std::string userinfo = authority.substr(0, authority.find('@'));
  EXPECT_EQ(userinfo.find(':'), std::string::npos) << url;  // a user, no password
  // The colon in the prefix means the default must also spell out a port.
  EXPECT_EQ(authority.substr(authority.find('@') + 1).rfind("localhost:", 0), 0u) << url;
}

}  // namespace
