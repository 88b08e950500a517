// The daemon's metric set on its own: how answers and handshakes land in
// its fixed label grid.
#include <gtest/gtest.h>

#include <sstream>

#include "omblen/errors.hpp"
#include "tarvo/executor/server/metrics.hpp"

namespace tarvo::executor::server {
namespace {

// Returns what follows the key and one space on the first line that starts with them. The space
// keeps a key from matching a longer name. "<absent>" tells a series that is not written at all
// from one written as 0.
std::string sample(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  return "<absent>";
}

omblen::web::Exchange answer(std::string method, std::string route, int status, int micros = 100) {
  omblen::web::Exchange e;
  e.method = std::move(method);
  e.route = std::move(route);
  e.status = status;
  e.duration = std::chrono::microseconds(micros);
  return e;
}

TEST(DaemonMetrics, AnswersLandInTheirCellsAndStrangeOnesInOtherOrTheirClass) {
  DaemonMetrics m;
  // The routes come first, because exchanges that arrive before them are not counted.
  m.count_routes({"/base/jobs", "/base/jobs/{job_id}"});
  m.on_exchange(answer("POST", "/base/jobs", 201));
  m.on_exchange(answer("POST", "/base/jobs", 201));
  m.on_exchange(answer("GET", "/base/jobs/{job_id}", 404, 3000));
  // Both folds at once: the unknown method becomes "other" and 418 becomes its class "4xx", while
  // 201, 400 and 404 keep cells of their own.
  m.on_exchange(answer("BREW", "/base/jobs", 418));
  m.on_exchange(answer("", "", 400));
  // A route outside the registered list is counted under the empty route, together with exchanges
  // that had none.
  m.on_exchange(answer("GET", "/not/a/route/of/ours", 200));
  m.on_exchange(answer("GET", "", 999));
  const std::string t = m.text();
  const std::string r = "tarvo_executor_http_requests_total";
  struct Case {
    const char* labels;
    const char* value;
  } cases[] = {
      {R"(route="/base/jobs",method="POST",status="201")", "2"},
      {R"(route="/base/jobs/{job_id}",method="GET",status="404")", "1"},
      {R"(route="/base/jobs",method="other",status="4xx")", "1"},
      {R"(route="",method="other",status="400")", "1"},
      {R"(route="",method="GET",status="200")", "1"},
      {R"(route="",method="GET",status="other")", "1"},
      {R"(route="/base/jobs",method="GET",status="200")", "<absent>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sample(t, r + "{" + c.labels + "}"), c.value) << c.labels << "\n" << t;
  const std::string d = "tarvo_executor_http_request_duration_seconds";
  // The 3000 µs exchange is 0.003 s: above the 0.0025 bound, so 0 there, and within 0.005, so 1.
  EXPECT_EQ(sample(t, d + R"(_bucket{route="/base/jobs/{job_id}",le="0.0025"})"), "0");
  EXPECT_EQ(sample(t, d + R"(_bucket{route="/base/jobs/{job_id}",le="0.005"})"), "1");
  // The count spans methods and statuses: two POST and the BREW here, and the 400, 200 and 999
  // answers under the empty route.
  EXPECT_EQ(sample(t, d + R"(_count{route="/base/jobs"})"), "3");
  EXPECT_EQ(sample(t, d + R"(_count{route=""})"), "3");
}

TEST(DaemonMetrics, HandshakesByResultAndRoutesCountedOnce) {
  DaemonMetrics m;
  // Before the routes are known nothing is counted, and nothing breaks.
  m.on_exchange(answer("GET", "/x", 200));
  m.count_routes({"/x"});
  // A second call throws even with a different route, so the route set is fixed once given.
  EXPECT_THROW(m.count_routes({"/y"}), omblen::ValueError);
  for (auto r : {omblen::web::HandshakeResult::Ok, omblen::web::HandshakeResult::Ok,
                 omblen::web::HandshakeResult::UnknownCa, omblen::web::HandshakeResult::Timeout}) {
    omblen::web::Handshake h;
    h.result = r;
    m.on_handshake(h);
  }
  const std::string t = m.text();
  const std::string h = "tarvo_executor_tls_handshakes_total";
  EXPECT_EQ(sample(t, h + R"({result="ok"})"), "2");
  EXPECT_EQ(sample(t, h + R"({result="unknown_ca"})"), "1");
  EXPECT_EQ(sample(t, h + R"({result="timeout"})"), "1");
  // Handshake results are written from the start, so one that has not occurred reads 0. Request
  // cells differ: they are absent until something is counted in them.
  EXPECT_EQ(sample(t, h + R"({result="expired"})"), "0");
  EXPECT_EQ(sample(t, R"(tarvo_executor_http_requests_total{route="/x",method="GET",status="200"})"),
            "<absent>");
  EXPECT_EQ(sample(t, "tarvo_executor_open_connections"), "0");
  // Registering "/x" afterwards does not bring back the earlier exchange.
  EXPECT_EQ(sample(t, R"(tarvo_executor_http_request_duration_seconds_count{route="/x"})"), "<absent>");
}

}  // namespace
}  // namespace tarvo::executor::server
