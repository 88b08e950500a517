// Helpers of the tests that need a PostgreSQL server: its URL, unique table
// names, tables made and dropped around a test, and child processes that work
// on the database beside the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "omblen/uuid.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/tables.hpp"
#include "velder/settings.hpp"

namespace tarvo_test::pg {

// The test database's URL (velder::get_test_db_url), or nullopt when none is
// configured (TARVO_TEST_DB_URL unset) or the build has no relational layer.
inline std::optional<std::string> test_db_url() {
  const char* v = std::getenv("TARVO_TEST_DB_URL");
  if (v == nullptr || *v == '\0' || !velder::datasource::relational_layer_available()) return std::nullopt;
  return velder::get_test_db_url();
}

// A test that needs the database: skips without one; `url` is its URL.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<std::string> u = test_db_url();
    if (!u) GTEST_SKIP() << "no test database (TARVO_TEST_DB_URL) configured";
    url = *u;
  }
  std::string url;
};

// `url` with one more query pair ("key=value", already form-encoded).
inline std::string with_query(const std::string& url, const std::string& pair) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + pair;
}

// The same database under another URL text: a URL of its own makes an engine
// of its own (a forked child must not use the connections it inherited).
inline std::string url_variant(const std::string& url, const std::string& application_name) {
  return with_query(url, "application_name=" + application_name);
}

// A fresh PostgreSQL name ("t_" and 32 hex digits) so that tests running at the
// same time never share a table.
inline std::string unique_name(const std::string& prefix = "t") { return prefix + "_" + omblen::uuid1_hex(); }

// Tables made for one test: created at construction (create_tables), dropped
// at destruction.
class TempTables {
 public:
  TempTables(std::string url, std::vector<velder::datasource::Table> tables)
      : url_(std::move(url)), tables_(std::move(tables)) {
    velder::datasource::create_tables(engine(), pointers());
  }
  ~TempTables() {
    try {
      velder::datasource::drop_tables(engine(), pointers());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "dropping the test tables: " << e.what();
    }
  }
  TempTables(const TempTables&) = delete;
  TempTables& operator=(const TempTables&) = delete;

  const velder::datasource::Table& operator[](std::size_t i) const { return tables_.at(i); }

 private:
  velder::datasource::Engine& engine() { return velder::datasource::get_engine_for_settings(url_); }
  std::vector<const velder::datasource::Table*> pointers() const {
    std::vector<const velder::datasource::Table*> out;
    for (const auto& t : tables_) out.push_back(&t);
    return out;
  }
  std::string url_;
  std::vector<velder::datasource::Table> tables_;
};

// A table of every column kind: guid varchar(64) key, data text, n integer,
// item jsonb, at timestamp (default now), modified timestamp (default and on
// update now).
inline velder::datasource::Table scratch_table(const std::string& name) {
  namespace vd = velder::datasource;
  return vd::Table(
      name, {
                {.name = "guid", .sql_type = vd::VARCHAR_64, .primary_key = true},
                {.name = "data", .sql_type = vd::TEXT},
                {.name = "n", .sql_type = vd::INTEGER},
                {.name = "item", .sql_type = vd::JSONB},
                {.name = "at", .sql_type = vd::TIMESTAMP, .default_now = true},
                {.name = "modified", .sql_type = vd::TIMESTAMP, .default_now = true, .on_update_now = true},
            });
}

// Ends the server process `pid` from a connection of its own and waits until
// it is gone.
inline void terminate_backend(const std::string& url, int pid) {
  velder::datasource::Session s =
      velder::datasource::get_session_for_settings(url_variant(url, "terminator"));
  s.exec_params("SELECT pg_terminate_backend($1::integer, 10000)", pid);
  s.commit();
}

// A child process running `body`; its return value is the exit status (an
// exception gives 99). The child must use URLs of its own (url_variant) and
// leaves without running the parent's exit handlers.
class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int status = 99;
      try {
        status = body();
      } catch (...) {
      }
      ::_exit(status);
    }
  }
  ~Child() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, or -1 when the child did not exit normally.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
};

}  // namespace tarvo_test::pg
