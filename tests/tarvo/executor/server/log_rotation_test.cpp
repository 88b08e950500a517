// The daemon's log file under rotation: logrotate renames (or removes) the file
// and sends no signal; the daemon's next record must land in a new file under
// the configured name, and nothing of it in the old one. And the daemon's own
// size bound on its log files.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <thread>

#include "omblen/json.hpp"
#include "omblen/log/config.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"
#include "tarvo/log/init_logging.hpp"

namespace tarvo_test {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The message texts of the envelopes in a log file; none when it is missing.
std::vector<std::string> messages(const std::string& path) {
  std::vector<std::string> out;
  if (!exists(path)) return out;
  const std::string text = read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a record still being written
    std::string line = text.substr(start, end - start);
    start = end + 1;
    constexpr std::string_view cookie = "@cee:";
    if (line.rfind(cookie, 0) != 0) continue;
    try {
      omblen::Json e = omblen::loads(line.substr(cookie.size()));
      out.push_back(e["data"]["msg"].get<std::string>());
    } catch (...) {
    }
  }
  return out;
}

bool has_message(const std::string& path, const std::string& msg) {
  for (const auto& m : messages(path))
    if (m == msg) return true;
  return false;
}

bool wait_for_message(const std::string& path, const std::string& msg, int timeout_ms = 5000) {
  return tarvo_test::eventually([&] { return has_message(path, msg); }, std::chrono::milliseconds(timeout_ms),
                                std::chrono::milliseconds(20));
}

// What a rotation leaves behind at the log file's name.
struct Rotation {
  const char* name;
  bool keeps_old_file;  // the old records are under {file}.1 afterwards
  std::function<void(const std::string& file)> rotate;
};

void PrintTo(const Rotation& r, std::ostream* os) { *os << r.name; }

void rename_file(const std::string& file) {
  ASSERT_EQ(std::rename(file.c_str(), (file + ".1").c_str()), 0) << file;
}

const Rotation ROTATIONS[] = {
    // logrotate with nocreate: the writer makes the new file itself.
    {"Renamed", true, [](const std::string& f) { rename_file(f); }},
    // logrotate with create: an empty file is already waiting under the name.
    {"RenamedAndCreated", true,
     [](const std::string& f) {
       rename_file(f);
       int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
       ASSERT_GE(fd, 0) << f;
       ::close(fd);
     }},
    // An operator deletes the file.
    {"Removed", false, [](const std::string& f) { ASSERT_EQ(::unlink(f.c_str()), 0) << f; }},
};

class LogRotationTest : public ::testing::TestWithParam<Rotation> {};

TEST_P(LogRotationTest, NextRequestIsLoggedToANewFileUnderTheConfiguredName) {
  const Rotation& rotation = GetParam();
  DaemonEnv env;
  auto daemon = env.start();
  ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  const std::string file = env.server_log_path;
  HttpsClient client(env.port, env.client());

  auto submit = [&] {
    auto a = client.request("POST", std::string(BASE) + "/jobs", R"({"package":"ops","method":"run"})");
    EXPECT_EQ(a.status, 201) << a.body;
    return "New job: " + omblen::loads(a.body)["id"].get<std::string>() + " ops:run";
  };

  std::string previous = submit();
  ASSERT_TRUE(wait_for_message(file, previous)) << daemon->log();

  // Twice: a handler that reopens only once would lose the second rotation.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("rotation " + std::to_string(round));
    if (exists(file + ".1")) {
      ASSERT_EQ(std::rename((file + ".1").c_str(), (file + ".2").c_str()), 0);
    }
    rotation.rotate(file);
    if (::testing::Test::HasFatalFailure()) return;

    const std::string line = submit();
    ASSERT_TRUE(wait_for_message(file, line)) << "new " << file << ":\n"
                                              << (exists(file) ? read_file(file) : "(missing)");
    EXPECT_FALSE(has_message(file, previous)) << "the new file holds records of the old one";
    if (rotation.keeps_old_file) {
      EXPECT_TRUE(has_message(file + ".1", previous));
      EXPECT_FALSE(has_message(file + ".1", line)) << "a record went to the rotated file";
    }
    previous = line;
  }

  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
}

INSTANTIATE_TEST_SUITE_P(Daemon, LogRotationTest, ::testing::ValuesIn(ROTATIONS),
                         [](const ::testing::TestParamInfo<Rotation>& info) {
                           return std::string(info.param.name);
                         });

// The shipped set-up with both log files bounded at `max_bytes`, keeping
// `backups` turned files.
std::string bounded_setup(const std::string& dir, std::uint64_t max_bytes, unsigned backups) {
  const std::string shipped = "logging/agent-server.yaml";
  omblen::Json config =
      omblen::log::load_yaml(read_file(tarvo::log::settings_data_directory(shipped) + "/" + shipped));
  for (const char* handler : {"file", "access_file"}) {
    config["handlers"][handler]["maxBytes"] = max_bytes;
    config["handlers"][handler]["backupCount"] = backups;
  }
  const std::string path = dir + "/bounded.yaml";
  write_file(path, omblen::compact_json_str(config));
  return path;
}

// A bounded run of intakes past both bounds several times over: the server
// log and the access log each stay within the bound, with the turned files
// kept and no more, every file holding whole lines, the newest records in
// the file under the configured name.
TEST(LogSizeBound, TheServerLogAndTheAccessLogStayWithinTheirBound) {
  constexpr std::uint64_t bound = 16 * 1024;
  constexpr unsigned backups = 2;
  DaemonEnv env;
  env.options["server.log.config"] = bounded_setup(env.dir.path(), bound, backups);
  auto daemon = env.start();
  ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  const std::string server_log = env.server_log_path;
  const std::string access_log = std::filesystem::path(server_log).parent_path() / "access.log";

  // About 1 KiB of server log and 250 bytes of access log each.
  HttpsClient client(env.port, env.client());
  std::string last_job, last_request;
  for (int i = 0; i < 300; ++i) {
    auto a = client.request("POST", std::string(BASE) + "/jobs", R"({"package":"ops","method":"run"})");
    ASSERT_EQ(a.status, 201) << a.body;
    last_job = omblen::loads(a.body)["id"].get<std::string>();
    last_request = a.headers["x-request-id"];
  }
  ASSERT_TRUE(wait_for_message(server_log, "New job: " + last_job + " ops:run")) << daemon->log();
  ASSERT_TRUE(eventually(
      [&] { return exists(access_log) && read_file(access_log).find(last_request) != std::string::npos; },
      std::chrono::seconds(10), std::chrono::milliseconds(20)))
      << "the last access record is not in " << access_log;

  for (const std::string& file : {server_log, access_log}) {
    SCOPED_TRACE(file);
    for (unsigned n = 0; n <= backups; ++n) {
      const std::string f = n == 0 ? file : file + "." + std::to_string(n);
      ASSERT_TRUE(exists(f)) << f;
      const std::string text = read_file(f);
      EXPECT_LE(text.size(), bound) << f;
      EXPECT_TRUE(!text.empty() && text.back() == '\n') << f << " does not end with a whole line";
    }
    EXPECT_FALSE(exists(file + "." + std::to_string(backups + 1))) << "more turned files than kept";
  }
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
}

// The shipped logrotate rules, run by the real logrotate with a state file of
// the test on files in a temporary directory (the rules' directory and owner
// changed, nothing else): a file above maxsize is turned at the next run,
// though no day has passed, and a small one is left.
TEST(LogrotateRules, AFileAboveItsMaxsizeIsTurnedAtTheNextRunAndASmallOneIsLeft) {
  if (std::system("command -v logrotate >/dev/null 2>&1") != 0) GTEST_SKIP() << "logrotate is not installed";
  TempDir dir;
  std::string rules = read_file(std::string(TARVO_TEST_SOURCE_DIR) + "/packaging/logrotate/tarvo");
  const auto replace = [&](const std::string& from, const std::string& to) {
    const std::size_t at = rules.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in the rules";
    rules.replace(at, from.size(), to);
  };
  replace("/var/log/tarvo/", dir.path() + "/");
  const struct passwd* user = ::getpwuid(::getuid());
  const struct group* group = ::getgrgid(::getgid());
  ASSERT_TRUE(user && group);
  replace("su tarvo tarvo", std::string("su ") + user->pw_name + " " + group->gr_name);
  const std::string conf = dir.path() + "/rules";
  write_file(conf, rules);
  ASSERT_EQ(::chmod(conf.c_str(), 0644), 0);  // logrotate refuses rules others may write

  struct Case {
    const char* name;
    off_t size;
    bool turned;
  } cases[] = {
      {"server.log", 1024, false},
      {"access.log", 101 * 1024 * 1024, true},  // above maxsize 100M
      {"worker.log", 99 * 1024 * 1024, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/" + c.name;
    write_file(path, "a record\n");
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);  // sparse: no disk taken
  }
  const std::string run =
      "logrotate -s '" + dir.path() + "/state' '" + conf + "' >'" + dir.path() + "/out' 2>&1";
  ASSERT_EQ(std::system(run.c_str()), 0) << read_file(dir.path() + "/out");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name;
    // Into old/, where no name meets the numbered files the daemon turns.
    EXPECT_EQ(exists(dir.path() + "/old/" + c.name + ".1"), c.turned);
    EXPECT_FALSE(exists(path + ".1"));
    // nocreate: the writer makes the new file with its next record.
    EXPECT_EQ(exists(path), !c.turned);
  }
}

}  // namespace
}  // namespace tarvo_test
