// The POSIX ids behind smart_chown (ownership_posix.cpp, ownership_windows.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace velder::utils::detail {

// A user (group) given by name or number: omblen::LookupError for a name that
// does not exist, omblen::ValueError for a number out of range.
std::uint32_t lookup_uid(const std::string& owner);
std::uint32_t lookup_gid(const std::string& group);
// chown(2); an id of -1 stays. omblen::IOError when refused.
void change_owner(const std::string& path, std::uint32_t uid, std::uint32_t gid);

}  // namespace velder::utils::detail
