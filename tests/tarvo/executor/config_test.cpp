#include "tarvo/executor/config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/os.hpp"
#include "omblen/platform.hpp"
#include "support/test_support.hpp"

namespace {

using omblen::ConfigValue;
using omblen::Platform;
using tarvo::executor::config_defaults;
using I = std::int64_t;

// The lambda owns the map, so the lookup stays valid after this function returns. A name that
// isn't in the map gives nullopt while a name mapped to "" gives an empty string, a difference the
// tests below depend on.
tarvo::settings::EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Builds the string first, so the choice among the variant's alternatives isn't left to the
// conversion rules for a character pointer.
ConfigValue S(const char* s) { return ConfigValue(std::string(s)); }

struct Expected {
  const char* key;
  ConfigValue posix;
  ConfigValue windows;
};

TEST(ExecutorConfigDefaults, BothPlatformsWithoutEnvironment) {
  // The work paths differ from the default install directories on purpose. In the table just
  // queue.path, store.path and restart_trigger follow them, while the other paths stay under the
  // fixed directories such as /opt/tarvo.
  const auto posix = config_defaults(Platform::Posix, fake_env({}), "/srv/work");
  const auto windows = config_defaults(Platform::Windows, fake_env({}), "D:\\work");
  // Types matter as much as values: integers stay integers for get_int.
  const std::vector<Expected> table = {
      {"kyx_datacenter", S("local"), S("local")},
      {"kyx_environment", S("local"), S("local")},
      {"job_requeue_delay", I{5}, I{5}},
      {"no_job_sleep_seconds", I{1}, I{1}},
      {"queue.name", S("executor"), S("executor")},
      {"queue.path", S("/srv/work/executor"), S("D:\\work\\executor")},
      {"queue.visibility_timeout", I{2}, I{2}},
      {"restart_trigger", S("/srv/work/restart"), S("D:\\work\\restart")},
      {"server.host", S("0.0.0.0"), S("0.0.0.0")},
      {"server.port", I{2224}, I{2224}},
      {"service_user", S("tarvo"), S("tarvo")},
      {"store.path", S("/srv/work/executor"), S("D:\\work\\executor")},
      {"type", S("customer"), S("customer")},
      {"agent.log.default_num_lines", I{1000}, I{1000}},
      {"durable_writes", true, true},
      {"tarvo_dir", S("/opt/tarvo"), S("C:\\tarvo")},
      {"ops_install_path", S("/var/opt/tarvo/ops"), S("C:\\tarvo\\var\\ops")},
      {"ops_environment", S("/var/opt/tarvo/ops/env"), S("C:\\tarvo\\var\\ops\\env")},
      {"installer_config_file", S("/etc/tarvo/installer.conf"), S("C:\\tarvo\\installer\\installer.conf")},
      {"installer_exe", S("/opt/tarvo/bin/package-installer"), S("C:\\tarvo\\bin\\package-installer")},
      {"ops_runner_exe", S("/opt/tarvo/bin/tarvo-ops-runner"), S("C:\\tarvo\\bin\\tarvo-ops-runner")},
      {"versions_file_name", S("pkgs.VERSION"), S("pkgs.VERSION")},
      {"installer_tmp_dir", S("/opt/tarvo/tmp"), S("C:\\tarvo\\tmp")},
      {"queue.type", S("LinuxExt4Queue"), S("WindowsQueue")},
      {"runop_dir", S("bin"), S("Scripts")},
      {"server.log.config", S("logging/agent-server.yaml"), S("logging\\agent-server-win.yaml")},
      {"server.log.file", S("/var/log/tarvo/server.log"), S("C:\\tarvo\\log\\server.log")},
      {"server.ssl_certificate", S("/opt/tarvo/ssl/executor.crt"), S("C:\\tarvo\\ssl\\executor.crt")},
      {"server.ssl_private_key", S("/opt/tarvo/ssl/executor.key"), S("C:\\tarvo\\ssl\\executor.key")},
      {"server.ssl_ca_certs", S("/opt/tarvo/ssl/client_ca.crt"), S("C:\\tarvo\\ssl\\client_ca.crt")},
      {"service_group", S("tarvo"), S("Administrators")},
      {"store.type", S("LinuxExt4Store"), S("WindowsStore")},
      {"agent_environment", S("/opt/tarvo/env"), S("C:\\tarvo\\env")},
      {"worker.log.config", S("logging/agent-worker.yaml"), S("logging\\agent-worker-win.yaml")},
      {"worker.log.file", S("/var/log/tarvo/worker.log"), S("C:\\tarvo\\log\\worker.log")},
  };
  for (const auto& e : table) {
    SCOPED_TRACE(e.key);
    // The key's presence is asserted before at() is called, since at() throws on a missing key and
    // would end the test without checking the trace's key by name.
    ASSERT_TRUE(posix.count(e.key));
    ASSERT_TRUE(windows.count(e.key));
    EXPECT_EQ(posix.at(e.key), e.posix);
    EXPECT_EQ(windows.at(e.key), e.windows);
  }
  // server.threads is the only key left: the machine's thread count.
  EXPECT_EQ(posix.size(), table.size() + 1);
  // std::get throws if the variant holds another type, so the type is asserted first. The value
  // depends on the machine, which leaves a lower bound as the one thing to check.
  ASSERT_TRUE(std::holds_alternative<I>(posix.at("server.threads")));
  EXPECT_GE(std::get<I>(posix.at("server.threads")), 1);

  // A work path that ends in its separator gets no second one.
  EXPECT_EQ(config_defaults(Platform::Posix, fake_env({}), "/opt/tarvo/").at("queue.path"),
            S("/opt/tarvo/executor"));
}

TEST(ExecutorConfigDefaults, EnvironmentNamesDifferByPlatform) {
  // The names of both platforms are set together with different values, so a result shows which
  // name was read. INSTALLER_EXE is shared, and its value is taken as it is: the slashes aren't
  // converted for Windows.
  const auto env = fake_env({{"OPS_ENVIRONMENT", "/posix/ops/env"},
                             {"TARVO_OPS_ENVIRONMENT", "E:\\ops\\env"},
                             {"TARVO_DIR", "/posix/tarvo"},
                             {"TARVO_INSTALL_DIR", "E:\\tarvo"},
                             {"INSTALLER_EXE", "/both/installer"},
                             {"VERSIONS_FILE_NAME", ""}});
  const auto posix = config_defaults(Platform::Posix, env, "/w");
  const auto windows = config_defaults(Platform::Windows, env, "C:\\w");
  EXPECT_EQ(posix.at("ops_environment"), S("/posix/ops/env"));
  EXPECT_EQ(windows.at("ops_environment"), S("E:\\ops\\env"));
  EXPECT_EQ(posix.at("tarvo_dir"), S("/posix/tarvo"));
  EXPECT_EQ(windows.at("tarvo_dir"), S("E:\\tarvo"));
  EXPECT_EQ(posix.at("installer_exe"), S("/both/installer"));
  EXPECT_EQ(windows.at("installer_exe"), S("/both/installer"));
  EXPECT_EQ(posix.at("versions_file_name"), S(""));  // set, though empty

  // Each platform reads only its own names.
  const auto only_posix_names = fake_env({{"OPS_ENVIRONMENT", "/x"}, {"TARVO_DIR", "/y"}});
  // The lookup above had both names set and could not reveal a fallback from one platform's name
  // to the other's. Here the platform's own name is absent, so its built-in default must come
  // back.
  EXPECT_EQ(config_defaults(Platform::Windows, only_posix_names, "C:\\w").at("ops_environment"),
            S("C:\\tarvo\\var\\ops\\env"));
  EXPECT_EQ(config_defaults(Platform::Windows, only_posix_names, "C:\\w").at("tarvo_dir"), S("C:\\tarvo"));
  const auto only_windows_names =
      fake_env({{"TARVO_OPS_ENVIRONMENT", "E:\\x"}, {"TARVO_INSTALL_DIR", "E:\\y"}});
  EXPECT_EQ(config_defaults(Platform::Posix, only_windows_names, "/w").at("ops_environment"),
            S("/var/opt/tarvo/ops/env"));
  EXPECT_EQ(config_defaults(Platform::Posix, only_windows_names, "/w").at("tarvo_dir"), S("/opt/tarvo"));
}

TEST(ExecutorConfig, FileOverDefaults) {
  tarvo_test::TempDir dir;
  // The two keys carry prefixes of different length, and the file further down uses a bare "type";
  // each is still found by its short name. The port 443 replaces the default 2224, and the name
  // jobs replaces executor.
  tarvo_test::write_file(dir / "config.ini",
                         "[config-default]\nmorva.tarvo.executor.server.port=443\nmorva.queue.name=jobs\n");
  omblen::FileConfig config(tarvo::executor::CONFIG_PREFIX, dir / "config.ini",
                            config_defaults(Platform::Posix, fake_env({}), "/w"));
  EXPECT_EQ(config.get_int("server.port"), 443);
  EXPECT_EQ(config.get("queue.name"), "jobs");
  // From here on the keys are absent from the file, so the answers come from the defaults map.
  EXPECT_EQ(config.get("server.host"), "0.0.0.0");
  EXPECT_EQ(config.get("type"), "customer");
  EXPECT_EQ(config.get_bool("durable_writes"), true);
  EXPECT_TRUE(tarvo::executor::is_customer(config));

  // The comparison is case-sensitive, so "Customer" doesn't count as a customer.
  for (const char* type : {"internal", "Customer", "customer "}) {
    tarvo_test::write_file(dir / "other.ini", std::string("[config-default]\ntype=") + type + "\n");
    omblen::FileConfig other(tarvo::executor::CONFIG_PREFIX, dir / "other.ini",
                             config_defaults(Platform::Posix, fake_env({}), "/w"));
    // Values are stripped, so a trailing blank still reads "customer".
    EXPECT_EQ(tarvo::executor::is_customer(other), std::string(type) == "customer ") << type;
  }
}

// A zero port the file gives asks for a free port; every other zero or
// absence keeps the integer lookup, default included.
TEST(ExecutorConfig, PortSettingTakesAZeroFromTheFile) {
  struct Case {
    const char* ini;
    std::optional<I> port, metrics_port;
  } cases[] = {
      {"", 2224, std::nullopt},
      {"morva.tarvo.executor.server.port = 0\nmorva.tarvo.executor.server.metrics_port = 0\n", 0, 0},
      {"morva.server.port = 00\n", 0, std::nullopt},
      {"morva.tarvo.executor.server.port = 0\nmorva.server.port = 8080\n", 8080, std::nullopt},
      {"morva.tarvo.server.port = 0\nserver.port = 0\n", 0, std::nullopt},
      {"server.port = 443\nserver.metrics_port = 9464\n", 443, 9464},
  };
  tarvo_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    tarvo_test::write_file(dir / "config.ini", std::string("[config-default]\n") + c.ini);
    omblen::FileConfig config(tarvo::executor::CONFIG_PREFIX, dir / "config.ini",
                              config_defaults(Platform::Posix, fake_env({}), "/w"));
    EXPECT_EQ(tarvo::executor::port_setting(config, "server.port"), c.port);
    EXPECT_EQ(tarvo::executor::port_setting(config, "server.metrics_port"), c.metrics_port);
  }
  tarvo_test::write_file(dir / "config.ini", "[config-default]\nserver.port = https\n");
  omblen::FileConfig bad(tarvo::executor::CONFIG_PREFIX, dir / "config.ini",
                         config_defaults(Platform::Posix, fake_env({}), "/w"));
  EXPECT_THROW(tarvo::executor::port_setting(bad, "server.port"), omblen::ValueError);
}

TEST(Settings, WorkPathFor) {
  using tarvo::settings::work_path_for;
  // The Posix default ends in a slash and the Windows one doesn't, which is why joining a name to
  // the work path has to cope with both.
  EXPECT_EQ(work_path_for(Platform::Posix, fake_env({})), "/opt/tarvo/");
  EXPECT_EQ(work_path_for(Platform::Windows, fake_env({})), "C:\\tarvo");
  EXPECT_EQ(work_path_for(Platform::Posix, fake_env({{"WORK_PATH", "/srv/w"}})), "/srv/w");
  EXPECT_EQ(work_path_for(Platform::Windows, fake_env({{"WORK_PATH", "D:\\w"}})), "D:\\w");
  // An empty WORK_PATH counts as unset, unlike the empty VERSIONS_FILE_NAME above, which is kept
  // as a value.
  EXPECT_EQ(work_path_for(Platform::Posix, fake_env({{"WORK_PATH", ""}})), "/opt/tarvo/");
}

// init_config fixes process-wide state, so the checks run in a fresh child
// process; a failed check exits with a message that the parent shows.
void check(bool ok, const char* what) {
  // Exit code 1 differs from the 0 that EXPECT_EXIT waits for, so one failed check fails the test
  // in the parent.
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::exit(1);
  }
}

TEST(ExecutorConfigDeathTest, InitConfigFirstSuccessfulCallWins) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tarvo_test::TempDir dir;
  tarvo_test::write_file(dir / "bad.ini", "[config-default]\nnot an option\n");
  tarvo_test::write_file(dir / "good.ini", "[config-default]\nmorva.tarvo.executor.server.port = 443\n");
  tarvo_test::write_file(dir / "later.ini", "[config-default]\nserver.port = 1\n");
  const std::string work = dir / "work";
  EXPECT_EXIT(
      {
        omblen::os::set_env("WORK_PATH", work, true);
        bool threw = false;
        try {
          tarvo::executor::init_config(dir / "bad.ini");
        } catch (const omblen::IniParseError&) {
          threw = true;
        }
        check(threw, "a file that does not parse throws");
        tarvo::executor::init_config(dir / "good.ini");
        tarvo::executor::init_config(dir / "later.ini");
        check(tarvo::executor::CONFIG().get_int("server.port") == 443, "first good file wins");
        check(tarvo::executor::CONFIG_DEFAULTS().at("queue.path") ==
                  S(omblen::path_join(work, "executor").c_str()),
              "defaults use the work path");
        check(tarvo::executor::is_customer(), "default type is customer");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
