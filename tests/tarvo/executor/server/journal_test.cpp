// The daemon's errors in the journal: with the shipped logging set-up, an
// ERROR record goes to stderr as one journal line when stderr is the stream
// that JOURNAL_STREAM names, and stderr anywhere else gets no copy of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "tarvo/executor/server/daemon_fixture.hpp"

namespace tarvo_test {
namespace {

std::string stream_id(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) out.push_back(line);
  return out;
}

struct Stderr {
  const char* name;
  // JOURNAL_STREAM for a daemon whose stderr is `stderr_path` (nullopt:
  // none); `other` is another file.
  std::function<std::optional<std::string>(const std::string& stderr_path, const std::string& other)> value;
  bool journal;
};

void PrintTo(const Stderr& s, std::ostream* os) { *os << s.name; }

class DaemonJournal : public ::testing::TestWithParam<Stderr> {};

TEST_P(DaemonJournal, AnErrorIsOneJournalLineOnlyWhenStderrIsTheJournal) {
  DaemonEnv env;
  write_file(env.log_path, "");
  const std::string other = env.dir / "other";
  write_file(other, "");
  const std::optional<std::string> value = GetParam().value(env.log_path, other);
  // The test run's own JOURNAL_STREAM, if any, is not the daemon's.
  ScopedEnv unset("JOURNAL_STREAM", std::nullopt);
  std::map<std::string, std::string> extra;
  if (value) extra["JOURNAL_STREAM"] = *value;
  auto daemon = env.start(extra);
  ASSERT_TRUE(daemon->wait_serving()) << daemon->log();

  // A list that does not parse: the reload fails with an ERROR record.
  env.options["server.allowed_clients.jobs"] = "orchestrator,,client";
  env.write_ini();
  ASSERT_EQ(::kill(daemon->pid(), SIGHUP), 0);
  const std::string error = "Cannot reload the client rules; keeping what is in use: ";
  ASSERT_TRUE(eventually([&] { return !lines_with(read_file(env.server_log_path), error).empty(); },
                         std::chrono::seconds(20)))
      << daemon->log();
  EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();

  EXPECT_EQ(lines_with(daemon->log(), "ERROR " + error).size(), GetParam().journal ? 2u : 1u)
      << daemon->log();
  const std::string stderr_text = read_file(env.log_path);
  const std::vector<std::string> journal = lines_with(stderr_text, error);
  if (GetParam().journal) {
    ASSERT_EQ(journal.size(), 1u) << stderr_text;
    EXPECT_EQ(journal[0].rfind("<3>ERROR " + error, 0), 0u) << journal[0];
  } else {
    EXPECT_TRUE(journal.empty()) << stderr_text;
  }
  // Below ERROR, records stay out of the journal.
  EXPECT_TRUE(lines_with(stderr_text, "Reloaded the log files").empty()) << stderr_text;
  EXPECT_FALSE(lines_with(read_file(env.server_log_path), "Reloaded the log files").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Stderr, DaemonJournal,
    ::testing::Values(Stderr{"journal", [](auto& path, auto&) { return stream_id(path); }, true},
                      Stderr{"unset", [](auto&, auto&) { return std::nullopt; }, false},
                      Stderr{"another_file", [](auto&, auto& other) { return stream_id(other); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo_test
