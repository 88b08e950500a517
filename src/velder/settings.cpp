#include "velder/settings.hpp"

#include <cstdlib>

namespace velder {

namespace {

std::string setting(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::string(DEFAULT_DB_URL);
  return value;
}

}  // namespace

std::string get_db_url() { return setting("TARVO_DB_URL"); }

std::string get_test_db_url() { return setting("TARVO_TEST_DB_URL"); }

}  // namespace velder
