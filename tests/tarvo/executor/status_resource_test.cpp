#include <gtest/gtest.h>

#include <filesystem>

#include "omblen/json.hpp"
#include "omblen/web/router.hpp"
#include "tarvo/executor/child_support.hpp"
#include "tarvo/executor/installer/frozen_package_manager.hpp"
#include "tarvo/executor/installer/package_metadata.hpp"
#include "tarvo/executor/server/status.hpp"
#include "velder/datasource/aqueue/filesystem_queue.hpp"

namespace tarvo::executor::server {
namespace {

using namespace std::chrono_literals;
using omblen::Json;
using tarvo_test::TempDir;
using tarvo_test::write_file;
using tarvo_test::write_script;
using velder::datasource::aqueue::LinuxExt4Queue;
using velder::datasource::aqueue::Queue;

// Returns the member names in document order. Comparing them as a vector checks the order as well
// as the names, which matters because the order is part of the expected text.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

class StatusResourceTest : public ::testing::Test {
 protected:
  StatusResourceTest()
      : config(std::nullopt, dir / "none.ini",
               omblen::ConfigTable{{"versions_file_name", std::string("pkgs.VERSION")}}) {
    std::filesystem::create_directory(tarvo_test::utf8_path(unpack));
    std::filesystem::create_directory(tarvo_test::utf8_path(queue_prefix));
    queue = std::make_unique<LinuxExt4Queue>("executor", std::chrono::seconds(2), queue_prefix, true);
    service("echo running; exit 0");
  }

  // The verb is the script's second argument, after the service name. The given body runs for
  // status alone; with another verb the case matches nothing and the script ends with 0.
  void service(const std::string& status_body) {
    write_script(bin, "case \"$2\" in status) " + status_body + ";; esac\n");
  }

  // GET /status through a router, as the daemon routes it.
  omblen::web::Response get(Queue* q, std::chrono::milliseconds limit = 5000ms) {
    // Status is given functions that build the daemon and the package manager, not the objects
    // themselves. Both lambdas capture this, which is fine here because status and router end with
    // this call, before the fixture does. The explicit FrozenRuntime makes the lookup use the
    // test's unpack directory, whatever kind of build is running.
    auto status = std::make_shared<Status>(
        q, [this, limit] { return Daemon("tarvo-ex", bin, limit); },
        [this]() -> std::unique_ptr<installer::AbstractPackageManager> {
          return std::make_unique<installer::FrozenPackageManager>(installer::InstallOptions{}, config,
                                                                   FrozenRuntime{true, unpack});
        });
    omblen::web::Router router("/api");
    router.add_route("GET", "/status", [status](auto& rq, auto& rs) { status->on_get(rq, rs); });
    omblen::web::Request rq;
    rq.method = "GET";
    // The route is registered as /status and the router adds its /api prefix, so the request has
    // to carry the full path.
    rq.target = "/api/status";
    return router.handle(rq);
  }

  TempDir dir;
  std::string unpack = dir / "unpack";
  std::string queue_prefix = dir / "executor";
  std::string bin = dir / "service.sh";
  omblen::FileConfig config;
  std::unique_ptr<Queue> queue;
};

// The tarvo entry of pkgs.VERSION becomes the top-level version and the velder entry becomes the
// queue's version. The two queued items give the length of 2.
TEST_F(StatusResourceTest, DocumentMemberByMember) {
  write_file(unpack + "/pkgs.VERSION", R"({"tarvo": "3.2.1", "velder": "1.9.0"})");
  queue->queue_item({{"job_id", "a"}});
  queue->queue_item({{"job_id", "b"}});
  auto r = get(queue.get());
  ASSERT_EQ(r.status, 200) << r.body;
  Json doc = omblen::loads(r.body);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"version", "worker", "queue", "system"}));
  EXPECT_EQ(doc["version"], "3.2.1");
  EXPECT_EQ(keys(doc["worker"]), (std::vector<std::string>{"running", "status"}));
  EXPECT_EQ(doc["worker"]["running"], true);
  EXPECT_EQ(keys(doc["worker"]["status"]), (std::vector<std::string>{"stdout", "stderr", "return_code"}));
  EXPECT_EQ(doc["worker"]["status"]["stdout"], "running\n");
  EXPECT_EQ(doc["worker"]["status"]["stderr"], "");
  EXPECT_EQ(doc["worker"]["status"]["return_code"], 0);
  EXPECT_EQ(keys(doc["queue"]), (std::vector<std::string>{"type", "length", "version"}));
  EXPECT_EQ(doc["queue"]["type"], "linux_ext4");
  EXPECT_EQ(doc["queue"]["length"], 2);
  EXPECT_EQ(doc["queue"]["version"], "1.9.0");
  EXPECT_EQ(keys(doc["system"]),
            (std::vector<std::string>{"runtime_version", "runtime_implementation", "os_type"}));
  // The runtime version depends on the build, so its type and a non-empty value are all that can
  // be checked. The text comparison further down stops just before it for the same reason.
  EXPECT_TRUE(doc["system"]["runtime_version"].is_string());
  EXPECT_FALSE(doc["system"]["runtime_version"].get<std::string>().empty());
  EXPECT_EQ(doc["system"]["runtime_implementation"], "GCC");
  EXPECT_EQ(doc["system"]["os_type"], "Linux");
  // The spaced text form, pure ASCII.
  EXPECT_EQ(
      r.body.rfind(R"({"version": "3.2.1", "worker": {"running": true, "status": {"stdout": "running\n", )"
                   R"("stderr": "", "return_code": 0}}, "queue": {"type": "linux_ext4", "length": 2, )"
                   R"("version": "1.9.0"}, "system": {"runtime_version": ")",
                   0),
      0u)
      << r.body;
}

// A non-zero exit status is an answer, not an error: 3 turns running to false, and the code and
// both output streams are passed on unchanged.
TEST_F(StatusResourceTest, AStoppedWorkerIsReportedNotFailed) {
  service("echo 'tarvo-ex is stopped' >&2; exit 3");
  auto r = get(queue.get());
  ASSERT_EQ(r.status, 200) << r.body;
  Json doc = omblen::loads(r.body);
  EXPECT_EQ(doc["worker"]["running"], false);
  EXPECT_EQ(doc["worker"]["status"]["return_code"], 3);
  EXPECT_EQ(doc["worker"]["status"]["stdout"], "");
  EXPECT_EQ(doc["worker"]["status"]["stderr"], "tarvo-ex is stopped\n");
}

// This test writes no pkgs.VERSION. The raw text is searched as well as the parsed document,
// because it shows that the member is written out as null and not left out.
TEST_F(StatusResourceTest, UnknownVersionsAreNull) {
  auto r = get(queue.get());
  ASSERT_EQ(r.status, 200) << r.body;
  Json doc = omblen::loads(r.body);
  EXPECT_TRUE(doc["version"].is_null());
  EXPECT_TRUE(doc["queue"]["version"].is_null());
  EXPECT_NE(r.body.find(R"("version": null, "worker")"), std::string::npos);
}

// The expected type is the same string as for LinuxExt4Queue, so a client cannot tell the two
// queue classes apart by it.
TEST_F(StatusResourceTest, TheWindowsQueueReportsTheFilesystemType) {
  velder::datasource::aqueue::WindowsQueue windows("executor", std::chrono::seconds(2), queue_prefix, true);
  auto r = get(&windows);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(omblen::loads(r.body)["queue"]["type"], "linux_ext4");
}

TEST_F(StatusResourceTest, FailuresOnTheWayEndTheRequestWith500) {
  // No service script.
  std::filesystem::remove(bin);
  EXPECT_EQ(get(queue.get()).status, 500);
  // Puts a working script back, so that the next failures come from the queue and not from the
  // service.
  service("exit 0");
  // No work queue configured.
  EXPECT_EQ(get(nullptr).status, 500);
  // A queue whose directory went away.
  std::filesystem::remove_all(queue_prefix + "/queue");
  EXPECT_EQ(get(queue.get()).status, 500);
}

TEST_F(StatusResourceTest, AVersionLookupFailureEndsTheRequestWith500) {
  write_file(unpack + "/pkgs.VERSION", R"({"tarvo": "3.2.1"})");
  std::filesystem::create_directory(tarvo_test::utf8_path(dir / "pc"));
  write_file(dir / "pc/velder.pc", "Name: velder\n");
  installer::append_package_search_path(dir / "pc");
  EXPECT_EQ(get(queue.get()).status, 500);
}

TEST_F(StatusResourceTest, AHangingScriptIsKilledAndTheRequestAnswers500) {
  // The script starts a background sleep, records its process id and then blocks. Checking that id
  // afterwards shows that the time limit ends the script's children too, not just the shell.
  service("sleep 60 & echo $! > '" + (dir / "child") + "'; sleep 60");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get(queue.get(), 300ms).status, 500);
  // Ten seconds is far above the 300 ms limit, which leaves room for a slow machine, and far below
  // the 60 second sleep, so waiting for the script would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  pid_t child = tarvo_test::wait_for_pid_file(dir / "child");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(tarvo_test::process_gone_within(child, 2000));
}

}  // namespace
}  // namespace tarvo::executor::server
