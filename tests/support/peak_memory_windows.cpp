#include "support/peak_memory.hpp"

namespace tarvo_test {

// Windows has no fork: no child starts from the test's memory.
std::int64_t peak_rss_growth_kib(const std::function<void()>&) { return -1; }

}  // namespace tarvo_test
