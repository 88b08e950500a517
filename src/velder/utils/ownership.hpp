// Ownership and access changes of queue and store directories.
#pragma once

#include <optional>
#include <string>

#include "omblen/platform.hpp"

namespace omblen {
class AccessControl;
}

namespace velder::utils {

// Nothing when both are absent. POSIX: a name is looked up as a user (group),
// a number is used directly (omblen::LookupError for an unknown name); an absent
// part stays unchanged; a refused change throws omblen::IOError. Windows: grants
// `owner` all access through `acl` (default_access_control() when null).
void smart_chown(const std::string& path, const std::optional<std::string>& owner,
                 const std::optional<std::string>& group, omblen::Platform platform = omblen::HOST_PLATFORM,
                 omblen::AccessControl* acl = nullptr);

// Resolves `owner` and `group` as smart_chown does on POSIX and changes
// nothing: omblen::LookupError for a name that does not exist.
void check_owner(const std::optional<std::string>& owner, const std::optional<std::string>& group);

}  // namespace velder::utils
