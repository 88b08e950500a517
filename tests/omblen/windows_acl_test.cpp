// The Windows AccessControl's steps over a recording SecurityApi: the real
// ACL calls only exist on Windows, and wine does not store lists.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "omblen/access_control.hpp"
#include "omblen/errors.hpp"

namespace {

using Bytes = omblen::SecurityApi::Bytes;

// The double's ACL: entries of (sid, rights, inheritance), nine bytes each;
// enough to see what was granted and that the old entries stay.
struct Entry {
  unsigned char sid;
  std::uint32_t rights;
  std::uint32_t inheritance;
  bool operator==(const Entry&) const = default;
};

// Each number goes out lowest byte first, so {1, 0x1200A9, 0x10} becomes 01 A9 00 12 00 10 00 00
// 00.
Bytes encode(const std::vector<Entry>& entries) {
  Bytes out;
  for (const Entry& e : entries) {
    out.push_back(e.sid);
    for (std::uint32_t v : {e.rights, e.inheritance})
      for (int k = 0; k < 4; ++k) out.push_back(static_cast<unsigned char>(v >> (8 * k)));
  }
  return out;
}

// Reverses encode: rights sit at offsets 1 to 4 of an entry and inheritance at 5 to 8. An empty
// list gives no entries, and a tail shorter than nine bytes is ignored.
std::vector<Entry> decode(const Bytes& b) {
  std::vector<Entry> out;
  for (std::size_t i = 0; i + 9 <= b.size(); i += 9) {
    Entry e{b[i], 0, 0};
    for (int k = 0; k < 4; ++k) {
      // The cast comes before the shift because a byte would otherwise be promoted to signed int,
      // and 24 places could reach its sign bit.
      e.rights |= std::uint32_t(b[i + 1 + k]) << (8 * k);
      e.inheritance |= std::uint32_t(b[i + 5 + k]) << (8 * k);
    }
    out.push_back(e);
  }
  return out;
}

class RecordingApi : public omblen::SecurityApi {
 public:
  std::map<std::u16string, unsigned char> accounts;
  // A missing key is an unknown path, nullopt is a file with a null list, and an empty vector is a
  // list without entries.
  std::map<std::u16string, std::optional<std::vector<Entry>>> files;
  std::vector<std::string> calls;
  std::map<std::string, std::uint32_t> fail;  // call name -> error to return
  std::vector<Grant> grants;

  std::uint32_t lookup_account_sid(const std::u16string& account, Bytes& sid) override {
    calls.push_back("lookup");
    if (fail.count("lookup")) return fail["lookup"];
    auto it = accounts.find(account);
    if (it == accounts.end()) return NONE_MAPPED;
    sid = {it->second};
    return 0;
  }
  std::uint32_t get_file_dacl(const std::u16string& path, std::optional<Bytes>& dacl) override {
    calls.push_back("get");
    if (fail.count("get")) return fail["get"];
    auto it = files.find(path);
    if (it == files.end()) return 2;
    // Clearing first means a null list comes back as an empty optional with success, whatever the
    // caller passed in.
    dacl.reset();
    if (it->second) dacl = encode(*it->second);
    return 0;
  }
  std::uint32_t set_entries_in_acl(const Grant& entry, const Bytes& old_acl, Bytes& new_acl) override {
    calls.push_back("set_entries");
    if (fail.count("set_entries")) return fail["set_entries"];
    grants.push_back(entry);
    std::vector<Entry> entries = decode(old_acl);
    // Account ids here are the single byte that lookup wrote; at(0) throws if the id is empty. The
    // access mode has no place in an entry, so tests read it from grants.
    entries.push_back({entry.trustee_sid.at(0), entry.access_permissions, entry.inheritance});
    new_acl = encode(entries);
    return 0;
  }
  std::uint32_t set_file_dacl(const std::u16string& path, const Bytes& dacl) override {
    calls.push_back("set");
    if (fail.count("set")) return fail["set"];
    // Replaces the whole list, so old entries survive only if the caller merged them in
    // beforehand.
    files[path] = decode(dacl);
    return 0;
  }
  std::string error_text(std::uint32_t code) override { return "error text " + std::to_string(code); }
};

// The same path in two encodings: this one keys files, the UTF-8 one is passed to add_all_access.
// The accented letter makes the lookup fail unless the conversion is right.
const std::u16string PATH = u"C:\\tarvo\\queue\\caf\u00e9";
const std::string PATH_UTF8 = "C:\\tarvo\\queue\\caf\u00e9";

// The expected list is the old one, in order, with the new entry at the end, which shows that
// nothing was dropped or rewritten.
TEST(WindowsAccessControl, AddsOneAllAccessEntryAndKeepsTheList) {
  RecordingApi api;
  api.accounts[u"svc-t\u00e4rvo"] = 7;
  const std::vector<Entry> before = {{1, 0x1200A9, 0x10}, {2, 0x1F01FF, 0}};
  api.files[PATH] = before;
  auto acl = omblen::make_windows_access_control(api);

  acl->add_all_access(PATH_UTF8, "svc-t\u00e4rvo");

  EXPECT_EQ(api.calls, (std::vector<std::string>{"lookup", "get", "set_entries", "set"}));
  ASSERT_EQ(api.grants.size(), 1u);
  EXPECT_EQ(api.grants[0].access_mode, omblen::SecurityApi::MODE_GRANT);
  std::vector<Entry> after = before;
  after.push_back({7, 0x001F01FF, 0});
  EXPECT_EQ(api.files[PATH], after);
}

// A null list on Windows lets everyone in, so writing a list with one entry would take access
// away. The work must therefore end after the read.
TEST(WindowsAccessControl, NullListAlreadyGrantsEverything) {
  RecordingApi api;
  api.accounts[u"svc"] = 7;
  api.files[PATH] = std::nullopt;
  omblen::make_windows_access_control(api)->add_all_access(PATH_UTF8, "svc");
  EXPECT_EQ(api.calls, (std::vector<std::string>{"lookup", "get"}));
  EXPECT_FALSE(api.files[PATH].has_value());
}

// Each row breaks one step and lists the calls up to and including it, so any later call shows as
// a mismatch.
TEST(WindowsAccessControl, FailuresStopAtTheirStep) {
  struct Case {
    const char* account;
    const char* failing;  // nullptr: the account does not resolve
    std::uint32_t code;
    std::vector<std::string> calls;
  } table[] = {
      {"nobody-here", nullptr, 0, {"lookup"}},
      {"svc", "lookup", 1789, {"lookup"}},
      {"svc", "get", 5, {"lookup", "get"}},
      {"svc", "set_entries", 87, {"lookup", "get", "set_entries"}},
      {"svc", "set", 5, {"lookup", "get", "set_entries", "set"}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.failing ? c.failing : "unknown account");
    RecordingApi api;
    api.accounts[u"svc"] = 7;
    const std::vector<Entry> before = {{1, 0x1200A9, 0}};
    api.files[PATH] = before;
    // The key must be a name that RecordingApi logs, such as "set_entries", or nothing fails.
    if (c.failing) api.fail[c.failing] = c.code;
    auto acl = omblen::make_windows_access_control(api);
    // An unknown account gives a LookupError that quotes the name; a failing call, even the lookup
    // itself with code 1789, gives an IOError with that code.
    if (!c.failing) {
      try {
        acl->add_all_access(PATH_UTF8, c.account);
        ADD_FAILURE() << "no LookupError";
      } catch (const omblen::LookupError& e) {
        EXPECT_NE(std::string(e.what()).find("'nobody-here'"), std::string::npos) << e.what();
      }
    } else {
      try {
        acl->add_all_access(PATH_UTF8, c.account);
        ADD_FAILURE() << "no IOError";
      } catch (const omblen::IOError& e) {
        EXPECT_EQ(e.error_number(), static_cast<int>(c.code));
        // For code 5 the text starts "[WinError 5] error text 5: " and ends with the quoted UTF-8
        // path.
        EXPECT_EQ(std::string(e.what()), "[WinError " + std::to_string(c.code) + "] error text " +
                                             std::to_string(c.code) + ": '" + PATH_UTF8 + "'");
      }
    }
    EXPECT_EQ(api.calls, c.calls);
    // Holds for the "set" row too, where the merged list was already built but never stored.
    EXPECT_EQ(api.files[PATH], before);
  }
}

}  // namespace
