// The ini reader on any text: it parses or throws IniParseError (a
// ValueError), and a failed read leaves what was read before unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "omblen/errors.hpp"
#include "omblen/ini.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  omblen::IniFile ini("config-default");
  ini.read_string("[config-default]\nkept = yes\n");
  try {
    ini.read_string(text, "fuzz.ini");
  } catch (const omblen::ValueError&) {
    if (ini.get("config-default", "kept") != "yes") std::abort();
    return 0;
  }
  for (const auto& section : ini.sections())
    for (const auto& option : ini.options(section))
      if (!ini.get(section, option)) std::abort();
  for (const auto& option : ini.options("config-default"))
    if (!ini.get("config-default", option)) std::abort();
  return 0;
}
