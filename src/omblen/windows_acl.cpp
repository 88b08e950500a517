// The steps of granting access on Windows, over SecurityApi so that they are
// built and tested on every platform; access_control_windows.cpp supplies the
// Win32 calls.
#include <fmt/format.h>

#include "omblen/access_control.hpp"
#include "omblen/errors.hpp"
#include "omblen/unicode.hpp"

namespace omblen {

namespace {

// Account name to SID, DACL out of the file, one entry merged in, DACL back: the file changes only
// at the last call, so a failure before it leaves the access as it was.
class WindowsAccessControl : public AccessControl {
 public:
  explicit WindowsAccessControl(SecurityApi& api) : api_(api) {}

  void add_all_access(const std::string& path, const std::string& account) override {
    SecurityApi::Grant grant;
    if (std::uint32_t rc = api_.lookup_account_sid(utf8_to_utf16(account), grant.trustee_sid)) {
      if (rc == SecurityApi::NONE_MAPPED)
        throw LookupError(fmt::format("LookupAccountName(): name not found: '{}'", account));
      throw failure(rc, path);
    }
    const std::u16string wide_path = utf8_to_utf16(path);
    std::optional<SecurityApi::Bytes> dacl;
    if (std::uint32_t rc = api_.get_file_dacl(wide_path, dacl)) throw failure(rc, path);
    // A file with no DACL is open to everyone; writing one that holds this entry alone would shut
    // the other accounts out.
    if (!dacl) return;
    grant.access_permissions = SecurityApi::ALL_FILE_ACCESS;
    grant.access_mode = SecurityApi::MODE_GRANT;
    grant.inheritance = SecurityApi::INHERIT_NONE;
    SecurityApi::Bytes updated;
    if (std::uint32_t rc = api_.set_entries_in_acl(grant, *dacl, updated)) throw failure(rc, path);
    if (std::uint32_t rc = api_.set_file_dacl(wide_path, updated)) throw failure(rc, path);
  }

 private:
  // Code 5 for C:\a gives "[WinError 5] ...: 'C:\a'", and 5 again as the IOError's number, not
  // mapped to an errno value.
  IOError failure(std::uint32_t code, const std::string& path) {
    return IOError(fmt::format("[WinError {}] {}: '{}'", code, api_.error_text(code), path),
                   static_cast<int>(code));
  }

  SecurityApi& api_;
};

}  // namespace

// The result keeps a reference to api, so api must outlive it.
std::unique_ptr<AccessControl> make_windows_access_control(SecurityApi& api) {
  return std::make_unique<WindowsAccessControl>(api);
}

}  // namespace omblen
