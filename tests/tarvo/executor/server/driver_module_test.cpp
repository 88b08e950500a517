// The PostgreSQL driver is a module that the daemon loads only when it builds
// a database backend, from beside itself or its package's private library
// folder: a daemon on the filesystem backends maps none of libpq, libpqxx and
// the module, and a daemon whose module is missing or broken refuses the
// database backends with the layer's runtime error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tarvo/executor/server/daemon_fixture.hpp"
#include "tarvo/executor/single_file.hpp"
#include "velder/datasource/engine.hpp"

namespace tarvo_test {
namespace {

namespace fs = std::filesystem;

// The shared objects mapped into process `pid`, one path per mapping.
std::vector<std::string> mapped_files(pid_t pid) {
  std::vector<std::string> out;
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(in, line);) {
    const std::size_t slash = line.find('/');
    if (slash != std::string::npos) out.push_back(line.substr(slash));
  }
  return out;
}

std::vector<std::string> postgres_mappings(pid_t pid) {
  std::vector<std::string> out;
  for (const std::string& f : mapped_files(pid)) {
    const std::string name = fs::path(f).filename();
    // The single-file executable's module is "/memfd:velder-postgres.so (deleted)".
    if (name.rfind("libpq", 0) == 0 || name.find("velder-postgres.so") != std::string::npos) out.push_back(f);
  }
  return out;
}

// A shared library that this test program has loaded, libfmt's.
fs::path some_library() {
  for (const std::string& f : mapped_files(::getpid()))
    if (fs::path(f).filename().string().rfind("libfmt.so", 0) == 0) return f;
  ADD_FAILURE() << "libfmt is not mapped";
  return {};
}

TEST(DriverModule, ADaemonOnTheFilesystemBackendsMapsNoPostgresLibrary) {
  DaemonEnv env;
  auto daemon = env.start();
  ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  HttpsClient c(env.port, env.client());
  const auto a = c.request("POST", std::string(BASE) + "/jobs", R"({"package":"ops","method":"run"})");
  ASSERT_EQ(a.status, 201) << a.body << "\n" << daemon->log();
  ASSERT_FALSE(mapped_files(daemon->pid()).empty());
  EXPECT_EQ(postgres_mappings(daemon->pid()), std::vector<std::string>{});
}

// A copy of the daemon in a folder of the test's own, with the module beside
// it as each case makes it, checked with a PostgreSQL queue configured (the
// check builds the backends as a start does and connects to nothing). The
// single-file executable carries its module and heeds none beside it.
TEST(DriverModule, WithoutAUsableModuleTheDatabaseBackendsAreUnavailable) {
  const fs::path built_module = fs::path(TARVO_DAEMON_PATH).parent_path() / "velder-postgres.so";
  struct Case {
    const char* what;
    void (*place)(const fs::path& built, const fs::path& target);
    bool usable;
  } cases[] = {
      {"no module", [](const fs::path&, const fs::path&) {}, false},
      {"a file that is no shared object",
       [](const fs::path&, const fs::path& t) { write_file(t, "not ELF\n"); }, false},
      {"a shared object that is not the driver",
       [](const fs::path&, const fs::path& t) { fs::copy_file(some_library(), t); }, false},
      // The daemon may run as root: a module that another user could have
      // placed or changed is not loaded.
      {"the module, writable by other users",
       [](const fs::path& b, const fs::path& t) {
         fs::copy_file(b, t);
         fs::permissions(t, fs::perms::others_write, fs::perm_options::add);
       },
       false},
      {"the module, in a folder that other users may write",
       [](const fs::path& b, const fs::path& t) {
         fs::copy_file(b, t);
         fs::permissions(t.parent_path(), fs::perms::all | fs::perms::sticky_bit);
       },
       false},
      {"the module of this build", [](const fs::path& b, const fs::path& t) { fs::copy_file(b, t); }, true},
  };
  if (!fs::exists(built_module)) GTEST_SKIP() << "built without the relational toolkit";
  const bool embedded = tarvo::executor::frozen_runtime().frozen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonEnv env;
    env.options["queue.type"] = "PostgresQueue";
    env.options["queue.name"] = "jobs";
    env.options["queue.server"] = "127.0.0.1";
    env.write_ini();
    const fs::path bin = fs::path(env.dir.path()) / "bin";
    fs::create_directory(bin);
    fs::copy_file(TARVO_DAEMON_PATH, bin / "tarvo-ex-api");
    c.place(built_module, bin / "velder-postgres.so");

    const CommandResult r = run_command({"env", "WORK_PATH=" + env.work_path, "timeout", "20",
                                         bin / "tarvo-ex-api", "--check-config", "--config", env.ini_path});
    if (c.usable || embedded) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err.find("driver"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("tarvo-ex-api: ") + velder::datasource::DATABASE_STORAGE_UNAVAILABLE),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace tarvo_test
