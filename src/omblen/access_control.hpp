// Account lookup and access-control editing, the one seam behind which the
// Windows-only file-security steps sit. On Linux the implementation uses POSIX
// ACLs (libacl), the nearest real analogue, so the same code paths run here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The process's implementation (POSIX ACLs on Linux, the Win32 security API
// on Windows). Thread-safe.
AccessControl& default_access_control();

// The Win32 security calls that granting access on Windows makes, in
// portable types so that the steps also run (over a test double) where there
// is no Win32. Security identifiers and access-control lists travel as their
// self-relative bytes. Each call returns 0 or the Win32 error code.
class SecurityApi {
 public:
  using Bytes = std::vector<unsigned char>;

  // The values of FILE_ALL_ACCESS, GRANT_ACCESS, NO_INHERITANCE and
  // ERROR_NONE_MAPPED (checked against the SDK where it is built).
  static constexpr std::uint32_t ALL_FILE_ACCESS = 0x001F01FF;
  static constexpr int MODE_GRANT = 1;
  static constexpr std::uint32_t INHERIT_NONE = 0;
  static constexpr std::uint32_t NONE_MAPPED = 1332;

  // One EXPLICIT_ACCESS_W entry whose trustee is a security identifier.
  struct Grant {
    std::uint32_t access_permissions = 0;
    int access_mode = 0;
    std::uint32_t inheritance = 0;
    Bytes trustee_sid;
  };

  virtual ~SecurityApi() = default;
  // LookupAccountNameW on the local system.
  virtual std::uint32_t lookup_account_sid(const std::u16string& account, Bytes& sid) = 0;
  // GetNamedSecurityInfoW(SE_FILE_OBJECT, DACL_SECURITY_INFORMATION); a null
  // DACL (no list: everyone has all access) leaves `dacl` empty.
  virtual std::uint32_t get_file_dacl(const std::u16string& path, std::optional<Bytes>& dacl) = 0;
  // SetEntriesInAclW with the one entry over `old_acl`.
  virtual std::uint32_t set_entries_in_acl(const Grant& entry, const Bytes& old_acl, Bytes& new_acl) = 0;
  // SetNamedSecurityInfoW(SE_FILE_OBJECT, DACL_SECURITY_INFORMATION).
  virtual std::uint32_t set_file_dacl(const std::u16string& path, const Bytes& dacl) = 0;
  // The system's text for an error code (FormatMessageW).
  virtual std::string error_text(std::uint32_t code) = 0;
};

// The Windows AccessControl over `api` (not owned; it must outlive the
// result). add_all_access looks the account up, reads the path's DACL, adds
// an access-allowed entry with FILE_ALL_ACCESS and no inheritance flags (what
// a plain added entry gets) and writes the list back; a null DACL already
// grants everyone everything and is left as it is. An account that does not
// resolve throws LookupError; any other failed call throws IOError with the
// Win32 code as its error number and "[WinError N] text: 'path'".
// Thread-safe when `api` is.
std::unique_ptr<AccessControl> make_windows_access_control(SecurityApi& api);

}  // namespace omblen
