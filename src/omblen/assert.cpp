/*
 * Builds the failure message in a fixed stack buffer, sends it to stderr with one write call and
 * aborts.
 */
#include "omblen/assert.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace omblen::detail {

void invariant_failed(const char* file, int line, const char* condition) noexcept {
  // One write, without the logging or stdio that the broken state may involve.
  char text[2048];
  std::string_view f(file), c(condition);
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    // n never exceeds 2047, so the subtraction cannot wrap, and a message that is too long is cut
    // at the end.
    const std::size_t k = std::min(s.size(), sizeof text - 1 - n);
    std::memcpy(text + n, s.data(), k);
    n += k;
  };
  const std::string number = std::to_string(line);
  put(f);
  put(":");
  put(number);
  put(": invariant failed: ");
  put(c);
  put("\n");
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, n);
  std::abort();
}

}  // namespace omblen::detail
