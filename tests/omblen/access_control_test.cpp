/*
 * Tests granting a named account all access to a file, and looking up account ids by name. The
 * grants go through omblen::default_access_control() on files in a temporary directory.
 * user_entries then reads the resulting ACL back with libacl itself, so the check does not rest on
 * the code under test.
 */
#include "omblen/access_control.hpp"

#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/acl.h>

#include <cerrno>

#include "omblen/errors.hpp"
#include "support/test_support.hpp"

namespace {

// `count` is the number of entries for the user; the three flags are those of the last one found.
struct UserEntry {
  int count = 0;
  bool read = false, write = false, execute = false;
};

// The ACL_USER entries for `uid` in the access ACL of `path`, and whether a
// mask entry grants everything.
UserEntry user_entries(const std::string& path, uid_t uid, bool& full_mask) {
  UserEntry found;
  full_mask = false;
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!acl) {
    ADD_FAILURE() << "acl_get_file: " << omblen::os_error_text(errno, path);
    return found;
  }
  acl_entry_t entry;
  // acl_get_entry returns 1 while it yields an entry, 0 at the end and -1 on error, so an error
  // also ends the loop.
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_get_tag_type(entry, &tag);
    acl_permset_t perms;
    acl_get_permset(entry, &perms);
    bool r = acl_get_perm(perms, ACL_READ) == 1, w = acl_get_perm(perms, ACL_WRITE) == 1,
         x = acl_get_perm(perms, ACL_EXECUTE) == 1;
    // The mask limits what a named user's entry really grants: rwx for the user under an r-- mask
    // leaves only reading. It has its own tag, so it is read before the filter on ACL_USER.
    if (tag == ACL_MASK) full_mask = r && w && x;
    if (tag != ACL_USER) continue;
    // The qualifier is an allocated copy of the uid and has to be released with acl_free.
    void* q = acl_get_qualifier(entry);
    if (*static_cast<uid_t*>(q) == uid) found = {found.count + 1, r, w, x};
    acl_free(q);
  }
  acl_free(acl);
  return found;
}

TEST(AccessControl, GrantsAllAccessToTheNamedUser) {
  passwd* pw = ::getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no nobody account";
  const uid_t uid = pw->pw_uid;
  tarvo_test::TempDir dir;
  const std::string path = dir / "file";
  tarvo_test::write_file(path, "x");
  auto& acl = omblen::default_access_control();
  try {
    acl.add_all_access(path, "nobody");
  } catch (const omblen::IOError& e) {
    // A file system without ACLs skips the test; any other error is a failure.
    if (e.error_number() == EOPNOTSUPP) GTEST_SKIP() << "no ACL support here: " << e.what();
    throw;
  }
  bool full_mask = false;
  UserEntry e = user_entries(path, uid, full_mask);
  EXPECT_EQ(e.count, 1);
  EXPECT_TRUE(e.read && e.write && e.execute);
  EXPECT_TRUE(full_mask);

  // Granting again keeps one entry for the account.
  acl.add_all_access(path, "nobody");
  EXPECT_EQ(user_entries(path, uid, full_mask).count, 1);
}

TEST(AccessControl, UnknownAccountOrPathFails) {
  tarvo_test::TempDir dir;
  const std::string path = dir / "file";
  tarvo_test::write_file(path, "x");
  auto& acl = omblen::default_access_control();
  EXPECT_THROW(acl.add_all_access(path, "no-such-account-here"), omblen::LookupError);
  try {
    // "root" exists, so the error can only come from the missing path.
    acl.add_all_access(dir / "missing", "root");
    FAIL() << "no exception";
  } catch (const omblen::IOError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

TEST(AccountIds, LookUpByName) {
  EXPECT_EQ(omblen::user_id("root"), 0u);
  EXPECT_EQ(omblen::group_id("root"), 0u);
  EXPECT_THROW(omblen::user_id("no-such-account-here"), omblen::LookupError);
  EXPECT_THROW(omblen::group_id("no-such-account-here"), omblen::LookupError);
}

}  // namespace
