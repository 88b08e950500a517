/*
 * Resolves account names to numeric ids and gives a named user read, write and execute on a path
 * through its POSIX access ACL. A grant resolves the name first, reads the list into memory, finds
 * or creates the user's entry, replaces its permissions, recomputes the mask and writes the list
 * back. The file changes only at that last call, so a failure in an earlier step leaves it as it
 * was.
 */
#include "omblen/access_control.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "omblen/errors.hpp"

namespace omblen {

namespace {

// Runs a getpwnam_r-style lookup, growing the buffer while it is too small.
template <typename Entry, typename Lookup>
bool lookup_account(const std::string& name, Entry& entry, Lookup lookup) {
  // sysconf gives -1 when there is no fixed limit; if both do, the buffer starts at 1024 bytes and
  // grows to 2048, 4096 and so on.
  long hint = std::max(sysconf(_SC_GETPW_R_SIZE_MAX), sysconf(_SC_GETGR_R_SIZE_MAX));
  // The entry's strings point into this buffer, which is gone on return, so callers may read only
  // numeric fields such as pw_uid.
  std::vector<char> buf(hint > 1024 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    Entry* result = nullptr;
    int rc = lookup(name.c_str(), &entry, buf.data(), buf.size(), &result);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0) return result != nullptr;
    // These mean "no such entry" on some systems.
    if (rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return false;
    throw os_error(rc);
  }
}

// Owns an acl_t.
class Acl {
 public:
  explicit Acl(acl_t acl) : acl_(acl) {}
  ~Acl() {
    if (acl_) acl_free(acl_);
  }
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;
  // A reference, because libacl may move the list when it adds an entry and then stores the new
  // handle here, the one the destructor must free.
  acl_t& get() { return acl_; }

 private:
  acl_t acl_;
};

// The ACL_USER entry for `uid`, or a new one.
acl_entry_t user_entry(Acl& acl, uid_t uid, const std::string& path) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    int rc = acl_get_entry(acl.get(), which, &entry);
    if (rc < 0) throw os_error(errno, path);
    if (rc == 0) break;
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) throw os_error(errno, path);
    if (tag != ACL_USER) continue;
    void* qualifier = acl_get_qualifier(entry);
    if (!qualifier) throw os_error(errno, path);
    bool same = *static_cast<uid_t*>(qualifier) == uid;
    // The qualifier is a separately allocated copy, so it is compared before being freed.
    acl_free(qualifier);
    if (same) return entry;
  }
  // The tag has to be set before the qualifier, which libacl accepts only on user and group
  // entries.
  if (acl_create_entry(&acl.get(), &entry) != 0 || acl_set_tag_type(entry, ACL_USER) != 0 ||
      acl_set_qualifier(entry, &uid) != 0)
    throw os_error(errno, path);
  return entry;
}

class PosixAccessControl : public AccessControl {
 public:
  void add_all_access(const std::string& path, const std::string& account) override {
    uid_t uid = user_id(account);
    Acl acl(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
    if (!acl.get()) throw os_error(errno, path);
    acl_entry_t entry = user_entry(acl, uid, path);
    acl_permset_t perms;
    // Clearing first makes a reused entry end up with the same three permissions as a new one.
    if (acl_get_permset(entry, &perms) != 0 || acl_clear_perms(perms) != 0 ||
        acl_add_perm(perms, ACL_READ) != 0 || acl_add_perm(perms, ACL_WRITE) != 0 ||
        acl_add_perm(perms, ACL_EXECUTE) != 0 || acl_set_permset(entry, perms) != 0)
      throw os_error(errno, path);
    // A named-user entry only takes effect through the mask.
    if (acl_calc_mask(&acl.get()) != 0) throw os_error(errno, path);
    if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl.get()) != 0) throw os_error(errno, path);
  }
};

}  // namespace

std::uint32_t user_id(const std::string& name) {
  passwd entry{};
  if (!lookup_account(name, entry, getpwnam_r))
    throw LookupError(fmt::format("getpwnam(): name not found: '{}'", name));
  return entry.pw_uid;
}

std::uint32_t group_id(const std::string& name) {
  group entry{};
  if (!lookup_account(name, entry, getgrnam_r))
    throw LookupError(fmt::format("getgrnam(): name not found: '{}'", name));
  return entry.gr_gid;
}

AccessControl& default_access_control() {
  static PosixAccessControl instance;
  return instance;
}

}  // namespace omblen
