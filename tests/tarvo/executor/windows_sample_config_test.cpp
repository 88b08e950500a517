// The Windows package's sample config.ini shows the Windows defaults: each
// commented-out option, once uncommented, reads as the value the daemon has
// on Windows without it.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "tarvo/executor/config.hpp"

namespace {

TEST(WindowsSampleConfig, EveryOptionShownIsTheWindowsDefault) {
  const std::string sample =
      tarvo_test::read_file(std::string(TARVO_TEST_SOURCE_DIR) + "/packaging/windows/config.ini");
  const std::regex option(R"(^;(morva\.tarvo\.executor\.([a-z_.]+) = .*)$)");
  std::istringstream lines(sample);
  std::string uncommented, line;
  std::vector<std::string> keys;
  for (std::smatch m; std::getline(lines, line);) {
    if (std::regex_match(line, m, option)) {
      keys.push_back(m[2]);
      line = m[1];
    }
    uncommented += line + "\n";
  }
  ASSERT_FALSE(keys.empty());
  tarvo_test::TempDir dir;
  tarvo_test::write_file(dir / "config.ini", uncommented);
  const omblen::FileConfig config(tarvo::executor::CONFIG_PREFIX, dir / "config.ini", std::nullopt);
  const auto defaults = tarvo::executor::config_defaults(
      omblen::Platform::Windows, [](const std::string&) { return std::nullopt; }, "C:\\tarvo");
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(defaults.count(key)) << "not a key with a default";
    EXPECT_EQ(config.get(key), omblen::config_value_text(defaults.at(key)));
  }
}

}  // namespace
