#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "omblen/errors.hpp"
#include "velder/utils/ownership_ids.hpp"

namespace velder::utils {

namespace {

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A numeric id too large for the id type is refused rather than wrapped round.
template <typename Id>
Id numeric_id(const std::string& s) {
  unsigned long long v = 0;
  try {
    v = std::stoull(s);
  } catch (const std::out_of_range&) {
    throw omblen::ValueError(fmt::format("Id out of range: '{}'", s));
  }
  if (v >= static_cast<unsigned long long>(static_cast<Id>(-1)))
    throw omblen::ValueError(fmt::format("Id out of range: '{}'", s));
  return static_cast<Id>(v);
}

long lookup_buffer_size(int which) {
  long n = sysconf(which);
  return n > 0 ? n : 16384;
}

}  // namespace

namespace detail {

std::uint32_t lookup_uid(const std::string& owner) {
  if (all_digits(owner)) return numeric_id<uid_t>(owner);
  std::vector<char> buf(static_cast<std::size_t>(lookup_buffer_size(_SC_GETPW_R_SIZE_MAX)));
  for (;;) {
    passwd pw{};
    passwd* result = nullptr;
    int rc = getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr)
      throw omblen::LookupError(fmt::format("getpwnam(): name not found: '{}'", owner));
    return result->pw_uid;
  }
}

std::uint32_t lookup_gid(const std::string& group) {
  if (all_digits(group)) return numeric_id<gid_t>(group);
  std::vector<char> buf(static_cast<std::size_t>(lookup_buffer_size(_SC_GETGR_R_SIZE_MAX)));
  for (;;) {
    struct group gr {};
    struct group* result = nullptr;
    int rc = getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &result);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr)
      throw omblen::LookupError(fmt::format("getgrnam(): name not found: '{}'", group));
    return result->gr_gid;
  }
}

void change_owner(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
  if (::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
    throw omblen::os_error(errno, path);
}

}  // namespace detail

}  // namespace velder::utils
