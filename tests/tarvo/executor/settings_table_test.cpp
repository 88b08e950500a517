/*
 * Checks the table that describes the executor's settings: how a row's pattern matches a key,
 * which row a lookup picks, what form the rows must have, and which keys of a configuration file
 * are reported as unknown. The matcher is tried on fixed patterns, while the other tests run
 * against the real table, so editing a row can fail them with no change to the matching code. The
 * last test also writes a configuration file into a temporary directory and reads it back.
 */
#include "tarvo/executor/settings_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "tarvo/executor/config.hpp"

namespace {

using tarvo::executor::find_setting;
using tarvo::executor::key_matches;
using tarvo::executor::SETTINGS;

TEST(SettingsTable, FamiliesMatchTheirMembersOnly) {
  const struct {
    const char* pattern;
    const char* key;
    bool matches;
  } cases[] = {
      {"server.port", "server.port", true},
      {"server.port", "server.ports", false},
      {"{service_type}.log.file", "agent.log.file", true},
      {"{service_type}.log.file", "a.b.log.file", true},
      {"{service_type}.log.file", ".log.file", false},  // the name is not empty
      {"{service_type}.log.file", "agent.log.files", false},
      {"{service_type}.log.file", "log.file", false},
      {"server.allowed_clients*", "server.allowed_clients", true},
      {"server.allowed_clients*", "server.allowed_clients_file", true},
      {"server.allowed_clients*", "server.allowed", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(key_matches(c.pattern, c.key), c.matches) << c.pattern << " / " << c.key;
}

// server.log.file and worker.log.file fit the {service_type}.log.file pattern too, so comparing
// the key of the returned row is what proves the exact row was preferred.
TEST(SettingsTable, AnExactRowWinsOverAFamily) {
  ASSERT_NE(find_setting("server.log.file"), nullptr);
  EXPECT_STREQ(find_setting("server.log.file")->key, "server.log.file");
  EXPECT_STREQ(find_setting("worker.log.file")->key, "worker.log.file");
  ASSERT_NE(find_setting("agent.log.file"), nullptr);
  EXPECT_STREQ(find_setting("agent.log.file")->key, "{service_type}.log.file");
  EXPECT_EQ(find_setting("server.prot"), nullptr);
  EXPECT_EQ(find_setting(""), nullptr);
}

// Keys are looked up in lower case, so a row in another case or a second row
// for one key would never be found; secrets are the passwords.
TEST(SettingsTable, RowsAreUniqueLowerCaseAndOnlyPasswordsAreSecret) {
  std::set<std::string> keys, secrets;
  for (const auto& row : SETTINGS()) {
    const std::string key = row.key;
    // insert() reports false in second when the key is already in the set, which is how a
    // duplicate row shows up.
    EXPECT_TRUE(keys.insert(key).second) << key;
    for (char c : key) EXPECT_FALSE(c >= 'A' && c <= 'Z') << key;
    if (row.secret) secrets.insert(key);
    if (tarvo::executor::is_family(row)) {
      EXPECT_EQ(row.posix, nullptr) << key;
    }
  }
  EXPECT_EQ(secrets, (std::set<std::string>{"queue.password", "store.password"}));
}

TEST(SettingsTable, UnknownKeysAreThoseUnderTheExecutorsOwnPrefixThatNoRowNames) {
  tarvo_test::TempDir dir;
  tarvo_test::write_file(dir / "config.ini",
                         "[config-default]\n"
                         "morva.tarvo.executor.server.prot = 2224\n"
                         "MORVA.TARVO.EXECUTOR.Queue.Name = jobs\n"
                         "morva.tarvo.executor.agent.log.file = /var/log/agent.log\n"
                         "morva.tarvo.executor.server.allowed_clients = a,b\n"
                         "morva.tarvo.executor.log.file = /x\n"
                         "morva.tarvo.executorx = 1\n"
                         "morva.tarvo.frobnicate = 1\n"
                         "morva.frobnicate = 1\n"
                         "frobnicate = 1\n"
                         "[other]\n"
                         "morva.tarvo.executor.in.another.section = 1\n");
  omblen::FileConfig config(tarvo::executor::CONFIG_PREFIX, dir / "config.ini");
  // log.file is unknown because its family needs a name before the dot, and server.prot because no
  // row has it. Queue.Name is recognised despite its capitals, and executorx lacks the dot that
  // ends the prefix. The result is sorted: log.file comes first although the file lists it later.
  EXPECT_EQ(tarvo::executor::unknown_keys(config),
            (std::vector<std::string>{"morva.tarvo.executor.log.file", "morva.tarvo.executor.server.prot"}));
}

}  // namespace
