// The daemon's metric set on its own: how answers and handshakes land in
// its fixed label grid.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "support/test_support.hpp"
#include "tarvo/executor/server/metrics.hpp"

namespace tarvo::executor::server {
namespace {

// The space after the key makes it match whole: "a_total" does not find "a_total_more 1". The
// marker for a missing line keeps an absent sample apart from one that is 0.
std::string sample(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  return "<absent>";
}

// The default of 100 microseconds matters just where a test looks at the duration buckets.
omblen::web::Exchange answer(std::string method, std::string route, int status, int micros = 100) {
  omblen::web::Exchange e;
  e.method = std::move(method);
  e.route = std::move(route);
  e.status = status;
  e.duration = std::chrono::microseconds(micros);
  return e;
}

// Feeds in known and unknown routes, methods and statuses and checks which labels they end up
// under. An unknown route gets the empty label and the method BREW becomes "other", so callers
// cannot add label values by sending odd requests.
TEST(DaemonMetrics, AnswersLandInTheirCellsAndStrangeOnesInOtherOrTheirClass) {
  IntakeCounters intake;
  DaemonMetrics m(intake);
  m.count_routes({"/base/jobs", "/base/jobs/{job_id}"});
  m.on_exchange(answer("POST", "/base/jobs", 201));
  m.on_exchange(answer("POST", "/base/jobs", 201));
  m.on_exchange(answer("GET", "/base/jobs/{job_id}", 404, 3000));
  m.on_exchange(answer("BREW", "/base/jobs", 418));
  m.on_exchange(answer("", "", 400));
  m.on_exchange(answer("GET", "/not/a/route/of/ours", 200));
  m.on_exchange(answer("GET", "", 999));
  const std::string t = m.text();
  const std::string r = "tarvo_executor_http_requests_total";
  // 404 and 400 keep their own label, 418 falls into "4xx" and 999 into "other". The last row
  // expects no line at all: a request cell that was never hit is not printed as 0.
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
  // The one answer on this route took 3000 microseconds, or 0.003 s: above the bound 0.0025 and
  // within 0.005.
  EXPECT_EQ(sample(t, d + R"(_bucket{route="/base/jobs/{job_id}",le="0.0025"})"), "0");
  EXPECT_EQ(sample(t, d + R"(_bucket{route="/base/jobs/{job_id}",le="0.005"})"), "1");
  // Two POSTs and the BREW: the histogram is split by route, not by method or status.
  EXPECT_EQ(sample(t, d + R"(_count{route="/base/jobs"})"), "3");
  // The answers with no route, with the unknown route and with status 999 make three.
  EXPECT_EQ(sample(t, d + R"(_count{route=""})"), "3");
}

TEST(DaemonMetrics, HandshakesByResultAndRoutesCountedOnce) {
  IntakeCounters intake;
  DaemonMetrics m(intake);
  // Before the routes are known nothing is counted, and nothing breaks.
  m.on_exchange(answer("GET", "/x", 200));
  m.count_routes({"/x"});
  // The routes can be set once; a second call throws, even with other routes.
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
  // Unlike the request cells, a handshake result that never occurred is printed with 0.
  EXPECT_EQ(sample(t, h + R"({result="expired"})"), "0");
  // The answer given before count_routes() stays lost, although its route is known by now.
  EXPECT_EQ(sample(t, R"(tarvo_executor_http_requests_total{route="/x",method="GET",status="200"})"),
            "<absent>");
  EXPECT_EQ(sample(t, "tarvo_executor_open_connections"), "0");
  EXPECT_EQ(sample(t, R"(tarvo_executor_http_request_duration_seconds_count{route="/x"})"), "<absent>");
}

// The backticked names of a cell, in order.
std::vector<std::string> backticked(const std::string& cell) {
  std::vector<std::string> out;
  // For "`a`, `b`" this yields a and b. Setting open to the closing tick makes the next search
  // start behind it, so that tick is not taken for an opening one. An unpaired tick ends the
  // search.
  for (std::size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open + 1)) {
    const std::size_t close = cell.find('`', open + 1);
    if (close == std::string::npos) break;
    out.push_back(cell.substr(open + 1, close - open - 1));
    open = close;
  }
  return out;
}

// The operator's manual lists every family the daemon serves, with its type,
// and none that it does not serve.
TEST(DaemonMetrics, TheManualListsTheSameFamiliesAndTypes) {
  IntakeCounters intake;
  DaemonMetrics m(intake);
  m.count_routes({"/x"});
  // Both sides are reduced to maps by family name, served from the metrics text and listed from
  // the manual, and then compared in both directions.
  std::map<std::string, std::string> served;
  std::istringstream text(m.text());
  for (std::string line; std::getline(text, line);)
    if (line.rfind("# TYPE ", 0) == 0) {
      // The prefix "# TYPE " is 7 characters long; the name and the type follow it.
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      served[name] = type;
    }

  const std::string manual = tarvo_test::read_file(std::string(TARVO_TEST_SOURCE_DIR) + "/docs/operating.md");
  // If the table heading is missing, find() returns npos and substr() throws, which fails the
  // test.
  std::istringstream in(manual.substr(manual.find("| Metric | Type |")));
  std::map<std::string, std::set<std::string>> listed;
  // The table ends at the first line that does not start with a bar.
  for (std::string line; std::getline(in, line) && line.rfind("|", 0) == 0;) {
    // With the leading bar cut off, cells[0] holds the names and cells[1] the types. The separator
    // row passes through here too, but has no backticked name and so lists nothing.
    std::vector<std::string> cells;
    std::istringstream cols(line.substr(1));
    for (std::string cell; std::getline(cols, cell, '|');) cells.push_back(cell);
    if (cells.size() < 2) continue;
    std::set<std::string> types;
    std::istringstream type_words(cells[1]);
    // A cell " counter, gauge " gives the types "counter" and "gauge", without their spaces.
    for (std::string t; std::getline(type_words, t, ',');) {
      t.erase(0, t.find_first_not_of(' '));
      t.erase(t.find_last_not_of(' ') + 1);
      types.insert(t);
    }
    // A row may name several families; they all get the row's types, and a served type has to be
    // one of them.
    for (const std::string& name : backticked(cells[0])) listed[name] = types;
  }
  ASSERT_FALSE(listed.empty());
  for (const auto& [name, type] : served) {
    // This has to be an ASSERT: at() below would throw for a name that is not listed.
    ASSERT_TRUE(listed.count(name)) << name << " is not in the manual";
    EXPECT_TRUE(listed.at(name).count(type)) << name << " is a " << type;
  }
  for (const auto& [name, types] : listed) EXPECT_TRUE(served.count(name)) << name << " is not served";
}

// The intake counts whether or not a metric set serves it; one made later
// serves what was counted before, and what is counted after.
TEST(DaemonMetrics, ServesTheIntakeCountsKeptWithoutIt) {
  // The metric set is made between two rounds of counting, so the text must show values from
  // before it and from after it.
  IntakeCounters intake;
  intake.accepted.inc(3);
  intake.queue_failures.inc();
  intake.queue_depth.set(7);
  DaemonMetrics m(intake);
  intake.store_failures.inc(2);
  // A gauge that goes from 7 to 8; the text is made after this and shows the later value.
  intake.queue_depth.add(1);
  const std::string t = m.text();
  EXPECT_EQ(sample(t, "tarvo_executor_jobs_accepted_total"), "3");
  EXPECT_EQ(sample(t, R"(tarvo_executor_intake_failures_total{kind="store"})"), "2");
  EXPECT_EQ(sample(t, R"(tarvo_executor_intake_failures_total{kind="queue"})"), "1");
  EXPECT_EQ(sample(t, "tarvo_executor_work_queue_depth"), "8");
}

}  // namespace
}  // namespace tarvo::executor::server
