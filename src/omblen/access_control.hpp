// Account lookup and access-control editing, the one seam behind which the
// Windows-only file-security steps sit. On Linux the implementation uses POSIX
// ACLs (libacl), the nearest real analogue, so the same code paths run here.
#pragma once

#include <cstdint>
#include <string>

namespace omblen {

// Numeric ids of accounts looked up by name (getpwnam_r / getgrnam_r).
// Throw LookupError naming the account when there is none.
std::uint32_t user_id(const std::string& name);
std::uint32_t group_id(const std::string& name);

class AccessControl {
 public:
  virtual ~AccessControl() = default;
  // Grants `account` all file access rights on `path` by adding an
  // access-allowed entry to the path's access-control list.
  // Throws LookupError when the account does not exist, IOError when the list
  // cannot be read or written.
  virtual void add_all_access(const std::string& path, const std::string& account) = 0;
};

// The process's implementation (POSIX ACLs on Linux). Thread-safe.
AccessControl& default_access_control();

}  // namespace omblen
