/*
 * Checks how ini text becomes queues, stores, database URLs and engine options. A test writes a
 * file into its temporary directory, loads it as a FileConfig and passes it to the factory
 * functions, which choose a backend by queue.type or store.type and read the other keys under the
 * same prefix. Database backends are built without connecting, so a host such as db need not
 * exist. Several of those tests expect an error or stop early when the relational layer is not
 * available.
 */
#include "tarvo/util/factories.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "support/test_support.hpp"
#include "tarvo/util/dqueue/factory.hpp"
#include "velder/datasource/engine.hpp"
#include "velder/datasource/store/database_store.hpp"

namespace tarvo::util {
namespace {

using omblen::log::Level;

class FactoriesTest : public ::testing::Test {
 protected:
  // Puts the test's own options after a shared set of keys, which includes a queue name but no
  // store name. Every call overwrites the same c.ini, and the tests finish with one configuration
  // before they ask for the next.
  omblen::FileConfig config(const std::string& options) {
    tarvo_test::write_file(dir / "c.ini",
                           "[config-default]\nqueue.name = q\nqueue.visibility_timeout = 3\n"
                           "queue.path = " +
                               dir.path() + "\nstore.path = " + dir.path() + "\n" + options);
    return omblen::FileConfig("morva.tarvo.executor", dir / "c.ini", std::nullopt);
  }
  tarvo_test::TempDir dir;
};

TEST_F(FactoriesTest, BackendsByExactTypeText) {
  auto cfg = config("queue.type = LinuxExt4Queue\nstore.type = LinuxExt4Store\n");
  auto q = queue(cfg);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->str(), "Queue(linux_ext4)/q");
  auto s = store(cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get_type(), "linux_ext4");
  // Re-connects to the directories it made the first time.
  EXPECT_TRUE(queue(cfg));
  EXPECT_TRUE(store(cfg));

  auto win = config("queue.type = WindowsQueue\nstore.type = WindowsStore\n");
  // The Windows queue type yields a queue that reports linux_ext4, just like the other file type,
  // whereas the stores report different types.
  EXPECT_EQ(queue(win)->get_type(), "linux_ext4");
  EXPECT_EQ(store(win)->get_type(), "windows");
}

TEST_F(FactoriesTest, UnknownTypesAreLoggedAndYieldNothing) {
  omblen::log::LogCapture capture;
  auto cfg = config("queue.type = linuxext4queue\nstore.type = Files\n");
  // An unknown type gives a null pointer and a log entry, not an exception, so callers have to
  // test the result.
  EXPECT_EQ(queue(cfg), nullptr);
  EXPECT_EQ(store(cfg), nullptr);
  EXPECT_TRUE(capture.contains(Level::ERROR, "Unknown queue type \"linuxext4queue\""));
  EXPECT_TRUE(capture.contains(Level::ERROR, "Unknown store type \"Files\""));
}

// A key that a backend cannot do without is named when it is missing.
TEST_F(FactoriesTest, MissingRequiredKeysAreNamed) {
  struct Case {
    const char* ini;
    std::function<void(const omblen::Config&)> build;
    const char* key;
  };
  const std::string path = dir.path();
  // Each text leaves out the key named beside it and sets others that its backend reads. A {}
  // stands for the temporary path; fmt ignores the argument where a text has no placeholder.
  const std::vector<Case> cases = {
      {"queue.type = LinuxExt4Queue\nqueue.visibility_timeout = 3\nqueue.path = {}\n",
       [](const omblen::Config& c) { queue(c); }, "queue.name"},
      {"queue.type = WindowsQueue\nqueue.name = q\nqueue.path = {}\n",
       [](const omblen::Config& c) { queue(c); }, "queue.visibility_timeout"},
      {"queue.type = LinuxExt4Queue\nqueue.name = q\nqueue.visibility_timeout = 3\n",
       [](const omblen::Config& c) { queue(c); }, "queue.path"},
      {"store.type = LinuxExt4Store\n", [](const omblen::Config& c) { store(c); }, "store.path"},
      {"queue.type = PostgresQueue\nqueue.server = db\n",
       [](const omblen::Config& c) { dqueue::delayqueue(c, "w"); }, "queue.name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    // Writes the file directly instead of through config(), which would supply the very keys that
    // have to be missing.
    tarvo_test::write_file(dir / "missing.ini",
                           "[config-default]\n" + fmt::format(fmt::runtime(c.ini), path));
    omblen::FileConfig cfg(std::nullopt, dir / "missing.ini");
    try {
      c.build(cfg);
      ADD_FAILURE() << "built";
    } catch (const omblen::ValueError& e) {
      EXPECT_EQ(e.what(), fmt::format("Configuration key {} is not set", c.key));
    }
  }
}

// Values that go into the URL or the server's command line are checked as
// what they are, and a bad one is named by its key before anything is built.
TEST_F(FactoriesTest, ConnectionValuesThatWouldReshapeTheUrlAreRefused) {
  struct Case {
    const char* part;
    const char* value;
    const char* expected;  // after the key
  };
  // The lock timeout ends up inside the URL's options as "-c lock_timeout=...", so a value that
  // carries a further -c would set more than its key says. Likewise a slash, an @ or a question
  // mark in a host or port would move the borders between the URL's parts. 65536 and 10000 lie one
  // past the ranges that their messages state, and 86401 seconds is refused with the same text as
  // 0, so the timeouts have an upper end as well.
  const Case cases[] = {
      {"lock_timeout", "1s -c statement_timeout=0",
       "must be a duration such as 5s, 500ms or 2min, not \"1s -c statement_timeout=0\""},
      {"lock_timeout", "5s\\ -c\\ log_statement=all",
       "must be a duration such as 5s, 500ms or 2min, not \"5s\\ -c\\ log_statement=all\""},
      {"lock_timeout", "soon", "must be a duration such as 5s, 500ms or 2min, not \"soon\""},
      {"port", "5432/db?x=", "must be a port number from 1 to 65535, not \"5432/db?x=\""},
      {"port", "5432,evil:1", "must be a port number from 1 to 65535, not \"5432,evil:1\""},
      {"port", "65536", "must be a port number from 1 to 65535, not \"65536\""},
      {"port", "-1", "must be a port number from 1 to 65535, not \"-1\""},
      {"server", "db/evil?options=-c", "must be a host name or address, not \"db/evil?options=-c\""},
      {"server", "u@evil", "must be a host name or address, not \"u@evil\""},
      {"server", "db:5432", "must be a host name or address, not \"db:5432\""},
      // Lists: every entry is checked.
      {"server", "db1,u@evil", "must be a host name or address, not \"u@evil\""},
      {"server", "db1,", "must be a host name or address, not \"\""},
      {"server", "db1:5432,db2:5432/x", "must be a port number from 1 to 65535, not \"5432/x\""},
      {"server", "db1:99999,db2", "must be a port number from 1 to 65535, not \"99999\""},
      {"connect_timeout", "0", "must be a number of seconds above 0, not \"0\""},
      {"statement_timeout", "10s", "must be a number of seconds above 0, not \"10s\""},
      {"statement_timeout", "-1", "must be a number of seconds above 0, not \"-1\""},
      {"connect_timeout", "86401", "must be a number of seconds above 0, not \"86401\""},
      {"pool_size", "10000", "must be a number of connections from 1 to 9999, not \"10000\""},
      {"pool_size", "0", "must be a number of connections from 1 to 9999, not \"0\""},
      {"pool_size", "many", "must be a number of connections from 1 to 9999, not \"many\""},
  };
  // Runs each case under both prefixes, as the two backends read the same parts from keys of their
  // own.
  for (const char* backend : {"queue", "store"}) {
    for (const Case& c : cases) {
      const std::string key = fmt::format("{}.{}", backend, c.part);
      SCOPED_TRACE(key + " = " + c.value);
      // When the server is itself under test, its line comes from the case alone, so the key is
      // not set twice.
      const std::string server =
          std::string(c.part) == "server" ? "" : fmt::format("{}.server = db\n", backend);
      auto cfg = config(fmt::format("queue.type = PostgresQueue\nstore.type = PostgresStore\n{}{} = {}\n",
                                    server, key, c.value));
      const std::string expected = key + " " + c.expected;
      // Tries both ways in: the helper functions called directly, and the factory that builds the
      // whole backend. Both must report the same text.
      const std::vector<std::pair<const char*, std::function<void()>>> builds = {
          {"db_url",
           [&] {
             db_url(cfg, backend);
             // Needed as well as db_url, because the timeouts and the pool size go into the
             // engine's options and not into the URL.
             engine_options(cfg, backend);
           }},
          {"factory", [&] { std::string(backend) == "queue" ? (void)queue(cfg) : (void)store(cfg); }}};
      for (const auto& [what, build] : builds) {
        // There is no branch for a missing relational layer here: the value has to be refused
        // before the layer is needed, and an exception of another kind counts as a failure.
        try {
          build();
          ADD_FAILURE() << what << " accepted it";
        } catch (const omblen::ValueError& e) {
          EXPECT_EQ(e.what(), expected) << what;
        } catch (const std::exception& e) {
          ADD_FAILURE() << what << ": " << e.what();
        }
      }
    }
  }
  // What a URL may hold goes in as it is; an IPv6 address gets its brackets.
  auto good =
      config("queue.server = fd00::1\nqueue.port = 5433\nqueue.lock_timeout = 1.5s\nqueue.database = a/b\n");
  // The slash in the database name becomes %2F, so it does not start a new path segment. In the
  // options the space is written as a plus and the equals sign as %3D.
  EXPECT_EQ(db_url(good, "queue"), "postgresql://[fd00::1]:5433/a%2Fb?options=-c+lock_timeout%3D1.5s");
}

TEST_F(FactoriesTest, AServerListIsAFailoverUrl) {
  struct Case {
    const char* server;
    const char* port;  // nullptr: not configured
    const char* expected;
  };
  // The configured port fills in only for hosts without one: with 5433, "h1, h2:6000" gives
  // h1:5433 and h2:6000, and the space after the comma is dropped. Without a configured port such
  // a host stays bare. An IPv6 address ends up in brackets whether or not it was written with
  // them.
  const Case cases[] = {
      {"h1:5432,h2:5432", nullptr, "postgresql://h1:5432,h2:5432/postgres?options="},
      {"h1,h2", "5433", "postgresql://h1:5433,h2:5433/postgres?options="},
      {"h1, h2:6000", "5433", "postgresql://h1:5433,h2:6000/postgres?options="},
      {"h1,h2", nullptr, "postgresql://h1,h2/postgres?options="},
      {"[fd00::1]:5432,fd00::2", nullptr, "postgresql://[fd00::1]:5432,[fd00::2]/postgres?options="},
      {"10.0.0.1:5432,10.0.0.2:5432", nullptr, "postgresql://10.0.0.1:5432,10.0.0.2:5432/postgres?options="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    auto cfg = config(fmt::format("queue.type = PostgresQueue\nqueue.server = {}\n{}", c.server,
                                  c.port ? fmt::format("queue.port = {}\n", c.port) : ""));
    EXPECT_EQ(db_url(cfg, "queue"), c.expected);
    EXPECT_NE(queue(cfg), nullptr);
  }
}

TEST_F(FactoriesTest, EngineOptionsFromTheBackendsKeys) {
  auto defaults = config("");
  const auto d = engine_options(defaults, "queue");
  EXPECT_EQ(d.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(d.statement_timeout, std::chrono::seconds(10));
  EXPECT_EQ(d.pool_size, DEFAULT_POOL_SIZE);
  auto set = config("store.connect_timeout = 2.5\nstore.statement_timeout = 30\nstore.pool_size = 12\n");
  const auto o = engine_options(set, "store");
  // Fractions of a second are kept, so 2.5 becomes 2500 ms.
  EXPECT_EQ(o.connect_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(o.statement_timeout, std::chrono::seconds(30));
  EXPECT_EQ(o.pool_size, 12u);
  EXPECT_EQ(engine_options(set, "queue").pool_size, DEFAULT_POOL_SIZE) << "the keys are per backend";

  // The factories hand them to the engine of the backend's URL.
  if (!velder::datasource::relational_layer_available()) return;
  // No other test here uses this host, so its URL cannot already belong to an engine made with
  // different options.
  auto pg = config(
      "queue.type = PostgresQueue\nqueue.server = engine-options-db\nqueue.pool_size = 7\n"
      "queue.statement_timeout = 3\n");
  ASSERT_NE(queue(pg), nullptr);
  // Only the URL is passed, and yet a pool size of 7 comes back: the engine is found by its URL,
  // and this is the one that the factory set up.
  const auto e = velder::datasource::get_engine_for_settings(db_url(pg, "queue")).options();
  EXPECT_EQ(e.pool_size, 7u);
  EXPECT_EQ(e.statement_timeout, std::chrono::seconds(3));
}

TEST_F(FactoriesTest, StoreUrlMustBePostgres) {
  auto cfg = config("");
  try {
    // No store.type is configured, so the URL alone leads to this error. It is expected even
    // without the relational layer, which means the scheme is checked first.
    store(cfg, std::string("mysql://db/x"));
    FAIL();
  } catch (const omblen::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Only postgres URLs are currently supported.");
  }
  // An empty URL means none: the type decides.
  EXPECT_EQ(store(config("store.type = nothing\n"), std::string()), nullptr);
}

TEST_F(FactoriesTest, PostgresStoreFromTheStoreKeys) {
  auto cfg = config(
      "store.type = PostgresStore\nstore.name = jobs\nstore.server = db\nstore.port = 6543\n"
      "store.database = jobsdb\nstore.schema = work\nstore.username = u\nstore.password = pw\n"
      "store.lock_timeout = 5s\n");
  if (!velder::datasource::relational_layer_available()) {
    EXPECT_THROW(store(cfg), omblen::RuntimeError);
    return;
  }
  auto s = store(cfg);  // does not connect
  ASSERT_TRUE(s);
  EXPECT_EQ(s->str(), "Store(postgres)/jobs");
  auto* db = dynamic_cast<velder::datasource::store::PostgresStore*>(s.get());
  ASSERT_NE(db, nullptr);
  // The schema has no place in the URL's path; it becomes the server option search_path and
  // follows lock_timeout, each introduced by its own -c.
  EXPECT_EQ(db->db_url(),
            "postgresql://u:pw@db:6543/jobsdb?options=-c+lock_timeout%3D5s+-c+search_path%3Dwork");

  // Only the host configured: the lock_timeout option is passed even when absent.
  auto bare = store(config("store.type = PostgresStore\nstore.server = db\n"));
  ASSERT_TRUE(bare);
  // The shared keys hold no store.name, and the description shows the absent name as None.
  EXPECT_EQ(bare->str(), "Store(postgres)/None");
  EXPECT_EQ(dynamic_cast<velder::datasource::store::PostgresStore&>(*bare).db_url(),
            "postgresql://db/postgres?options=");
}

TEST_F(FactoriesTest, AStoreUrlWithThePostgresSchemeIsUsedUnchanged) {
  auto cfg = config("store.type = LinuxExt4Store\nstore.name = jobs\n");
  const std::string url = "postgres://u:secret@db:5432/x?options=-c+search_path%3Dw";
  if (!velder::datasource::relational_layer_available()) {
    EXPECT_THROW(store(cfg, url), omblen::RuntimeError);
    return;
  }
  auto s = store(cfg, url);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get_type(), "postgres") << "the URL wins over store.type";
  EXPECT_EQ(s->str(), "Store(postgres)/jobs");
  // The options are compared in their encoded form, so taking the URL apart and writing it anew
  // would fail here if it changed a single character.
  EXPECT_EQ(dynamic_cast<velder::datasource::store::PostgresStore&>(*s).db_url(), url);
  for (const char* other : {"postgresql://db/x", "file:///tmp/x", "db:5432"}) {
    SCOPED_TRACE(other);
    EXPECT_THROW(store(cfg, std::string(other)), omblen::NotImplementedError);
  }
  // A URL the store cannot use fails at construction, without its password.
  try {
    // There is no host after the @, so the URL cannot be used. The message may say so but must not
    // quote the password, since error texts tend to end up in logs.
    store(cfg, std::string("postgres://u:secret@/x"));
    FAIL() << "no error";
  } catch (const omblen::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tarvo::util
