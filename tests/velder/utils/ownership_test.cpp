/*
 * Checks how smart_chown changes the owner and group of a path, given names or numbers, with
 * either part left out, and how it reports unknown names and a failed change. The parameterised
 * cases need root and are skipped without it. The Windows branch works through an AccessControl
 * object, so a recording one lets it be tested on a POSIX system, where owner_of reads the real
 * ids back.
 */
#include "velder/utils/ownership.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "omblen/access_control.hpp"
#include "omblen/errors.hpp"
#include "support/test_support.hpp"

namespace {

using tarvo_test::TempDir;
using velder::utils::smart_chown;

struct Owner {
  uid_t uid;
  gid_t gid;
};

// Throws when stat fails, since the zeroed struct would otherwise look like a file owned by root.
Owner owner_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + path);
  return {st.st_uid, st.st_gid};
}

// An owner or group of nullopt means that part is left alone; the flags tell which id must move
// from 0 to 65534.
struct ChownCase {
  const char* label;
  std::optional<std::string> owner;
  std::optional<std::string> group;
  bool uid_changes;
  bool gid_changes;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the object.
void PrintTo(const ChownCase& c, std::ostream* os) { *os << c.label; }

class SmartChownAsRoot : public ::testing::TestWithParam<ChownCase> {};

TEST_P(SmartChownAsRoot, ChangesOnlyTheGivenParts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ownership";
  TempDir dir;
  const std::string file = dir / "f";
  tarvo_test::write_file(file, "x");
  // Starting from 0:0 makes an untouched id distinct from the target 65534.
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);

  smart_chown(file, GetParam().owner, GetParam().group);
  Owner after = owner_of(file);
  // The cases with names need a system where nobody and nogroup both have id 65534, as on Debian.
  EXPECT_EQ(after.uid, GetParam().uid_changes ? 65534u : 0u);
  EXPECT_EQ(after.gid, GetParam().gid_changes ? 65534u : 0u);
}

// The label ends the test name, as in Parts/SmartChownAsRoot.ChangesOnlyTheGivenParts/OwnerOnly.
INSTANTIATE_TEST_SUITE_P(Parts, SmartChownAsRoot,
                         ::testing::Values(ChownCase{"Names", "nobody", "nogroup", true, true},
                                           ChownCase{"Numbers", "65534", "65534", true, true},
                                           ChownCase{"OwnerOnly", "nobody", std::nullopt, true, false},
                                           ChownCase{"GroupOnly", std::nullopt, "nogroup", false, true},
                                           ChownCase{"Neither", std::nullopt, std::nullopt, false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SmartChown, UnknownNamesAreLookupErrors) {
  TempDir dir;
  // With both names unknown the error is about the user, so the owner is the first to be reported.
  const std::vector<std::pair<std::pair<std::optional<std::string>, std::optional<std::string>>, std::string>>
      cases = {
          {{"no-such-user-qq", std::nullopt}, "getpwnam(): name not found: 'no-such-user-qq'"},
          {{std::nullopt, "no-such-group-qq"}, "getgrnam(): name not found: 'no-such-group-qq'"},
          {{"no-such-user-qq", "no-such-group-qq"}, "getpwnam(): name not found: 'no-such-user-qq'"},
      };
  for (const auto& [who, message] : cases) {
    try {
      smart_chown(dir.path(), who.first, who.second);
      ADD_FAILURE() << "no error for " << message;
    } catch (const omblen::LookupError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

TEST(SmartChown, NothingToDoTouchesNothingEvenForAMissingPath) {
  // A real chown of this path would fail, so the absence of an exception shows that none was
  // tried.
  EXPECT_NO_THROW(smart_chown("/nonexistent-dir-qq/f", std::nullopt, std::nullopt));
  EXPECT_NO_THROW(
      smart_chown("/nonexistent-dir-qq/f", std::nullopt, std::nullopt, omblen::Platform::Windows));
}

TEST(SmartChown, RefusedChangeIsAnIOError) {
  TempDir dir;
  const std::string missing = dir / "missing";
  try {
    // With numbers no account name has to exist, which leaves the missing path as the cause of the
    // error.
    smart_chown(missing, "0", "0");
    ADD_FAILURE() << "chown of a missing path succeeded";
  } catch (const omblen::IOError& e) {
    EXPECT_EQ(e.message(), "[Errno 2] No such file or directory: '" + missing + "'");
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

class RecordingAccessControl : public omblen::AccessControl {
 public:
  void add_all_access(const std::string& path, const std::string& account) override {
    calls.emplace_back(path, account);
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

TEST(SmartChown, WindowsGrantsTheOwnerAccessAndIgnoresTheGroup) {
  TempDir dir;
  const Owner before = owner_of(dir.path());
  RecordingAccessControl acl;
  // The unknown group raises no error here, and the second call has no owner to grant access to,
  // so two calls leave one entry.
  smart_chown(dir.path(), "nobody", "no-such-group-qq", omblen::Platform::Windows, &acl);
  smart_chown(dir.path(), std::nullopt, "nogroup", omblen::Platform::Windows, &acl);
  ASSERT_EQ(acl.calls.size(), 1u);
  EXPECT_EQ(acl.calls[0], std::make_pair(dir.path(), std::string("nobody")));
  const Owner after = owner_of(dir.path());
  EXPECT_EQ(after.uid, before.uid);
  EXPECT_EQ(after.gid, before.gid);
}

}  // namespace
