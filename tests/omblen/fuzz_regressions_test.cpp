// Inputs the fuzz targets found (fuzz/regressions/<target>/), replayed through
// the public readers: each either reads or fails with the reader's documented
// error, never another kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/log/config.hpp"
#include "support/test_support.hpp"

namespace {

std::vector<std::string> regressions(const std::string& target) {
  std::vector<std::string> out;
  const std::string dir = std::string(TARVO_TEST_SOURCE_DIR) + "/fuzz/regressions/" + target;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

// Runs `read`; fails the test for any exception but ValueError.
template <class F>
void expect_reads_or_value_error(const std::string& what, F read) {
  try {
    read();
  } catch (const omblen::ValueError&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": " << typeid(e).name() << ": " << e.what();
  }
}

TEST(JsonReading, NumbersBeyondADoubleAreMalformedJson) {
  for (const char* text : {"1e999", "-1e400", "[1,88E888]", "{\"a\":{\"b\":1e3232}}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(omblen::loads(text), omblen::ValueError);
    EXPECT_THROW(omblen::loads_with_datetimes(text), omblen::ValueError);
  }
  // The largest finite ones still read.
  EXPECT_EQ(omblen::loads("1.7976931348623157e308").get<double>(), 1.7976931348623157e308);
}

TEST(FuzzRegressions, KeptInputsReadOrFailWithValueError) {
  for (const char* target : {"json_body", "datetime"})
    for (const auto& path : regressions(target)) {
      const std::string text = tarvo_test::read_file(path);
      expect_reads_or_value_error(path, [&] { omblen::loads(text); });
      expect_reads_or_value_error(path, [&] { omblen::loads_with_datetimes(text); });
    }
  for (const auto& path : regressions("logging_yaml")) {
    const std::string text = tarvo_test::read_file(path);
    expect_reads_or_value_error(path, [&] { omblen::log::load_yaml(text); });
  }
}

}  // namespace
