// The daemon on Linux with the Windows backends, which configuration can name
// on any platform: the Windows rules that are data and file layout rather
// than system calls, seen by a caller over TLS and on disk.

#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/xattr.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "omblen/json.hpp"
#include "tarvo/executor/child_support.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"

namespace tarvo_test {
namespace {

using omblen::Json;

// The permission bits of the POSIX ACL's named-user entry for `uid`, absent
// when the file has no such entry. The xattr holds a 4-byte header, then
// 8-byte entries {u16 tag, u16 perm, u32 id}.
std::optional<unsigned> acl_user_perm(const std::string& path, uid_t uid) {
  std::vector<char> buf(4096);
  const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", buf.data(), buf.size());
  for (ssize_t off = 4; off + 8 <= n; off += 8) {
    std::uint16_t tag, perm;
    std::uint32_t id;
    std::memcpy(&tag, buf.data() + off, 2);
    std::memcpy(&perm, buf.data() + off + 2, 2);
    std::memcpy(&id, buf.data() + off + 4, 4);
    if (tag == 0x02 /* ACL_USER */ && id == uid) return perm;
  }
  return std::nullopt;
}

bool acls_supported(const std::string& dir) {
  const std::string probe = dir + "/acl-probe";
  write_file(probe, "");
  std::vector<char> buf(64);
  const bool supported =
      ::getxattr(probe.c_str(), "system.posix_acl_access", buf.data(), buf.size()) >= 0 || errno == ENODATA;
  std::filesystem::remove(probe);
  return supported;
}

class WindowsBackendsTest : public ::testing::Test {
 protected:
  WindowsBackendsTest() {
    std::filesystem::create_directories(env.work_path + "/bin");
    // The worker is stopped: the status still answers.
    write_script(env.work_path + "/bin/service.sh", "exit 3\n");
  }
  // The n-th start from this environment (its log keeps the earlier ones).
  void start(int nth = 1) {
    daemon = env.start();
    ASSERT_TRUE(daemon->wait_serving(nth)) << daemon->log();
  }
  HttpsClient client() { return HttpsClient(env.port, env.client()); }

  DaemonEnv env;
  std::unique_ptr<Daemon> daemon;
};

// Both Windows backends are given service_user as their all-access user:
// every record and queue entry gets a full-access entry for it (through the
// POSIX ACL here), and the status reports the Windows queue as "linux_ext4".
TEST_F(WindowsBackendsTest, IntakeGrantsTheServiceUserEachFileAndStatusNamesTheFilesystemType) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account named nobody here";
  if (!acls_supported(env.prefix_dir)) GTEST_SKIP() << "no POSIX ACLs on this file system";
  env.options["queue.type"] = "WindowsQueue";
  env.options["store.type"] = "WindowsStore";
  env.options["service_user"] = "nobody";
  start();
  HttpsClient c = client();
  const auto a = c.request("POST", std::string(BASE) + "/jobs", R"({"package":"ops","method":"run"})");
  ASSERT_EQ(a.status, 201) << a.body << daemon->log();
  const std::string id = omblen::loads(a.body)["id"];

  const std::string record = env.store_dir() + "/raw-" + id;
  EXPECT_EQ(read_file(record), a.body);
  std::vector<std::string> entries;
  for (const auto& n : list_dir(env.queue_dir()))
    if (n.rfind("queued-", 0) == 0) entries.push_back(env.queue_dir() + "/" + n);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(read_file(entries[0]), R"({"job_id":")" + id + R"("})");
  for (const auto& path : {record, entries[0]}) EXPECT_EQ(acl_user_perm(path, nobody->pw_uid), 7u) << path;

  const auto g = c.request("GET", std::string(BASE) + "/jobs/" + id);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, a.body);

  const auto s = c.request("GET", std::string(BASE) + "/status");
  ASSERT_EQ(s.status, 200) << s.body;
  const Json doc = omblen::loads(s.body);
  EXPECT_EQ(doc["queue"]["type"], "linux_ext4");
  EXPECT_EQ(doc["queue"]["length"], 1);
  EXPECT_EQ(doc["worker"]["running"], false);
}

// "\" separates paths on Windows, so the Windows store finds no record under
// an id that holds one, even when a file of that name exists; on POSIX it is
// an ordinary character.
TEST_F(WindowsBackendsTest, IdsWithABackslashNameNoRecordInTheWindowsStore) {
  struct Case {
    const char* store_type;
    int status;
  };
  int starts = 0;
  for (const Case k : {Case{"LinuxExt4Store", 200}, Case{"WindowsStore", 404}}) {
    SCOPED_TRACE(k.store_type);
    env.options["store.type"] = k.store_type;
    start(++starts);
    for (const std::string id : {"..\\x", "a\\b"}) {
      write_file(env.store_dir() + "/raw-" + id, R"({"id":"planted"})");
      std::string target = std::string(BASE) + "/jobs/" + id;
      target.replace(target.find('\\'), 1, "%5C");
      const auto g = client().request("GET", target);
      EXPECT_EQ(g.status, k.status) << id;
      if (k.status == 200) {
        EXPECT_EQ(omblen::loads(g.body)["id"], "planted");
      }
    }
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    daemon.reset();
  }
}

}  // namespace
}  // namespace tarvo_test
