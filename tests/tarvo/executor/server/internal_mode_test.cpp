// Internal mode needs the in-house platform library; a test double stands in
// for it here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "omblen/config.hpp"
#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "support/pki.hpp"
#include "support/test_support.hpp"
#include "tarvo/executor/server/jobs.hpp"
#include "tarvo/executor/server/platform_library.hpp"
#include "tarvo/executor/server/startup.hpp"
#include "velder/datasource/engine.hpp"

namespace tarvo::executor::server {
namespace {

// Lets requests through only with the header "x-role: admin".
class FakePlatformLibrary : public PlatformLibrary {
 public:
  // The refusal takes two parts: the middleware throws LookupError and the error handler
  // registered after it turns that into 403. The throw alone sets no status.
  void install(omblen::web::Router& router, const omblen::Config&) override {
    ++installs;
    router.add_middleware([](omblen::web::Request& rq, omblen::web::Response&) {
      if (rq.header("x-role") != "admin") throw omblen::LookupError("not authorized");
    });
    router.add_error_handler(
        [](const std::exception_ptr& e, omblen::web::Request&, omblen::web::Response& rs) {
          // Rethrowing is how the handler learns the type behind the exception_ptr. Anything but a
          // LookupError leaves the response untouched and returns false.
          try {
            std::rethrow_exception(e);
          } catch (const omblen::LookupError&) {
            rs.status = 403;
            return true;
          } catch (...) {
            return false;
          }
        });
  }
  // Lets a test check that building an application installs the library exactly once.
  int installs = 0;
};

class InternalModeTest : public ::testing::Test {
 protected:
  // Creates the directory that config() names as both queue.path and store.path, so it must exist
  // before an application is built.
  void SetUp() override {
    tarvo_test::write_file(dir / "ok", "");
    ::mkdir((dir.path() + "/prefix").c_str(), 0755);
  }
  // The library is set through a free function and would outlive the fixture. Clearing it keeps
  // the test that expects no library independent of the order in which tests run.
  void TearDown() override { set_platform_library(nullptr); }

  // Writes config.ini and loads it. The `extra` lines come last and stay in the config-default
  // section, as no other header follows. The file says `type = internal` even for customer mode,
  // which tests choose by the second argument of build_application.
  omblen::FileConfig config(const std::string& extra, const std::string& store = "LinuxExt4Store") {
    tarvo_test::write_file(dir / "config.ini",
                           "[config-default]\ntype = internal\nqueue.type = LinuxExt4Queue\n"
                           "store.type = " +
                               store +
                               "\nqueue.name = q\nserver.port = 8080\n"
                               "queue.visibility_timeout = 2\nqueue.path = " +
                               dir.path() + "/prefix\nstore.path = " + dir.path() + "/prefix\n" + extra);
    return omblen::FileConfig("morva.tarvo.executor", dir / "config.ini", std::nullopt);
  }

  tarvo_test::TempDir dir;
};

TEST_F(InternalModeTest, WithoutThePlatformLibraryStartupStops) {
  auto cfg = config("");
  try {
    build_application(cfg, false);
    // Reached only when the build does not throw. An exception of another type is not caught here
    // and fails the test too.
    FAIL() << "expected a runtime error";
  } catch (const omblen::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("platform library"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
  }
}

TEST_F(InternalModeTest, MiddlewaresOfTheLibraryGuardEveryRoute) {
  auto lib = std::make_shared<FakePlatformLibrary>();
  // Must come before build_application: the count of installs is already 1 when the build returns,
  // before any request is handled.
  set_platform_library(lib);
  auto cfg = config("");
  auto app = build_application(cfg, false);
  EXPECT_EQ(lib->installs, 1);
  omblen::web::Request denied;
  denied.method = "POST";
  denied.target = std::string(BASE_PATH) + "/jobs";
  EXPECT_EQ(app->router->handle(denied).status, 403);
  // A copy of the refused request, so the header alone makes the difference between 403 and 201.
  // Its name is spelled in another case than in the middleware, which shows that the lookup
  // ignores case.
  omblen::web::Request allowed = denied;
  allowed.headers.add("X-Role", "admin");
  EXPECT_EQ(app->router->handle(allowed).status, 201);
}

// Reading a record runs on the connection's event loop only where nothing
// can make it wait: a local store and no middleware of the platform library.
TEST_F(InternalModeTest, RecordReadsRunOnTheLoopOnlyWithALocalStoreInCustomerMode) {
  // Set for every case, customer mode included, so the first row shows that a library merely being
  // present does not take reads off the loop.
  set_platform_library(std::make_shared<FakePlatformLibrary>());
  omblen::web::Request read;
  read.method = "GET";
  read.target = std::string(BASE_PATH) + "/jobs/some-id";
  omblen::web::Request intake;
  intake.method = "POST";
  intake.target = std::string(BASE_PATH) + "/jobs";
  struct Case {
    const char* what;
    std::string store;
    bool customer;
    bool on_loop;
  } cases[] = {
      {"customer mode, filesystem store", "LinuxExt4Store", true, true},
      {"internal mode, filesystem store", "LinuxExt4Store", false, false},
      {"customer mode, database store", "PostgresStore", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The database row is left out where the relational layer is not available; the other rows
    // still run.
    if (c.store == "PostgresStore" && !velder::datasource::relational_layer_available()) continue;
    // The test starts no database for this address. It handles no request and only asks the router
    // where one would run.
    auto cfg = config("store.server = 127.0.0.1\nstore.port = 1\nstore.database = none\n", c.store);
    auto app = build_application(cfg, c.customer);
    EXPECT_EQ(app->router->runs_on_loop(read), c.on_loop);
    EXPECT_FALSE(app->router->runs_on_loop(intake));
  }
}

// Where reads run on the loop, a record above the bound is still read on the
// handler threads: reading it costs time in its size.
TEST_F(InternalModeTest, RecordsAboveTheLoopBoundAreReadOffTheLoop) {
  auto cfg = config("");
  auto app = build_application(cfg, true);
  // Stores a job through the router and returns the request that reads it back, with the size of
  // the intake's answer as the measure of the record.
  const auto post = [&](std::size_t text_size) {
    omblen::web::Request rq;
    rq.method = "POST";
    rq.target = std::string(BASE_PATH) + "/jobs";
    rq.headers.add("Content-Type", "application/json");
    // The JSON around the text adds 8 bytes, so post(1000) sends a body of 1008 bytes.
    rq.body = R"({"t":")" + std::string(text_size, 'x') + R"("})";
    const omblen::web::Response rs = app->router->handle(rq);
    EXPECT_EQ(rs.status, 201) << rs.body.substr(0, 200);
    omblen::web::Request read;
    read.method = "GET";
    read.target = std::string(BASE_PATH) + "/jobs/" + omblen::loads(rs.body)["id"].get<std::string>();
    return std::pair{read, rs.body.size()};
  };
  const std::size_t bound = Job::MAX_ON_LOOP_RECORD_BYTES;
  const auto [small, small_size] = post(1000);
  // The record wraps the body in its own members: aim just under and over.
  const auto [under, under_size] = post(bound - 1000);
  const auto [over, over_size] = post(bound);
  // These two checks hold up the ones below. The middle body is bound - 992 bytes, so the record's
  // own members may add up to 992 before it crosses the bound and this stops the test.
  ASSERT_LE(under_size, bound);
  ASSERT_GT(over_size, bound);
  EXPECT_TRUE(app->router->runs_on_loop(small));
  EXPECT_TRUE(app->router->runs_on_loop(under));
  EXPECT_FALSE(app->router->runs_on_loop(over));
  omblen::web::Request missing = small;
  missing.target = std::string(BASE_PATH) + "/jobs/no-such-job";
  EXPECT_TRUE(app->router->runs_on_loop(missing));  // answered 404 at once
  // Wherever a read would run, its answer is the same; calling handle() directly involves no event
  // loop.
  for (auto rq : {small, under, over}) EXPECT_EQ(app->router->handle(rq).status, 200);
}

TEST_F(InternalModeTest, ListensPlainWithoutHttpsPortOrCertificateAndWithTlsOtherwise) {
  set_platform_library(std::make_shared<FakePlatformLibrary>());
  tarvo_test::Pki pki = tarvo_test::make_pki(dir.path());
  // The port shows which listener was chosen: 8080 is server.port from config(), and 8443 appears
  // only when the HTTPS port and the certificate are both given. Either one alone leaves the
  // server plain on 8080.
  struct Case {
    std::string extra;
    bool tls;
    std::uint16_t port;
  } cases[] = {
      {"", false, 8080},
      {"server.https.port = 8443\n", false, 8080},
      {"server_cert = " + pki.server_cert + "\n", false, 8080},
      {"server.https.port = 8443\nserver_cert = " + pki.server_cert + "\nserver_key = " + pki.server_key +
           "\nserver_ca = " + pki.ca_cert + "\n",
       true, 8443},
  };
  for (const auto& c : cases) {
    auto cfg = config(c.extra);
    // Only the options are computed, so no port is bound and the cases cannot disturb each other.
    omblen::web::ServerOptions o = server_options(cfg, "", nullptr, false);
    EXPECT_EQ(o.tls != nullptr, c.tls) << c.extra;
    EXPECT_EQ(o.port, c.port) << c.extra;
  }
}

}  // namespace
}  // namespace tarvo::executor::server
