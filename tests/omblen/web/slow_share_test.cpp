// Routes added with Router::Runs::slow: each runs on a share of threads of its
// own and holds a bounded number of requests, the rest answered 503 at once.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "omblen/json.hpp"
#include "omblen/web/server.hpp"
#include "support/https_client.hpp"
#include "support/test_support.hpp"

namespace omblen::web {
namespace {

using tarvo_test::HttpAnswer;
using tarvo_test::HttpsClient;

// Starts more callers on one slow route than its share can hold and waits until the surplus is
// refused while the held ones still block. It then checks that the ordinary pool and a second slow
// route keep answering, releases the handlers, stops the server and sorts the answers into 200s
// and 503s. One round uses one slow thread without request ids, the other three with them.
TEST(SlowShares, AFullShareAnswers503AndHoldsUpNeitherThePoolNorAnotherShare) {
  struct Case {
    unsigned slow_threads;
    bool request_ids;
  } cases[] = {{1, false}, {3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slow_threads " << c.slow_threads);
    std::mutex m;
    std::condition_variable cv;
    // Handlers change these under m, and the test thread takes m to read them while requests are
    // in flight.
    unsigned running = 0, most = 0, ran = 0;
    bool release = false;
    auto router = std::make_shared<Router>();
    router->add_route(
        "GET", "/hang",
        [&](Request&, Response& rs) {
          std::unique_lock<std::mutex> g(m);
          most = std::max(most, ++running);
          ++ran;
          // Waiting gives up m, so several handlers can be inside at once. The time limit lets the
          // joins below finish even if release is never set.
          cv.wait_for(g, std::chrono::seconds(20), [&] { return release; });
          --running;
          rs.body = "released";
        },
        Router::Runs::slow);
    router->add_route(
        "GET", "/other", [](Request&, Response& rs) { rs.body = "other"; }, Router::Runs::slow);
    router->add_route("GET", "/work", [](Request&, Response& rs) { rs.body = "work"; });
    ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.threads = 2;
    // With a single handler thread, one hanging request run there would be enough to block /work.
    o.handler_threads = 1;
    o.slow_threads = c.slow_threads;
    o.busy_retry_after = std::chrono::seconds(7);
    o.request_ids = c.request_ids;
    o.handle_signals = false;
    HttpServer server(o, router);
    server.listen();
    std::thread t([&] { server.run(); });

    // The share holds its threads' worth running and as many waiting.
    const unsigned held = 2 * c.slow_threads;
    // One slow thread gives 2 held of 5 callers, three give 6 of 9, so three are refused either
    // way.
    const unsigned callers = held + 3;
    // Sized before the threads start; each writes only its own element, so no lock is needed.
    std::vector<HttpAnswer> answers(callers);
    std::atomic<unsigned> answered{0};
    {
      tarvo_test::TestThreads threads;
      for (unsigned i = 0; i < callers; ++i)
        threads.start([&, i] {
          HttpsClient h(server.port(), std::nullopt);
          answers[i] = h.request("GET", "/hang", {}, {{"X-Request-Id", "caller-" + std::to_string(i)}});
          ++answered;
        });
      // Waiting requests are not counted in running, so the refusals must be counted too before
      // the share is known to be full.
      EXPECT_TRUE(tarvo_test::eventually([&] {
        std::lock_guard<std::mutex> g(m);
        return running == c.slow_threads && answered.load() == callers - held;
      }));
      // The handler threads and another slow route answer meanwhile.
      HttpsClient q(server.port(), std::nullopt);
      EXPECT_EQ(q.request("GET", "/work").body, "work");
      EXPECT_EQ(q.request("GET", "/other").body, "other");
      {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(most, c.slow_threads);
        // Set under m so that no handler can miss the wake-up between testing release and going to
        // sleep.
        release = true;
      }
      cv.notify_all();
      threads.join();
    }
    server.stop();
    t.join();

    unsigned refused = 0;
    for (unsigned i = 0; i < callers; ++i) {
      const HttpAnswer& a = answers[i];
      if (a.status == 200) {
        EXPECT_EQ(a.body, "released");
        continue;
      }
      ++refused;
      EXPECT_EQ(a.status, 503);
      EXPECT_EQ(a.headers.at("retry-after"), "7");
      // With ids on, a refusal still carries its caller's id, such as caller-4 for i = 4; with
      // them off, the header is absent or empty.
      EXPECT_EQ(a.headers.count("x-request-id") ? a.headers.at("x-request-id") : "",
                c.request_ids ? "caller-" + std::to_string(i) : "");
      const Json body = loads(a.body);
      EXPECT_EQ(body["status"], 503);
      EXPECT_EQ(body["code"], "RESOURCE_BUSY");
      EXPECT_TRUE(body["description"].is_string());
    }
    EXPECT_EQ(refused, callers - held);
    // A refused request never reached the handler.
    EXPECT_EQ(ran, held);
  }
}

}  // namespace
}  // namespace omblen::web
