// The log envelope builder on any record: the first byte picks the level, the
// text up to the first NUL is the message and the rest, when it is JSON, the
// record's extra mapping. The envelope is built or refused with an error of
// the library, and a built one is one line of pure ASCII behind the cookie.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "omblen/errors.hpp"
#include "omblen/log/formatters.hpp"
#include "omblen/log/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const omblen::log::TesselServiceStructuredFormatter formatter;
  const int level = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto nul = rest.find('\0');
  std::string message(rest.substr(0, nul));
  std::optional<omblen::Json> extra;
  if (nul != std::string_view::npos) {
    try {
      extra = omblen::loads(rest.substr(nul + 1));
    } catch (const omblen::ValueError&) {
    }
  }
  omblen::log::LogRecord record =
      omblen::log::make_record("fuzz.envelope", static_cast<omblen::log::Level>(level), message, nullptr, extra);
  std::string line;
  try {
    line = formatter.format(record);
  } catch (const omblen::Error&) {
    return 0;
  }
  if (line.rfind(omblen::log::COOKIE, 0) != 0) std::abort();
  for (unsigned char c : line)
    if (c < 0x20 || c > 0x7e) std::abort();
  return 0;
}
