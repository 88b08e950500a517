#include "tarvo/executor/settings_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "support/test_support.hpp"
#include "tarvo/executor/config.hpp"

namespace {

using tarvo::executor::find_setting;
using tarvo::executor::key_matches;
using tarvo::executor::SETTINGS;

// The backticked names of a cell, in order.
std::vector<std::string> backticked(const std::string& cell) {
  std::vector<std::string> out;
  for (std::size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open + 1)) {
    const std::size_t close = cell.find('`', open + 1);
    if (close == std::string::npos) break;
    out.push_back(cell.substr(open + 1, close - open - 1));
    open = close;
  }
  return out;
}

std::string trimmed(std::string text) {
  text.erase(0, text.find_first_not_of(' '));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

struct Documented {
  std::string default_text;  // without backticks; "none" when the key has no default
  std::string variable;
};

// The manual's table of configuration keys, by key. A row may name several
// keys ("`a.x`, `.y`" is a.x and a.y) with one default for all or one each.
std::map<std::string, Documented> manual_keys() {
  const std::string text = tarvo_test::read_file(std::string(TARVO_TEST_SOURCE_DIR) + "/docs/operating.md");
  std::istringstream in(text.substr(text.find("### Configuration keys")));
  std::map<std::string, Documented> out;
  bool in_table = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("|", 0) != 0) {
      if (in_table) break;
      continue;
    }
    in_table = true;
    std::vector<std::string> cells;
    std::istringstream cols(line.substr(1));
    for (std::string cell; std::getline(cols, cell, '|');) cells.push_back(trimmed(cell));
    if (cells.size() < 3 || cells[0] == "Key" || cells[0].rfind("---", 0) == 0) continue;
    std::vector<std::string> keys = backticked(cells[0]);
    for (std::string& key : keys)
      if (key.front() == '.') key = keys.front().substr(0, keys.front().rfind('.')) + key;
    std::vector<std::string> defaults = backticked(cells[1]);
    if (defaults.size() != keys.size() || keys.size() == 1) {
      std::string whole;
      for (char c : cells[1])
        if (c != '`') whole += c;
      defaults.assign(keys.size(), whole);
    }
    const std::vector<std::string> variable = backticked(cells[2]);
    for (std::size_t i = 0; i < keys.size(); ++i)
      EXPECT_TRUE(
          out.emplace(keys[i], Documented{defaults[i], variable.empty() ? "" : variable.front()}).second)
          << keys[i] << " is in the manual twice";
  }
  return out;
}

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

// The operator's manual names every key the table has, with the same POSIX
// default and variable, and no key that the table lacks.
TEST(SettingsTable, TheManualNamesTheSameKeysAndDefaults) {
  const std::map<std::string, Documented> manual = manual_keys();
  ASSERT_FALSE(manual.empty());
  std::set<const tarvo::executor::Setting*> documented;
  for (const auto& [key, doc] : manual) {
    const tarvo::executor::Setting* row = find_setting(key);
    if (!row) {
      ADD_FAILURE() << "the manual names " << key << ", which no row of the settings table names";
      continue;
    }
    documented.insert(row);
    EXPECT_EQ(doc.default_text, tarvo::executor::default_text(*row).value_or("none")) << key;
    EXPECT_EQ(doc.variable, row->posix_env ? row->posix_env : "") << key;
  }
  for (const auto& row : SETTINGS())
    EXPECT_TRUE(documented.count(&row)) << row.key << " is not in the manual";
}

// The typed readers check a value against its row's range, with the error
// texts that start-up and --check-config give, and fall back to the row's
// default when nothing sets the key.
TEST(SettingsTable, ReadersCheckTheRowsRange) {
  using namespace std::chrono_literals;
  tarvo_test::TempDir dir;
  const auto config_of = [&](const std::string& key, const std::string& value) {
    tarvo_test::write_file(dir / "c.ini",
                           "[config-default]\n" + (value.empty() ? "" : key + " = " + value + "\n"));
    return omblen::FileConfig(tarvo::executor::CONFIG_PREFIX, dir / "c.ini");
  };
  const struct {
    const char* key;
    const char* value;
    std::int64_t read;  // in milliseconds for a seconds row
    const char* error;
  } cases[] = {
      {"server.port", "", 2224, nullptr},
      {"server.port", "65535", 65535, nullptr},
      {"server.port", "65536", 0, "server.port must be a port number, not 65536"},
      {"server.metrics_port", "", 0, nullptr},
      {"server.metrics_port", "-1", 0, "server.metrics_port must be a port number, not -1"},
      {"server.threads", "1025", 0, "server.threads must be a number from 1 to 1024, not 1025"},
      {"server.slow_threads", "", 2, nullptr},
      {"server.slow_threads", "65", 0, "server.slow_threads must be a whole number from 1 to 64, not 65"},
      {"server.max_connections", "", 0, nullptr},
      {"server.max_connections", "-3", 0,
       "server.max_connections must be a whole number from 1 to 10000000, not -3"},
      {"server.request_timeout", "", 30'000, nullptr},
      {"server.request_timeout", "0.25", 250, nullptr},
      {"server.request_timeout", "-1", 0, "server.request_timeout must be a number of seconds, not -1"},
      {"server.idle_timeout", "86401", 0, "server.idle_timeout must be a number of seconds, not 86401"},
  };
  for (const auto& c : cases) {
    const omblen::FileConfig config = config_of(c.key, c.value);
    const tarvo::executor::Setting* row = find_setting(c.key);
    ASSERT_NE(row, nullptr) << c.key;
    const auto read = [&] {
      return row->kind == tarvo::executor::Kind::Seconds
                 ? tarvo::executor::read_seconds(config, c.key).count()
                 : tarvo::executor::read_int(config, c.key);
    };
    if (c.error)
      EXPECT_EQ(tarvo_test::error_of<omblen::ValueError>(read), c.error) << c.key << " = " << c.value;
    else
      EXPECT_EQ(read(), c.read) << c.key << " = " << c.value;
  }
  // A key read as another kind than its row's is a programming error, not a setting.
  EXPECT_THROW(tarvo::executor::read_int(config_of("x", ""), "server.host"), std::out_of_range);
  EXPECT_THROW(tarvo::executor::read_text(config_of("x", ""), "no.such.key"), std::out_of_range);
  EXPECT_EQ(tarvo::executor::read_text(config_of("x", ""), "server.metrics_host"), "127.0.0.1");
  EXPECT_TRUE(tarvo::executor::read_bool(config_of("x", ""), "durable_writes"));
  EXPECT_FALSE(tarvo::executor::read_bool(config_of("durable_writes", "false"), "durable_writes"));
}

}  // namespace
