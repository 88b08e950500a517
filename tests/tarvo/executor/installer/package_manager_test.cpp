/*
 * Checks how packages are looked up and installed, with a shell script acting as the installer.
 * The script leaves its arguments and environment in files and writes a small metadata file, so a
 * test can compare the exact command line and then look up the installed version. Lookups go
 * through a package search path that the managers share: a frozen manager with an install folder
 * adds that folder, and other tests append pc_dir themselves. A refused operation, a failed
 * installer run and an installer that cannot start are told apart by exception type.
 */
#include "tarvo/executor/installer/package_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "omblen/log/logger.hpp"
#include "tarvo/executor/child_support.hpp"
#include "tarvo/executor/installer/errors.hpp"
#include "tarvo/executor/installer/frozen_package_manager.hpp"
#include "tarvo/executor/installer/installer.hpp"
#include "tarvo/executor/installer/package_metadata.hpp"
#include "tarvo/executor/process.hpp"

namespace tarvo::executor::installer {
namespace {

using omblen::log::Level;
using omblen::log::LogCapture;
using tarvo_test::read_file;
using tarvo_test::TempDir;
using tarvo_test::write_file;

// getline drops the line ends and yields no empty last element, so a file with one argument per
// line becomes one element per argument.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool exists(const std::string& p) { return std::filesystem::exists(p); }

// An installer executable that records its arguments and environment, then
// writes {name}.pc with the requested version into its --target folder (or
// into `pc_dir` without one) and exits with the code in `exit_code`.
class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() {
    std::filesystem::create_directory(tarvo_test::utf8_path(unpack));
    std::filesystem::create_directory(tarvo_test::utf8_path(pc_dir));
    // The script reads this file at each run, so a test changes the outcome by writing another
    // code after construction.
    write_file(exit_code, "0");
    // The value after --target picks the folder, and the last argument is taken as the
    // requirement. The name ends at the first operator or bracket and the version is what follows
    // ==, so ops==1.2 gives ops.pc with version 1.2. stdout and stderr each get a line, since
    // tests expect both in the logged output.
    tarvo_test::write_script(
        exe, "for a in \"$@\"; do echo \"$a\"; done > '" + (dir / "args") + "'\n" + "env > '" +
                 (dir / "env") + "'\n" + "target='" + pc_dir +
                 "'; prev=''; last=''\n"
                 "for a in \"$@\"; do [ \"$prev\" = --target ] && target=\"$a\"; prev=\"$a\"; "
                 "last=\"$a\"; done\n"
                 "name=${last%%[=<>!~[]*}; version=${last#*==}\n"
                 "printf 'Name: %s\\nVersion: %s\\n' \"$name\" \"$version\" > "
                 "\"$target/$name.pc\"\n"
                 "echo \"installed $name\"; echo 'warning: noise' >&2\n"
                 "exit $(cat '" +
                 exit_code + "')\n");
  }

  // no-such.ini is not created, so the settings come from this table; entries in extra replace
  // those of the same name. The default paths lie in the test's own folder.
  omblen::FileConfig config(omblen::ConfigTable extra = {}) const {
    omblen::ConfigTable t{{"installer_exe", exe},
                          {"installer_tmp_dir", dir / "installer-tmp"},
                          {"ops_install_path", dir / "ops"},
                          {"ops_environment", dir / "ops-env"},
                          {"versions_file_name", std::string("pkgs.VERSION")}};
    for (auto& [k, v] : extra) t[k] = v;
    return omblen::FileConfig(std::nullopt, dir / "no-such.ini", t);
  }
  FrozenRuntime frozen() const { return {true, unpack}; }
  std::vector<std::string> recorded_args() const { return lines_of(read_file(dir / "args")); }
  std::vector<std::string> recorded_env() const { return lines_of(read_file(dir / "env")); }
  bool recorded_env_has(const std::string& kv) const {
    auto env = recorded_env();
    return std::find(env.begin(), env.end(), kv) != env.end();
  }

  // Declared first because the paths below are built from it, in declaration order.
  TempDir dir;
  std::string unpack = dir / "unpack";
  std::string pc_dir = dir / "pc";
  std::string exe = dir / "package-installer";
  std::string exit_code = dir / "exit-code";
};

TEST_F(InstallerTest, FrozenManagerExistsOnlyInTheSingleFileExecutable) {
  auto cfg = config();
  // The flag and the unpack folder are both required; each case lacks at least one of them.
  for (FrozenRuntime rt : {FrozenRuntime{false, unpack}, FrozenRuntime{true, std::nullopt},
                           FrozenRuntime{false, std::nullopt}}) {
    try {
      FrozenPackageManager m({}, cfg, rt);
      ADD_FAILURE() << "constructed";
    } catch (const NotSingleFileExecutable& e) {
      EXPECT_STREQ(e.what(), "");
    }
  }
  EXPECT_NO_THROW(FrozenPackageManager({}, cfg, frozen()));
}

TEST_F(InstallerTest, VersionFileAnswersTheAgentsPackagesBeforeAnyMetadata) {
  write_file(unpack + "/pkgs.VERSION", R"({"tarvo": "3.2.1", "velder": "1.9.0"})");
  // The two sources give different versions, 3.2.1 and 9.9.9, so the answer shows which one was
  // used.
  write_file(pc_dir + "/tarvo.pc", "Version: 9.9.9\n");
  append_package_search_path(pc_dir);
  auto cfg = config();
  FrozenPackageManager m({}, cfg, frozen());
  EXPECT_EQ(m.get_package_version("tarvo"), "3.2.1");
  EXPECT_EQ(m.get_package_version("velder"), "1.9.0");
  // Only an exact name is a key of the version file; other texts are cleaned
  // and looked up in the metadata.
  EXPECT_EQ(m.get_package_version("tarvo==1.4.0"), "9.9.9");
}

TEST_F(InstallerTest, WithoutVersionFileTheMetadataAnswersOrNothingDoes) {
  auto cfg = config();
  FrozenPackageManager m({}, cfg, frozen());
  // A missing version file is no error and leaves the map empty, unlike one with bad content,
  // which fails the construction.
  EXPECT_TRUE(m.packaged_versions().empty());
  LogCapture logs;
  EXPECT_EQ(m.get_package_version("tarvo"), std::nullopt);
  EXPECT_TRUE(logs.contains(Level::DEBUG, "Package not found: tarvo"));

  write_file(pc_dir + "/velderx.pc", "Version: 2.1.0\n");
  append_package_search_path(pc_dir);
  // Cleaning drops the space, the digit and the dot but keeps the letters, so "velder 2.x" is
  // looked up as velderx, the name of the file written above.
  EXPECT_EQ(m.get_package_version("velder 2.x"), "2.1.0");
}

TEST_F(InstallerTest, TheVersionFileNameComesFromTheConfiguration) {
  write_file(unpack + "/other.VERSION", R"({"tarvo": "1.0.0"})");
  auto cfg = config({{"versions_file_name", std::string("other.VERSION")}});
  EXPECT_EQ(FrozenPackageManager({}, cfg, frozen()).get_package_version("tarvo"), "1.0.0");
}

TEST_F(InstallerTest, AVersionFileThatIsNotAJsonObjectFailsTheConstruction) {
  auto cfg = config();
  // No JSON at all, an array, and an object whose value is a number: versions have to be strings.
  for (const char* bad : {"{not json", "[\"tarvo\", \"1.0\"]", R"({"tarvo": 1})"}) {
    write_file(unpack + "/pkgs.VERSION", bad);
    EXPECT_THROW(FrozenPackageManager({}, cfg, frozen()), omblen::ValueError) << bad;
  }
}

TEST_F(InstallerTest, LookupFailuresOtherThanAbsenceAreLoggedAndPassedOn) {
  // The metadata file exists but has no Version line, which counts as a failure and not as an
  // absent package.
  write_file(pc_dir + "/ops.pc", "Name: ops\n");
  append_package_search_path(pc_dir);
  auto cfg = config();
  FrozenPackageManager m({}, cfg, frozen());
  LogCapture logs;
  try {
    m.get_package_version("ops 1.0");
    FAIL() << "no error";
  } catch (const omblen::ValueError& e) {
    bool logged = false;
    // The record must hold the text as the caller gave it, the message of the exception and a
    // non-empty trace.
    for (const auto& r : logs.records())
      if (r.level == Level::ERROR &&
          r.message == std::string("Retrieving package version for ops 1.0 failed.\nOutput:\n") + e.what())
        logged = !r.trace.empty();
    EXPECT_TRUE(logged);
  }
}

TEST_F(InstallerTest, AVersionOnlyManagerRefusesInstallsAndResets) {
  auto cfg = config();
  FrozenPackageManager m({}, cfg, frozen());
  EXPECT_FALSE(m.supports_installations());
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const NotAllowed& e) {
      return std::string(e.what());
    }
    return std::string("no NotAllowed");
  };
  EXPECT_EQ(message([&] { m.install("tarvo-ops-sample==1.0"); }), "package installation not allowed");
  EXPECT_EQ(message([&] { m.reset(); }), "reset not allowed");
  EXPECT_EQ(message([&] { (void)m.install_to(); }), "NO INSTALLATIONS_ALLOWED");
  // The script writes args on each run, so its absence shows that the installer was not started.
  EXPECT_FALSE(exists(dir / "args"));
  EXPECT_EQ(m.str(),
            "FrozenPackageManager(install_to=[NO INSTALLATIONS ALLOWED], index_url=None, "
            "installer_config_file=NOT SET)");
}

TEST_F(InstallerTest, AnExtensionFolderPreparesTheInstallersEnvironmentAndTheSearchPath) {
  const std::string ext = dir / "ext";
  auto cfg = config();
  FrozenPackageManager m({ext, "https://index.test/simple", dir / "installer.conf"}, cfg, frozen());
  // A second manager on the same folder must not add it to the search path again.
  FrozenPackageManager again({ext, std::nullopt, ""}, cfg, frozen());
  EXPECT_EQ(m.install_to(), ext);
  EXPECT_EQ(m.environment().at("OPS_INSTALL_PATH"), ext);
  EXPECT_EQ(m.environment().at("TMP"), dir / "installer-tmp");
  EXPECT_EQ(m.environment().at(INSTALLER_CONFIG_VARIABLE), dir / "installer.conf");
  EXPECT_EQ(again.environment().count(INSTALLER_CONFIG_VARIABLE), 0u);  // an empty file name sets nothing
  auto path = package_search_path();
  EXPECT_EQ(path.back(), ext);
  EXPECT_EQ(std::count(path.begin(), path.end(), ext), 1);
  EXPECT_EQ(m.str(), "FrozenPackageManager(install_to=" + ext +
                         ", index_url=https://index.test/simple, installer_config_file=" +
                         (dir / "installer.conf") + ")");
}

TEST_F(InstallerTest, InstallRunsTheInstallerWithTheExactCommandLine) {
  const std::string ext = dir / "ext";
  auto cfg = config();
  FrozenPackageManager m({ext, std::nullopt, std::nullopt}, cfg, frozen());
  LogCapture logs;
  // The spaces around == are gone in the arguments below, as the requirement is parsed and written
  // out again; the script then writes version 1.0 into ext.
  EXPECT_EQ(m.install("tarvo-ops-sample == 1.0"), "1.0");
  EXPECT_EQ(recorded_args(),
            (std::vector<std::string>{"install", "--upgrade", "--upgrade-strategy=only-if-needed", "--target",
                                      ext, "--no-version-check", "tarvo-ops-sample==1.0"}));
  EXPECT_TRUE(recorded_env_has("TMP=" + (dir / "installer-tmp")));
  EXPECT_TRUE(recorded_env_has("OPS_INSTALL_PATH=" + ext));
  EXPECT_TRUE(logs.contains(Level::DEBUG, "Output:\ninstalled tarvo-ops-sample\nwarning: noise\n"));
  // The folder was created for the install.
  EXPECT_TRUE(exists(ext + "/tarvo-ops-sample.pc"));
}

TEST_F(InstallerTest, AnIndexUrlComesRightBeforeTheRequirement) {
  auto cfg = config();
  FrozenPackageManager m({dir / "ext", "https://index.test/simple", std::nullopt}, cfg, frozen());
  // The parts of the version range come out as <2,>=1.0, in another order than given. The script
  // finds no == to cut at and writes the whole requirement as the version, so the test looks at
  // the arguments alone.
  m.install("ops[cli]>=1.0,<2");
  auto args = recorded_args();
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(args.end() - 3, args.end())),
            (std::vector<std::string>{"-i", "https://index.test/simple", "ops[cli]<2,>=1.0"}));
}

TEST_F(InstallerTest, ResetEmptiesTheExtensionFolder) {
  const std::string ext = dir / "ext";
  std::filesystem::create_directory(tarvo_test::utf8_path(ext));
  write_file(ext + "/old.pc", "Version: 1\n");
  auto cfg = config();
  FrozenPackageManager m({ext, std::nullopt, std::nullopt}, cfg, frozen());
  m.reset();
  EXPECT_TRUE(exists(ext));
  EXPECT_TRUE(tarvo_test::list_dir(ext).empty());
  // Reset has to work without the folder too, and creates it again.
  std::filesystem::remove_all(ext);
  m.reset();
  EXPECT_TRUE(exists(ext));
}

TEST_F(InstallerTest, AFailedInstallLogsTheOutputAndRaisesInstallationError) {
  // The script still writes its .pc file and its output with this setting, so the exit code alone
  // makes the install fail.
  write_file(exit_code, "1");
  auto cfg = config();
  FrozenPackageManager m({dir / "ext", std::nullopt, std::nullopt}, cfg, frozen());
  LogCapture logs;
  try {
    m.install("tarvo-ops-sample==1.0");
    FAIL() << "no error";
  } catch (const InstallationError& e) {
    EXPECT_STREQ(e.what(), "Installation of requirement tarvo-ops-sample==1.0 failed.");
    try {
      // Rethrows the ProcessError carried inside e; with no cause inside it simply returns, and
      // the next line then reports that.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const ProcessError& cause) {
      EXPECT_EQ(cause.return_code(), 1);
    }
  }
  bool logged = false;
  for (const auto& r : logs.records())
    logged |= r.level == Level::ERROR &&
              r.message ==
                  "Installation of requirement tarvo-ops-sample==1.0 failed.\nOutput:\ninstalled "
                  "tarvo-ops-sample\nwarning: noise\n" &&
              !r.trace.empty();
  EXPECT_TRUE(logged);
}

TEST_F(InstallerTest, AnInstallerThatCannotStartAndABadRequirementPassUnchanged) {
  auto cfg = config({{"installer_exe", dir / "missing-installer"}});
  FrozenPackageManager m({dir / "ext", std::nullopt, std::nullopt}, cfg, frozen());
  // An installer that cannot start gives IOError as it is, without the InstallationError that
  // wraps a bad exit code.
  EXPECT_THROW(m.install("ops==1.0"), omblen::IOError);
  auto good = config();
  FrozenPackageManager n({dir / "ext", std::nullopt, std::nullopt}, good, frozen());
  EXPECT_THROW(n.install("ops==not a version"), InvalidRequirement);
  // The bad requirement is rejected before the working installer of the second manager is started,
  // so the script has left no args file.
  EXPECT_FALSE(exists(dir / "args"));
}

// Turning upgrade off leaves out the strategy as well, even though one is set. The last flag works
// the other way round: true omits --no-version-check, false adds it.
TEST(InstallerCommand, SettingsLeaveOutWhatTheyTurnOff) {
  Requirement r = parse_requirement("ops==1.0");
  EXPECT_EQ(
      installer_command("inst", "/ext", std::nullopt, r, {false, UpgradeStrategy::ONLY_IF_NEEDED, true}),
      (std::vector<std::string>{"inst", "install", "--target", "/ext", "ops==1.0"}));
  EXPECT_EQ(installer_command("inst", std::nullopt, std::nullopt, r, {true, UpgradeStrategy::EAGER, false}),
            (std::vector<std::string>{"inst", "install", "--upgrade", "--upgrade-strategy=eager",
                                      "--no-version-check", "ops==1.0"}));
  EXPECT_EQ(upgrade_strategy_word(UpgradeStrategy::ONLY_IF_NEEDED), "only-if-needed");
}

TEST_F(InstallerTest, NonFrozenInstallerInstallsWhereTheInstallerPutsTheAgentsPackages) {
  append_package_search_path(pc_dir);
  auto cfg = config();
  Installer m({std::nullopt, std::nullopt, dir / "installer.conf"}, cfg);
  // The same lookup finds nothing here and 2.0.0 after the install, so a miss must not be
  // remembered.
  EXPECT_EQ(m.get_package_version("tarvo"), std::nullopt);
  // With no location there is no --target argument, and the script falls back to pc_dir, which is
  // on the search path.
  EXPECT_EQ(m.install("tarvo==2.0.0"), "2.0.0");
  EXPECT_EQ(recorded_args(),
            (std::vector<std::string>{"install", "--upgrade", "--upgrade-strategy=only-if-needed",
                                      "--no-version-check", "tarvo==2.0.0"}));
  EXPECT_TRUE(recorded_env_has(std::string(INSTALLER_CONFIG_VARIABLE) + "=" + (dir / "installer.conf")));
  EXPECT_EQ(m.get_package_version("tarvo"), "2.0.0");
  // Without a location there is no folder of its own to empty, so reset is refused.
  EXPECT_THROW(m.reset(), NotAllowed);
}

TEST_F(InstallerTest, NonFrozenInstallerWithALocationInstallsIntoIt) {
  auto cfg = config();
  const std::string env_dir = dir / "private-env";
  Installer m({env_dir, std::nullopt, std::nullopt}, cfg);
  EXPECT_EQ(m.install("ops==1.2"), "1.2");
  auto args = recorded_args();
  EXPECT_NE(std::find(args.begin(), args.end(), env_dir), args.end());
  EXPECT_TRUE(exists(env_dir + "/ops.pc"));
  m.reset();
  EXPECT_TRUE(tarvo_test::list_dir(env_dir).empty());
}

TEST_F(InstallerTest, FactoryChoosesTheManagerAndItsFolder) {
  auto cfg = config();
  {
    // Default options ask for no installations, so the frozen manager gets no folder.
    auto m = get_package_manager({}, cfg, frozen());
    auto* f = dynamic_cast<FrozenPackageManager*>(m.get());
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->supports_installations());
    EXPECT_THROW(m->install("ops==1.0"), NotAllowed);
  }
  {
    // Without installations a given folder is not passed on.
    auto m = get_package_manager({false, dir / "given", std::nullopt, std::nullopt}, cfg, frozen());
    EXPECT_FALSE(dynamic_cast<FrozenPackageManager&>(*m).supports_installations());
  }
  {
    // With installations on, a missing folder is filled in from ops_install_path, here ops, and a
    // given one takes precedence.
    auto m = get_package_manager({true, std::nullopt, "https://i.test", std::nullopt}, cfg, frozen());
    auto& f = dynamic_cast<FrozenPackageManager&>(*m);
    EXPECT_EQ(f.install_to(), dir / "ops");
    EXPECT_EQ(f.index_url(), "https://i.test");
    auto g = get_package_manager({true, dir / "given", std::nullopt, std::nullopt}, cfg, frozen());
    EXPECT_EQ(dynamic_cast<FrozenPackageManager&>(*g).install_to(), dir / "given");
  }
  // Outside the single-file executable the factory makes an Installer, whose folder, when
  // installations are on and none is given, comes from ops_environment, here ops-env. With default
  // options it gets no location at all.
  const FrozenRuntime normal{false, std::nullopt};
  {
    auto m = get_package_manager({}, cfg, normal);
    auto* i = dynamic_cast<Installer*>(m.get());
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->location(), std::nullopt);
    auto w = get_package_manager({true, std::nullopt, std::nullopt, std::nullopt}, cfg, normal);
    EXPECT_EQ(dynamic_cast<Installer&>(*w).location(), dir / "ops-env");
    auto g = get_package_manager({true, dir / "given", std::nullopt, std::nullopt}, cfg, normal);
    EXPECT_EQ(dynamic_cast<Installer&>(*g).location(), dir / "given");
  }
}

}  // namespace
}  // namespace tarvo::executor::installer
