// A placeholder until the Windows security API form lands: it links, and
// every call fails loudly instead of pretending to have granted access.
#include <fmt/format.h>

#include "omblen/access_control.hpp"
#include "omblen/errors.hpp"

namespace omblen {

namespace {

class UnavailableAccessControl final : public AccessControl {
 public:
  void add_all_access(const std::string& path, const std::string& account) override {
    throw NotImplementedError(
        fmt::format("Granting {} all access to {} needs the Windows access-control form", account, path));
  }
};

}  // namespace

// Windows accounts have no POSIX user or group ids.
std::uint32_t user_id(const std::string& name) {
  throw LookupError(fmt::format("getpwnam(): name not found: '{}'", name));
}

std::uint32_t group_id(const std::string& name) {
  throw LookupError(fmt::format("getgrnam(): name not found: '{}'", name));
}

AccessControl& default_access_control() {
  static UnavailableAccessControl instance;
  return instance;
}

}  // namespace omblen
