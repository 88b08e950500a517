// Checks on a Windows host what wine cannot show: that granting all access
// really stores an access-allowed entry with FILE_ALL_ACCESS for the account
// in the file's list, and leaves the earlier entries there.
//   acl_check.exe ACCOUNT [PATH]
// Without PATH it grants on a new file in a temporary folder. Prints what it
// found; exit status 0 when the entry is there, 1 when not, 2 on a failed call.
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "omblen/access_control.hpp"
#include "omblen/unicode.hpp"
#include "windows_test_support.hpp"
// After our headers: windows.h defines names (ERROR) that they use.
#include <windows.h>
// windows.h first: the security header needs its types.
#include <aclapi.h>

namespace {

std::wstring wide(const std::string& s) {
  std::u16string w = omblen::utf8_to_utf16(s);
  return std::wstring(w.begin(), w.end());
}

struct Found {
  int entries = 0;
  bool granted = false;
};

// Walks the stored list for an explicit (not inherited) access-allowed entry
// of `sid` holding every file right.
Found find_grant(const std::string& path, PSID sid) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) throw std::runtime_error("GetNamedSecurityInfoW failed: " + std::to_string(rc));
  Found found;
  if (dacl) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      ++found.entries;
      auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERITED_ACE)) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if ((allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS && EqualSid(&allowed->SidStart, sid))
        found.granted = true;
    }
  }
  LocalFree(descriptor);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: acl_check ACCOUNT [PATH]\n";
    return 2;
  }
  try {
    const std::string account = argv[1];
    tarvo_windows_test::TempDir dir;
    std::string path = argc == 3 ? argv[2] : dir.path() + "\\acl-check.txt";
    if (argc == 2) tarvo_windows_test::write_file(path, "acl check\n");

    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof sid, domain_size = 256;
    wchar_t domain[256];
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, wide(account).c_str(), sid, &sid_size, domain, &domain_size, &use)) {
      std::cerr << "acl_check: LookupAccountNameW failed: " << GetLastError() << "\n";
      return 2;
    }
    const Found before = find_grant(path, sid);
    omblen::default_access_control().add_all_access(path, account);
    const Found after = find_grant(path, sid);
    std::cout << "acl_check: " << path << ": " << before.entries << " entries before, " << after.entries
              << " after; all-access entry for " << account << ": " << (after.granted ? "present" : "MISSING")
              << "\n";
    if (!after.granted || after.entries < before.entries) return 1;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "acl_check: " << e.what() << "\n";
    return 2;
  }
}
