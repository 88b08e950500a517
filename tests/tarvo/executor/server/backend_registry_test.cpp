// The backend registry as its consumers reach it: every registered type is
// built by the factories, passes tarvo-ex-api --check-config, is known to
// tarvo-admin db init and placed by the start by the name a configuration
// gives; a name that is not registered is refused by each of them with its
// own message.

// tarvo-test-labels: tsan
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "omblen/config.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"
#include "tarvo/executor/server/startup.hpp"
#include "tarvo/executor/settings_table.hpp"
#include "tarvo/util/backend/registry.hpp"
#include "tarvo/util/dqueue/factory.hpp"
#include "tarvo/util/factories.hpp"
#include "velder/datasource/engine.hpp"

namespace tarvo_test {
namespace {

namespace backend = tarvo::util::backend;

// A configuration whose every backend can be built here: the folders of the
// file backends exist, a database backend points at a loopback port where no
// server listens (building one connects to nothing; db init's connection is
// refused at once).
struct RegistryEnv {
  DaemonEnv env;

  RegistryEnv(const std::string& type_key, const std::string& type) {
    for (const char* kind : {"queue", "store"}) {
      const std::string k(kind);
      env.options[k + ".name"] = "registry_jobs";
      env.options[k + ".path"] = env.prefix_dir;
      env.options[k + ".server"] = "127.0.0.1";
      env.options[k + ".port"] = "1";
      // A database of its own, so that a database backend sets up an engine of its own.
      env.options[k + ".database"] = "registry_" + type;
    }
    env.options["queue.visibility_timeout"] = "60";
    env.options["queue.type"] = backend::QUEUE_BACKENDS().front()->name();
    env.options["store.type"] = backend::STORE_BACKENDS().front()->name();
    env.options[type_key] = type;
    env.write_ini();
  }

  omblen::FileConfig config() const {
    return omblen::FileConfig(std::string(tarvo::executor::CONFIG_PREFIX), env.ini_path, std::nullopt, true);
  }

  CommandResult check_config() const {
    return run_command({"env", "WORK_PATH=" + env.work_path, "timeout", "20", TARVO_DAEMON_PATH,
                        "--check-config", "--config", env.ini_path});
  }

  CommandResult db_init() const {
    return run_command({"env", "WORK_PATH=" + env.work_path, "timeout", "30", TARVO_ADMIN_PATH, "--config",
                        env.ini_path, "db", "init"});
  }
};

constexpr const char* NO_DATABASE = "names no PostgreSQL backend";

// What each consumer answers for one registered entry.
void expect_reachable(const backend::Backend& entry, const char* type_key, bool is_queue) {
  SCOPED_TRACE(std::string(type_key) + " " + std::string(entry.name()));
  const RegistryEnv r(type_key, std::string(entry.name()));
  const omblen::FileConfig config = r.config();
  const bool buildable = !entry.keeps_tables() || velder::datasource::relational_layer_available();

  // Whether the backend reaches a database, told by what building it does
  // rather than by what its entry says.
  bool uses_database = entry.keeps_tables();
  if (buildable) {
    const std::size_t engines_before = velder::datasource::engines().size();
    if (is_queue) {
      EXPECT_NE(tarvo::util::queue(config), nullptr);
    } else {
      EXPECT_NE(tarvo::util::store(config), nullptr);
    }
    uses_database = velder::datasource::engines().size() > engines_before;
    EXPECT_EQ(entry.keeps_tables(), uses_database);
    if (is_queue) {
      EXPECT_NE(tarvo::util::dqueue::delayqueue(config, "registry-worker"), nullptr);
    } else {
      // The start reads a record on the event loop only from a store that
      // waits on no server.
      const auto app = tarvo::executor::server::build_application(config, true);
      omblen::web::Request read;
      read.method = "GET";
      read.target = std::string(tarvo::executor::server::BASE_PATH) + "/jobs/some-id";
      EXPECT_EQ(app->router->runs_on_loop(read), !uses_database);
    }
    const CommandResult checked = r.check_config();
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_NE(checked.out.find("Configuration OK"), std::string::npos) << checked.out;
  }

  // A backend without a database is no reason for db init; a database
  // backend is, and db init gets as far as its server.
  const CommandResult init = r.db_init();
  EXPECT_NE(init.exit_code, 0) << init.out;
  EXPECT_EQ(init.err.find(NO_DATABASE) != std::string::npos, !uses_database) << init.err;
  if (!uses_database) {
    EXPECT_EQ(init.err.find(std::string(type_key) + " " + std::string(entry.name())), std::string::npos)
        << init.err;
  }

  // Every key it reads is a setting: an operator who gives it gets no
  // warning about an unknown key, and --check-config lists it.
  for (const char* key : entry.keys()) {
    const tarvo::executor::Setting* row = tarvo::executor::find_setting(key);
    EXPECT_NE(row, nullptr) << key;
    if (row) {
      EXPECT_FALSE(tarvo::executor::is_family(*row)) << key;
    }
  }
}

TEST(BackendRegistry, EveryEntryIsReachableByItsNameFromEveryConsumer) {
  std::set<std::string_view> names;
  for (const backend::QueueBackend* entry : backend::QUEUE_BACKENDS()) {
    EXPECT_TRUE(names.insert(entry->name()).second) << "queue.type named twice: " << entry->name();
    EXPECT_EQ(backend::find_queue(entry->name()), entry);
    expect_reachable(*entry, "queue.type", true);
  }
  names.clear();
  for (const backend::StoreBackend* entry : backend::STORE_BACKENDS()) {
    EXPECT_TRUE(names.insert(entry->name()).second) << "store.type named twice: " << entry->name();
    EXPECT_EQ(backend::find_store(entry->name()), entry);
    expect_reachable(*entry, "store.type", false);
  }
}

// db init's refusal names every type that it would have made tables for.
TEST(BackendRegistry, DbInitWithoutADatabaseBackendNamesTheTypesThatHaveOne) {
  const RegistryEnv r("queue.type", std::string(backend::QUEUE_BACKENDS().front()->name()));
  const CommandResult init = r.db_init();
  EXPECT_EQ(init.exit_code, 1);
  ASSERT_NE(init.err.find(NO_DATABASE), std::string::npos) << init.err;
  const auto names_it = [&](const char* key, const backend::Backend& entry) {
    const bool named = init.err.find(std::string(key) + " " + std::string(entry.name())) != std::string::npos;
    EXPECT_EQ(named, entry.keeps_tables()) << key << " " << entry.name() << ": " << init.err;
  };
  for (const auto* entry : backend::QUEUE_BACKENDS()) names_it("queue.type", *entry);
  for (const auto* entry : backend::STORE_BACKENDS()) names_it("store.type", *entry);
}

// Names are compared exactly: one that differs only in case is not a backend.
TEST(BackendRegistry, ANameThatIsNotRegisteredIsRefusedByEveryConsumer) {
  struct Case {
    const char* key;
    std::string type;
    const char* problem;  // check-config's line, less the type
  };
  const Case cases[] = {
      {"queue.type", "NoSuchQueue", "Unknown queue type"},
      {"queue.type", "linuxext4queue", "Unknown queue type"},
      {"store.type", "NoSuchStore", "Unknown store type"},
      {"store.type", "POSTGRESSTORE", "Unknown store type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.type);
    ASSERT_EQ(backend::find_queue(c.type), nullptr);
    ASSERT_EQ(backend::find_store(c.type), nullptr);
    const RegistryEnv r(c.key, c.type);
    const omblen::FileConfig config = r.config();
    // Each factory logs the type it does not know and builds nothing.
    std::vector<std::string> logged;
    testing::internal::CaptureStderr();
    if (std::string_view(c.key) == "queue.type") {
      EXPECT_EQ(tarvo::util::queue(config), nullptr);
      EXPECT_EQ(tarvo::util::dqueue::delayqueue(config, "registry-worker"), nullptr);
      logged = {fmt::format("ERROR tarvo.util: {} \"{}\"", c.problem, c.type),
                fmt::format("ERROR tarvo.util.dqueue: Unknown delayqueue type \"{}\"", c.type)};
    } else {
      EXPECT_EQ(tarvo::util::store(config), nullptr);
      logged = {fmt::format("ERROR tarvo.util: {} \"{}\"", c.problem, c.type)};
    }
    const std::string log = testing::internal::GetCapturedStderr();
    for (const std::string& text : logged) EXPECT_NE(log.find(text + "\n"), std::string::npos) << log;
    const CommandResult checked = r.check_config();
    EXPECT_EQ(checked.exit_code, 1);
    const std::string line = fmt::format("tarvo-ex-api: {} \"{}\"", c.problem, c.type);
    EXPECT_NE(checked.err.find(line + "\n"), std::string::npos) << checked.err;
  }
}

}  // namespace
}  // namespace tarvo_test
