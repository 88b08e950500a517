// tarvo-ex-api --check-config and the configuration file rules, as an
// operator meets them: the real daemon as a child process over files made for
// the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "tarvo/executor/server/daemon_fixture.hpp"
#include "tarvo/executor/settings_table.hpp"
#include "velder/datasource/engine.hpp"

namespace tarvo_test {
namespace {

// Runs the real daemon binary over configuration files written for each test and compares its exit
// status, stdout and stderr with exact text. A test fills the options of a DaemonEnv, writes them
// out with write_ini, adds raw lines with append where it needs other prefixes, and only then runs
// the check, since the child process sees nothing but the file and its environment. The settings
// report is expected on stdout, problems and warnings on stderr behind "tarvo-ex-api: ". Some
// tests then start the daemon from the same environment, to hold the check's answer against what a
// start does.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final newline yields no empty last element: "a\nb\n" gives two lines. The tests rely on this
  // when they count problems or take back() as the last line printed.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, so a value with extra text after it does not pass: "server.port = 1" is
// not found in "server.port = 12".
bool has_line(const std::string& text, const std::string& line) {
  const auto all = lines_of(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

// Any failure of stat counts as absent, and a folder counts as existing just as a file does.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Rewrites the file as its old content plus the text, with no separator between them, so the old
// content has to end in a newline for the first added key to get a line of its own.
void append(const std::string& path, const std::string& text) { write_file(path, read_file(path) + text); }

CommandResult check_config(const DaemonEnv& env, std::vector<std::string> vars = {}) {
  // The NAME=value words must stand before "timeout", where env takes them as assignments; after
  // it they would be arguments. WORK_PATH comes first, so an entry in vars with the same name
  // would override it.
  std::vector<std::string> argv{"env", "WORK_PATH=" + env.work_path};
  argv.insert(argv.end(), vars.begin(), vars.end());
  // A check that hangs is ended by timeout, whose status 124 is neither the 0 nor the 1 that the
  // tests expect.
  for (std::string a : {std::string("timeout"), std::string("20"), std::string(TARVO_DAEMON_PATH),
                        std::string("--check-config"), std::string("--config"), env.ini_path})
    argv.push_back(a);
  return run_command(argv);
}

TEST(CheckConfig, AGoodConfigurationListsEverySettingWithItsSourceAndChangesNothing) {
  DaemonEnv env;
  env.options["queue.password"] = "s3cret-pw";
  env.options["agent.log.file"] = env.dir / "agent.log";
  // The general rule and the upgrade rule differ on purpose: the report must show upgrade with its
  // own list, without mon-*, and status falling back to the general list.
  env.options["server.allowed_clients"] = "orchestrator, mon-*";
  env.options["server.allowed_clients.upgrade"] = "orchestrator";
  env.write_ini();
  // Shorter prefixes, and a zero that a number lookup skips as unset.
  append(env.ini_path, "morva.queue.name = jobs\nmorva.tarvo.server.idle_timeout = 0\n");
  // Taken after the file is complete, so that the comparison at the end sees only what the check
  // itself did.
  const std::vector<std::string> before = list_dir(env.dir.path());

  CommandResult r = check_config(env, {"TARVO_DIR=/srv/elsewhere"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // An empty stderr also shows that the keys given under shorter prefixes raise no warning.
  EXPECT_EQ(r.err, "");
  const std::string p = "morva.tarvo.executor.";
  // Each line is the key, its value, two spaces and the source in brackets. An unset key has an
  // empty value, which leaves three spaces after the equals sign. A password that is set shows as
  // ***, one that is not set stays blank.
  for (const std::string& line : std::vector<std::string>{
           "config file = " + env.ini_path + "  (--config)",
           "WORK_PATH = " + env.work_path + "  (environment WORK_PATH)",
           "server.port = " + env.options["server.port"] + "  (ini " + p + "server.port)",
           "queue.name = jobs  (ini morva.queue.name)",
           "queue.password = ***  (ini " + p + "queue.password)",
           "store.password =   (not set)",
           "tarvo_dir = /srv/elsewhere  (environment TARVO_DIR)",
           "server.idle_timeout = 60  (built-in default)",
           "store.name =   (not set)",
           "queue.path = " + env.prefix_dir + "  (built-in default)",
           "agent.log.file = " + env.dir / "agent.log" + "  (ini " + p + "agent.log.file)",
           "client rule upgrade: orchestrator (server.allowed_clients.upgrade)",
           "client rule status: orchestrator, mon-* (server.allowed_clients)",
       })
    EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
  // Searches the whole output, not just the password's own line, so the value may not turn up
  // anywhere in the report.
  EXPECT_EQ(r.out.find("s3cret-pw"), std::string::npos);
  // Stops the test here when nothing was printed, because back() on an empty vector is undefined.
  ASSERT_FALSE(lines_of(r.out).empty());
  EXPECT_EQ(lines_of(r.out).back(), "Configuration OK");
  // Every setting of the table has its line.
  for (const auto& row : tarvo::executor::SETTINGS()) {
    if (!tarvo::executor::is_family(row)) {
      // The leading newline ties the key to the start of a line, so a longer key that merely ends
      // in the same text does not count. No setting is missed by this, as the report opens with
      // the config file line.
      EXPECT_NE(r.out.find("\n" + std::string(row.key) + " = "), std::string::npos) << row.key;
    }
  }

  // Neither the queue and store folders nor the log file were made.
  EXPECT_TRUE(list_dir(env.prefix_dir).empty());
  EXPECT_FALSE(exists(env.server_log_path));
  EXPECT_EQ(list_dir(env.dir.path()), before);
}

// Each problem is one line, a start with the same configuration fails where
// the check says it would, and the exit status is 1.
TEST(CheckConfig, ABadConfigurationExitsOneWithOneLinePerProblem) {
  // Setup and expected text are functions because the paths in them belong to a DaemonEnv that
  // exists only once the case runs: setup changes it before the file is written, expected reads it
  // afterwards.
  struct Case {
    const char* what;
    std::function<void(DaemonEnv&)> setup;
    std::function<std::vector<std::string>(const DaemonEnv&)> expected;  // each the start of a line
    // Whether a real start must fail as well; false is for a problem that the check reports but a
    // start survives.
    bool start_fails;
  } cases[] = {
      {"missing certificate", [](DaemonEnv& e) { e.options["server.ssl_certificate"] = e.dir / "none.crt"; },
       [](const DaemonEnv& e) {
         // The / operator binds tighter than +, so the path is joined first and then placed in the
         // message.
         return std::vector<std::string>{"server.ssl_certificate " + e.dir / "none.crt" +
                                         ": No such file or directory"};
       },
       true},
      {"key that does not match the certificate",
       [](DaemonEnv& e) { e.options["server.ssl_private_key"] = e.pki.client_key; },
       [](const DaemonEnv& e) {
         // The key itself is a usable one from the same test PKI, but belongs to the client
         // certificate, so the failure is the mismatch and not an unreadable file.
         return std::vector<std::string>{"Cannot load private key " + e.pki.client_key +
                                         ": key values mismatch"};
       },
       true},
      {"unknown user", [](DaemonEnv& e) { e.options["service_user"] = "no-such-user-here"; },
       [](const DaemonEnv&) {
         return std::vector<std::string>{"service_user: getpwnam(): name not found: 'no-such-user-here'"};
       },
       true},
      {"unknown group", [](DaemonEnv& e) { e.options["service_group"] = "no-such-group-here"; },
       [](const DaemonEnv&) {
         return std::vector<std::string>{"service_group: getgrnam(): name not found: 'no-such-group-here'"};
       },
       true},
      {"queue path that is a file",
       [](DaemonEnv& e) {
         // The path exists, but as a plain file. Reaching for "queue" beneath it fails with
         // ENOTDIR, which is errno 20 on Linux, and the message names that inner path.
         write_file(e.dir / "plain-file", "");
         e.options["queue.path"] = e.dir / "plain-file";
       },
       [](const DaemonEnv& e) {
         return std::vector<std::string>{"No permissions to create " + e.dir / "plain-file" +
                                         " ([Errno 20] Not a directory: '" + e.dir / "plain-file/queue" +
                                         "')"};
       },
       true},
      {"log folder that does not exist",
       [](DaemonEnv& e) { e.options["server.log.file"] = e.dir / "no-folder/server.log"; },
       [](const DaemonEnv& e) {
         return std::vector<std::string>{"server.log.file " + e.dir / "no-folder/server.log" + ": folder " +
                                         e.dir / "no-folder" + ": No such file or directory"};
       },
       true},
      {"access log folder that does not exist",
       [](DaemonEnv& e) { e.options["access.log.file"] = e.dir / "no-folder/access.log"; },
       [](const DaemonEnv& e) {
         return std::vector<std::string>{"access.log.file " + e.dir / "no-folder/access.log" + ": folder " +
                                         e.dir / "no-folder" + ": No such file or directory"};
       },
       true},
      {"logging configuration that does not load",
       [](DaemonEnv& e) {
         // The bracket is never closed, so parsing fails. Only the start of the line is expected,
         // which leaves room for the parser's own details after it.
         write_file(e.dir / "bad.yaml", "version: 1\nhandlers: [\n");
         e.options["server.log.config"] = e.dir / "bad.yaml";
       },
       [](const DaemonEnv& e) { return std::vector<std::string>{e.dir / "bad.yaml" + " is not valid YAML"}; },
       true},
      {"port that is no number", [](DaemonEnv& e) { e.options["server.port"] = "https"; },
       [](const DaemonEnv&) {
         return std::vector<std::string>{"Configuration key server.port is not an integer: 'https'"};
       },
       true},
      {"slow resources given more threads than they may hold",
       [](DaemonEnv& e) { e.options["server.slow_threads"] = "65"; },
       [](const DaemonEnv&) {
         // 65 is the first value above the upper bound.
         return std::vector<std::string>{"server.slow_threads must be a whole number from 1 to 64, not 65"};
       },
       true},
      {"internal mode without its library", [](DaemonEnv& e) { e.options["type"] = "internal"; },
       [](const DaemonEnv&) {
         return std::vector<std::string>{
             "Internal mode needs the in-house platform library, but that dependency is missing"};
       },
       true},
      // The database backends are built as a start builds them, which checks
      // the names and the URL and connects to nothing.
      {"queue name that PostgreSQL cannot hold",
       [](DaemonEnv& e) {
         e.options["queue.type"] = "PostgresQueue";
         e.options["queue.name"] = "bad name";
       },
       [](const DaemonEnv&) {
         // The expected line depends on the build: with the relational layer the name is validated
         // and refused, without it the backend reports that database storage is unavailable.
         // Either way it is one problem.
         return std::vector<std::string>{velder::datasource::relational_layer_available()
                                             ? "Failed to validate: Parameter bad name failed validation"
                                             : velder::datasource::DATABASE_STORAGE_UNAVAILABLE};
       },
       true},
      // A value pasted into the URL or the server's command line would carry
      // more settings or URL parts than its own.
      {"lock timeout that carries a setting",
       [](DaemonEnv& e) {
         e.options["queue.type"] = "PostgresQueue";
         e.options["queue.name"] = "jobs";
         e.options["queue.server"] = "127.0.0.1";
         // The value begins with a valid duration, "1s", so a check of the beginning alone would
         // accept it; the whole value has to match. The same line is expected with or without the
         // relational layer.
         e.options["queue.lock_timeout"] = "1s -c statement_timeout=0";
       },
       [](const DaemonEnv&) {
         return std::vector<std::string>{
             "queue.lock_timeout must be a duration such as 5s, 500ms or 2min, not \"1s -c "
             "statement_timeout=0\""};
       },
       true},
      {"port that carries a URL tail",
       [](DaemonEnv& e) {
         e.options["store.type"] = "PostgresStore";
         e.options["store.server"] = "127.0.0.1";
         // Again a valid beginning, 5432, followed by text that would change the meaning of a URL.
         e.options["store.port"] = "5432/db?x=";
       },
       [](const DaemonEnv&) {
         return std::vector<std::string>{
             "store.port must be a port number from 1 to 65535, not \"5432/db?x=\""};
       },
       true},
      // The daemon starts, but refuses every job.
      {"queue type that names no backend", [](DaemonEnv& e) { e.options["queue.type"] = "linuxext4queue"; },
       [](const DaemonEnv&) { return std::vector<std::string>{"Unknown queue type \"linuxext4queue\""}; },
       false},
      {"three problems at once",
       [](DaemonEnv& e) {
         // Three unrelated settings are broken together to show that the check carries on after
         // the first problem. The order of the lines is not tested.
         e.options["server.ssl_ca_certs"] = e.dir / "none-ca.crt";
         e.options["service_user"] = "no-such-user-here";
         e.options["store.path"] = e.dir / "missing";
       },
       [](const DaemonEnv& e) {
         return std::vector<std::string>{
             "server.ssl_ca_certs " + e.dir / "none-ca.crt" + ": No such file or directory",
             "Cannot set up a store on " + e.dir / "missing" + ", path doesn't exist",
             "service_user: getpwnam(): name not found: 'no-such-user-here'"};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh environment for each case keeps one case's broken settings and files out of the
    // next.
    DaemonEnv env;
    c.setup(env);
    env.write_ini();
    CommandResult r = check_config(env);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::vector<std::string> got = lines_of(r.err);
    const std::vector<std::string> expected = c.expected(env);
    // The equal count, together with a match for each expected text, rules out additional lines on
    // stderr.
    EXPECT_EQ(got.size(), expected.size()) << r.err;
    for (const std::string& e : expected)
      EXPECT_TRUE(
          std::any_of(got.begin(), got.end(),
                      [&](const std::string& line) { return line.rfind("tarvo-ex-api: " + e, 0) == 0; }))
          << e << "\n"
          << r.err;
    EXPECT_EQ(r.out.find("Configuration OK"), std::string::npos);
    if (c.start_fails) {
      // Uses the same ini file that the check has just refused.
      auto d = env.start();
      auto code = d->wait_exit(10000);
      // An empty result means the daemon was still running when the wait ended. The assertion
      // guards the dereference below and also ends the loop, so later cases do not run.
      ASSERT_TRUE(code.has_value()) << "the daemon started";
      EXPECT_NE(*code, 0);
    }
  }
}

// A file named on the command line must be there; the built-in path may be
// missing (an empty configuration), also when it is named.
TEST(ConfigFile, ANamedFileThatCannotBeReadStopsTheStartWithOneLine) {
  TempDir dir;
  // One path does not exist and the other is the temporary folder itself, which exists but cannot
  // be read as a file.
  for (const std::string& path : {dir / "missing.ini", dir.path()}) {
    const std::string reason = path == dir.path() ? "Is a directory" : "No such file or directory";
    const std::string line = "tarvo-ex-api: Cannot read configuration file " + path + ": " + reason + "\n";
    // The plain start and the check must answer alike: same status, same single line on stderr and
    // nothing on stdout.
    for (bool check : {false, true}) {
      std::vector<std::string> argv{"timeout", "10", TARVO_DAEMON_PATH, "--config", path};
      if (check) argv.push_back("--check-config");
      CommandResult r = run_command(argv);
      EXPECT_EQ(r.exit_code, 1) << path;
      EXPECT_EQ(r.err, line);
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(ConfigFile, TheBuiltInPathMayBeMissingEvenWhenNamed) {
  // This path lies outside the test's own folders, so a machine that has a real configuration
  // there skips the test instead of reading it.
  if (exists(omblen::DEFAULT_FILENAME)) GTEST_SKIP() << omblen::DEFAULT_FILENAME << " exists here";
  for (bool named : {false, true}) {
    std::vector<std::string> argv{"timeout", "20", TARVO_DAEMON_PATH, "--check-config"};
    if (named) argv.insert(argv.end(), {"--config", omblen::DEFAULT_FILENAME});
    CommandResult r = run_command(argv);
    const std::vector<std::string> out = lines_of(r.out);
    ASSERT_FALSE(out.empty()) << r.err;
    // The two runs differ only in the source shown: "(--config; missing, so empty)" when named,
    // "(built-in default; missing, so empty)" when not.
    EXPECT_EQ(out.front(), std::string("config file = ") + omblen::DEFAULT_FILENAME + "  (" +
                               (named ? "--config" : "built-in default") + "; missing, so empty)");
    // The exit status is not tested and other messages may appear; only the complaint about an
    // unreadable file is ruled out.
    EXPECT_EQ(r.err.find("Cannot read configuration file"), std::string::npos) << r.err;
  }
}

// A mistyped key under the executor's own prefix is named at start; the
// shorter prefixes are shared with other services and stay quiet.
TEST(ConfigFile, AnUnknownKeyUnderTheExecutorsPrefixIsAWarning) {
  DaemonEnv env;
  env.options["server.prot"] = "2224";
  // A known key that must not be reported as unknown, neither by the check nor in the daemon's
  // log.
  env.options["agent.log.file"] = env.dir / "agent.log";
  env.write_ini();
  append(env.ini_path, "morva.tarvo.frobnicate = 1\nmorva.frobnicate = 1\n");
  // The text common to both outputs: the check puts "tarvo-ex-api: warning: " before it, the
  // daemon's log "WARNING ".
  const std::string warning = "Unknown configuration key morva.tarvo.executor.server.prot in " +
                              env.ini_path + ": no setting reads it";

  CommandResult r = check_config(env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Comparing the whole of stderr also proves that the two frobnicate keys, appended under shorter
  // prefixes, are not mentioned.
  EXPECT_EQ(r.err, "tarvo-ex-api: warning: " + warning + "\n");

  auto d = env.start();
  // The log is read only once the daemon serves, so the start has run its course, and the mistyped
  // key has not prevented it.
  ASSERT_TRUE(d->wait_serving()) << d->log();
  const std::string log = d->log();
  EXPECT_TRUE(has_line(log, "WARNING " + warning)) << log;
  EXPECT_EQ(log.find("frobnicate"), std::string::npos) << log;
  EXPECT_EQ(log.find("agent.log.file"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarvo_test
