// The quick check that lets a stored record be answered without parsing: any
// text it accepts must read, and the compact writer must give it back byte for
// byte. A text that reads is checked again in its written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"

namespace {

void check(std::string_view text) {
  if (!omblen::is_compact_form(text)) return;
  try {
    if (omblen::compact_json_str(omblen::loads_with_datetimes(text)) != text) std::abort();
  } catch (const omblen::Error&) {
    std::abort();  // accepted, yet the reader or the writer refuses it
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  try {
    check(omblen::compact_json_str(omblen::loads(text)));
  } catch (const omblen::Error&) {
  }
  return 0;
}
