// The ".env" reader on any text: malformed lines are skipped, nothing throws.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "omblen/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)omblen::parse_dotenv(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
