#include "omblen/win32.hpp"
// After the Win32 headers.
#include <vector>

#include "tarvo/settings/executable.hpp"

namespace tarvo::settings {

std::string executable_path() {
  // The path may be longer than MAX_PATH: grow until it fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return omblen::win32::narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace tarvo::settings
