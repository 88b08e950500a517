// The Win32 security API behind AccessControl on Windows.
#include "omblen/access_control.hpp"

#include "omblen/errors.hpp"
#include "omblen/unicode.hpp"
#include "omblen/win32.hpp"
// windows.h first: the security header needs its types.
#include <aclapi.h>

namespace omblen {

namespace {

// SecurityApi's constants go to Win32 as they are, the mode through a bare cast, so a value that
// differed from the platform's would change what is granted. These checks stop the build instead.
static_assert(SecurityApi::ALL_FILE_ACCESS == FILE_ALL_ACCESS);
static_assert(SecurityApi::MODE_GRANT == GRANT_ACCESS);
static_assert(SecurityApi::INHERIT_NONE == NO_INHERITANCE);
static_assert(SecurityApi::NONE_MAPPED == ERROR_NONE_MAPPED);

// The cast relies on wchar_t being 16 bits wide on Windows. The pointer belongs to `s`, so `s`
// must outlive the call that uses it.
const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// Frees what the security calls allocate with LocalAlloc.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;

// AclSize counts the whole ACL in bytes, header and entries together, so the copy stands on its
// own after the system's block is freed. `acl` must not be null.
SecurityApi::Bytes acl_bytes(const ACL* acl) {
  const auto* p = reinterpret_cast<const unsigned char*>(acl);
  return SecurityApi::Bytes(p, p + acl->AclSize);
}

class Win32SecurityApi : public SecurityApi {
 public:
  // Asks twice. The first call has no buffers and is expected to fail with
  // ERROR_INSUFFICIENT_BUFFER, leaving the needed sizes behind; another error, such as
  // ERROR_NONE_MAPPED for an unknown name, goes back to the caller.
  std::uint32_t lookup_account_sid(const std::u16string& account, Bytes& sid) override {
    DWORD sid_size = 0, domain_size = 0;
    SID_NAME_USE use;
    LookupAccountNameW(nullptr, wide(account), nullptr, &sid_size, nullptr, &domain_size, &use);
    DWORD rc = GetLastError();
    if (rc != ERROR_INSUFFICIENT_BUFFER) return rc;
    sid.assign(sid_size, 0);
    // The domain name is not used, but the second call needs a buffer for it.
    std::wstring domain(domain_size, L'\0');
    if (!LookupAccountNameW(nullptr, wide(account), sid.data(), &sid_size, domain.data(), &domain_size, &use))
      return GetLastError();
    sid.resize(sid_size);
    return 0;
  }

  std::uint32_t get_file_dacl(const std::u16string& path, std::optional<Bytes>& dacl) override {
    PACL found = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD rc = GetNamedSecurityInfoW(wide(path), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     &found, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) return rc;
    // `found` points into the descriptor, so only the descriptor is freed, and only after the
    // bytes are copied.
    LocalPtr owner(descriptor);
    dacl.reset();
    // A file with no DACL at all gives an absent value. A DACL without entries still has a header
    // and so gives bytes; the two differ, as the first admits everyone and the second no one.
    if (found) dacl = acl_bytes(found);
    return 0;
  }

  std::uint32_t set_entries_in_acl(const Grant& entry, const Bytes& old_acl, Bytes& new_acl) override {
    // The API takes non-const pointers, hence the copies of the SID and the old ACL. `access`
    // points into `sid`, which must live until the call returns.
    Bytes sid = entry.trustee_sid;
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = entry.access_permissions;
    access.grfAccessMode = static_cast<ACCESS_MODE>(entry.access_mode);
    access.grfInheritance = entry.inheritance;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    // With TRUSTEE_IS_SID this field carries a pointer to the SID, not a name.
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
    Bytes old = old_acl;
    PACL result = nullptr;
    DWORD rc =
        SetEntriesInAclW(1, &access, old.empty() ? nullptr : reinterpret_cast<PACL>(old.data()), &result);
    if (rc != ERROR_SUCCESS) return rc;
    LocalPtr owner(result);
    new_acl = acl_bytes(result);
    return 0;
  }

  std::uint32_t set_file_dacl(const std::u16string& path, const Bytes& dacl) override {
    Bytes list = dacl;
    std::u16string name = path;
    // Only the DACL is flagged, so the nulls leave owner, group and SACL as they are.
    return SetNamedSecurityInfoW(reinterpret_cast<LPWSTR>(name.data()), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 reinterpret_cast<PACL>(list.data()), nullptr);
  }

  std::string error_text(std::uint32_t code) override {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer through its buffer argument, hence the
    // cast of &text. IGNORE_INSERTS is needed because no arguments are given for placeholders in
    // the message.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (n == 0 || !text) return "Unknown error";
    LocalPtr owner(text);
    // "Access is denied.\r\n" becomes "Access is denied", which fits inside a longer message.
    while (n > 0 &&
           (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L'.' || text[n - 1] == L' '))
      --n;
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), n));
  }
};

}  // namespace

// Windows has no numeric user and group ids; owners are account names that
// AccessControl grants access to.
std::uint32_t user_id(const std::string& name) {
  throw NotImplementedError("user ids are POSIX only; Windows grants access to '" + name + "' by ACL");
}

std::uint32_t group_id(const std::string& name) {
  throw NotImplementedError("group ids are POSIX only; Windows grants access to '" + name + "' by ACL");
}

AccessControl& default_access_control() {
  // `api` is declared before the instance built on it, so it is constructed first and destroyed
  // last.
  static Win32SecurityApi api;
  static std::unique_ptr<AccessControl> instance = make_windows_access_control(api);
  return *instance;
}

}  // namespace omblen
