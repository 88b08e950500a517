#include "tarvo/settings/executable.hpp"

#include <filesystem>
#include <system_error>

namespace tarvo::settings {

std::string executable_path() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

}  // namespace tarvo::settings
