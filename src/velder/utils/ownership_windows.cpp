// Windows files have no POSIX owner and group: access goes by the
// access-control list, which smart_chown grants on Windows instead.
#include <fmt/format.h>

#include <cerrno>

#include "omblen/errors.hpp"
#include "velder/utils/ownership_ids.hpp"

namespace velder::utils::detail {

std::uint32_t lookup_uid(const std::string& owner) {
  throw omblen::LookupError(fmt::format("getpwnam(): name not found: '{}'", owner));
}

std::uint32_t lookup_gid(const std::string& group) {
  throw omblen::LookupError(fmt::format("getgrnam(): name not found: '{}'", group));
}

void change_owner(const std::string& path, std::uint32_t, std::uint32_t) {
  throw omblen::os_error(ENOTSUP, path);
}

}  // namespace velder::utils::detail
