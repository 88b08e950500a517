/*
 * Sends hand-built requests straight into a Router, without a server or socket, and checks the
 * answers it returns. The fixture adds a small set of routes under a prefix, among them one that
 * parses a JSON body first, one that throws, and one that decides per request whether it may run
 * on the event loop. Most tests build a request, call handle() and compare status, body or header
 * fields. The JSON route also leaves its parsed body in the fixture, so tests that loop over
 * bodies clear it before each request.
 */
#include "omblen/web/router.hpp"

#include <gtest/gtest.h>

#include "omblen/web/json_body.hpp"

namespace omblen::web {
namespace {

Request make(std::string method, std::string target, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : router("/api/v1/x") {
    // The hook runs before the handler and leaves the parsed body in rq.media. When it refuses the
    // body the handler does not run, and seen stays empty.
    router.add_route("POST", "/jobs", before(json_body, [this](Request& rq, Response& rs) {
                       seen = rq.media;
                       rs.status = 201;
                     }));
    router.add_route(
        "GET", "/jobs/{job_id}", [](Request& rq, Response& rs) { rs.body = rq.params.at("job_id"); },
        Router::Runs::on_loop);
    router.add_route("GET", "/boom", [](Request&, Response&) { throw std::runtime_error("boom"); });
    // On the loop unless the decoded field names a big record; a test that
    // fails sends the request off the loop.
    router.add_route(
        "GET", "/records/{id}", [](Request& rq, Response& rs) { rs.body = rq.params.at("id"); },
        [](const Request&, const std::map<std::string, std::string>& params) {
          // An exception from this decision must not become an error answer: the request for "odd"
          // is still answered 200, only off the loop.
          if (params.at("id") == "odd") throw std::runtime_error("odd");
          return params.at("id") != "big";
        });
  }
  Router router;
  std::optional<Json> seen;
};

// `on_loop`: whether the answer needs no handler that may block (a route
// added to run on the loop, or an answer of the router's own).
TEST_F(RouterTest, StatusOfEachPath) {
  // The record id is decoded before the decision is made: b%69g is "big" and goes off the loop. A
  // query plays no part in matching.
  struct Case {
    const char* method;
    const char* target;
    int status;
    bool on_loop;
  } cases[] = {
      {"GET", "/api/v1/x/jobs/abc", 200, true},
      {"GET", "/api/v1/x/jobs/abc?x=1", 200, true},
      {"GET", "/api/v1/x/jobs/", 404, true},
      {"GET", "/api/v1/x/jobs/a/b", 404, true},
      {"GET", "/api/v1/x/nothing", 404, true},
      {"GET", "/jobs/abc", 404, true},
      {"GET", "/api/v1/x", 404, true},
      {"DELETE", "/api/v1/x/jobs/abc", 405, true},
      {"GET", "/api/v1/x/jobs", 405, true},
      {"GET", "/api/v1/x/boom", 500, false},
      {"POST", "/api/v1/x/jobs", 201, false},
      {"POST", "/api/v1/x/jobs?on_loop=1", 201, false},
      {"GET", "/api/v1/x/records/small", 200, true},
      {"GET", "/api/v1/x/records/big", 200, false},
      {"GET", "/api/v1/x/records/b%69g?x=1", 200, false},
      {"GET", "/api/v1/x/records/odd", 200, false},
      {"POST", "/api/v1/x/records/small", 405, true},
  };
  for (const auto& c : cases) {
    Request rq = make(c.method, c.target);
    EXPECT_EQ(router.runs_on_loop(rq), c.on_loop) << c.method << " " << c.target;
    EXPECT_EQ(router.handle(rq).status, c.status) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, FieldsArePercentDecodedAndMethodListAnswered) {
  // The path is split before its fields are decoded, so %2F stays inside one field and gives "a/b
  // c", while a literal slash makes two segments and a 404.
  Request rq = make("GET", "/api/v1/x/jobs/a%2Fb%20c");
  EXPECT_EQ(router.handle(rq).body, "a/b c");
  Request bad = make("PUT", "/api/v1/x/jobs");
  Response r = router.handle(bad);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers.get("allow"), "POST");
  EXPECT_EQ(loads(r.body)["title"], "405 Method Not Allowed");
}

TEST_F(RouterTest, JsonBodyHook) {
  struct Case {
    std::string body;
    int status;
    std::optional<Json> media;
  } cases[] = {
      {"", 201, Json::object()},
      {"[1,2]", 201, Json::array({1, 2})},
      {"{\"a\":\"\\u00e9\"}", 201, Json{{"a", "\xc3\xa9"}}},
      {"\"text\"", 201, Json("text")},
      {"{bad", 400, std::nullopt},
      {"{\"a\":\"\xff\"}", 500, std::nullopt},  // not UTF-8: no JSON error
  };
  for (const auto& c : cases) {
    // Cleared for each case, since a refused body leaves seen untouched and an earlier value would
    // be taken for this one's.
    seen.reset();
    Request rq = make("POST", "/api/v1/x/jobs", c.body);
    Response r = router.handle(rq);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(seen, c.media) << c.body;
    if (c.status == 400) {
      Json err = loads(r.body);
      EXPECT_EQ(err["code"], "BAD_JSON");
      EXPECT_FALSE(err["description"].get<std::string>().empty());
    }
  }
}

TEST_F(RouterTest, JsonBodyHookRefusesNestingPastTheLimit) {
  // The first body would take a recursive parser a million levels deep; the second is well formed
  // but one level over. 1000 levels, sent after the loop, must still pass.
  for (const std::string& body :
       {std::string(1'000'000, '['), std::string(1001, '[') + std::string(1001, ']')}) {
    seen.reset();
    Request rq = make("POST", "/api/v1/x/jobs", body);
    Response r = router.handle(rq);
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(seen);
    const Json err = loads(r.body);
    EXPECT_EQ(err["code"], "BAD_JSON");
    EXPECT_EQ(err["description"], "JSON text nested deeper than the limit of 1000 arrays and objects");
  }
  Request rq = make("POST", "/api/v1/x/jobs", std::string(1000, '[') + std::string(1000, ']'));
  EXPECT_EQ(router.handle(rq).status, 201);
}

TEST_F(RouterTest, MiddlewareRunsFirstAndErrorHandlersMapKinds) {
  router.add_middleware([](Request& rq, Response&) {
    if (!rq.header("x-role")) throw ValueError("no role");
  });
  // The exception's type can only be learnt by rethrowing it. Returning true means the answer is
  // settled here; false leaves the exception to the router.
  router.add_error_handler([](const std::exception_ptr& e, Request&, Response& rs) {
    try {
      std::rethrow_exception(e);
    } catch (const ValueError&) {
      rs.status = 403;
      return true;
    } catch (...) {
      return false;
    }
  });
  Request denied = make("GET", "/api/v1/x/jobs/a");
  EXPECT_EQ(router.handle(denied).status, 403);
  Request allowed = make("GET", "/api/v1/x/jobs/a");
  // Added as X-Role and looked up as x-role, so the lookup has to ignore case.
  allowed.headers.add("X-Role", "admin");
  EXPECT_EQ(router.handle(allowed).status, 200);
}

}  // namespace
}  // namespace omblen::web
