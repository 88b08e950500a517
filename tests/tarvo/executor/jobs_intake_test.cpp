// The record that intake stores takes the caller's id headers itself: the
// same bytes whether or not the route runs inside the request log context.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "omblen/json.hpp"
#include "omblen/web/http.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "tarvo/executor/job_store.hpp"
#include "tarvo/executor/server/jobs.hpp"
#include "tarvo/executor/server/metrics.hpp"
#include "tarvo/log/log_context.hpp"
#include "velder/datasource/aqueue/filesystem_queue.hpp"
#include "velder/datasource/store/filesystem_store.hpp"

namespace {

using omblen::Json;
namespace st = velder::datasource::store;
namespace aq = velder::datasource::aqueue;

// Posts jobs to the intake handler over a real queue and store that share one temporary folder,
// then reads the stored file back.
class JobsIntake : public ::testing::Test {
 protected:
  JobsIntake()
      : queue(std::make_unique<aq::LinuxExt4Queue>("executor", std::chrono::seconds(2), dir.path())),
        store(std::make_shared<st::LinuxExt4Store>(std::nullopt, dir.path())),
        job_store(store),
        jobs(queue.get(), &job_store, counters,
             tarvo::executor::server::IdempotencyOptions{.clock = clock.fn()}) {}

  // The stored text of the job that `handler` makes for the request.
  std::string stored(const omblen::web::Handler& handler,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
    omblen::web::Request rq;
    rq.method = "POST";
    rq.media = Json{{"package", "p"}, {"method", "m"}};
    for (const auto& [name, value] : headers) rq.headers.add(name, value);
    omblen::web::Response rs;
    handler(rq, rs);
    // The method returns a string, so the ASSERT_ macros, which return nothing, cannot be used
    // here.
    EXPECT_EQ(rs.status, 201);
    const std::string id = omblen::loads(rs.body)["id"].get<std::string>();
    const std::string text = tarvo_test::read_file(store->raw_path(id));
    EXPECT_EQ(text, rs.body) << "the answer is the record as stored";
    return text;
  }

  // The order matters: queue and store need dir, and jobs is built from the queue, the job store,
  // the counters and the clock. Being last, it is also destroyed first, before what it was given
  // pointers to.
  tarvo_test::TempDir dir;
  tarvo_test::FakeClock clock;
  std::unique_ptr<aq::Queue> queue;
  std::shared_ptr<st::LinuxExt4Store> store;
  tarvo::executor::server::IntakeCounters counters;
  tarvo::executor::JobStore job_store;
  tarvo::executor::server::Jobs jobs;
};

TEST_F(JobsIntake, TheRecordKeepsTheIdHeadersWithoutTheLogContext) {
  const omblen::web::Handler bare = [this](omblen::web::Request& rq, omblen::web::Response& rs) {
    jobs.on_post(rq, rs);
  };
  // Wraps the same handler, so the two routes differ only in the log context around it.
  const omblen::web::Handler logged = tarvo::log::log_tarvo_headers(bare);
  struct Case {
    std::optional<std::string> workflow_id, jobspec_id;
    bool keyed;
  } cases[] = {
      {"w1", "j1", false},         {"w1", std::nullopt, false},
      {std::nullopt, "j1", false}, {std::nullopt, std::nullopt, false},
      {"w2", "j2", true},          {std::nullopt, "j2", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.workflow_id) headers.emplace_back("tarvo-workflow-id", *c.workflow_id);
    if (c.jobspec_id) headers.emplace_back("tarvo-jobspec-id", *c.jobspec_id);
    auto with_key = [&](int which) {
      // Each post gets its own key: case 4 sends "k-4-0" to the bare handler and "k-4-1" to the
      // logged one. With a shared key the second post could be taken for a repeat of the first,
      // while stored() expects a 201 for both.
      auto h = headers;
      if (c.keyed) h.emplace_back("Idempotency-Key", "k-" + std::to_string(n) + "-" + std::to_string(which));
      return h;
    };
    const std::string text = stored(bare, with_key(0));
    Json record = omblen::loads(text);
    std::vector<std::string> members;
    for (const auto& [name, value] : record.items()) members.push_back(name);
    // The order of the members is checked too. With only a workflow id the list is request,
    // received, status, workflow_id, id; a header that was not sent adds no member.
    std::vector<std::string> want{"request", "received", "status"};
    if (c.workflow_id) want.push_back("workflow_id");
    if (c.jobspec_id) want.push_back("jobspec_id");
    want.push_back("id");
    EXPECT_EQ(members, want);
    // A missing member reads as null here, so the check on the member list above is what tells an
    // absent id from a stored null.
    EXPECT_EQ(record.value("workflow_id", Json()), c.workflow_id ? Json(*c.workflow_id) : Json());
    EXPECT_EQ(record.value("jobspec_id", Json()), c.jobspec_id ? Json(*c.jobspec_id) : Json());

    // Inside the log context: the same record but for its id.
    Json through_log = omblen::loads(stored(logged, with_key(1)));
    // Only the id may differ between the two records. Assigning to a member that exists keeps its
    // place, so the texts can be compared whole, the received time included.
    through_log["id"] = record["id"];
    EXPECT_EQ(omblen::compact_json_str(through_log), text);
    ++n;
  }
}

}  // namespace
