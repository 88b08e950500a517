// The date-time decoder: parse_canonical on any text, and the reader that
// turns canonical texts inside JSON objects into date-times. A text that
// parses is written back exactly as it was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    omblen::DateTime dt = omblen::parse_canonical(text);
    if (!omblen::has_canonical_shape(text)) std::abort();
    if (omblen::canonical_text(dt) != text) std::abort();
  } catch (const omblen::ValueError&) {
  }
  try {
    omblen::Json value = omblen::loads_with_datetimes(text);
    (void)omblen::compact_json_str(value);
  } catch (const omblen::ValueError&) {
  }
  return 0;
}
