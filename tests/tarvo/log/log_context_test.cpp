// The request log context: the per-thread stack, the header wrapper and the
// filter that copies the context into records.

// tarvo-test-labels: tsan

#include "tarvo/log/log_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "omblen/errors.hpp"
#include "omblen/log/config.hpp"
#include "omblen/log/handler.hpp"
#include "omblen/log/logger.hpp"

namespace {

using omblen::Json;
using omblen::log::LogRecord;
using tarvo::log::log_context;
using tarvo::log::LogContextFilter;

// Checks how ids pushed for the length of a scope end up in log records. A log_context pushes a
// JSON object on the thread's stack, LogContextFilter merges that stack into a record's extra
// under "data", and log_tarvo_headers opens such a scope around a request handler. The tests
// either filter a record built by hand or send records through a logger whose handler carries the
// filter. They share the stack of the main thread, so a scope that leaves its entry behind would
// leak into the tests after it.
LogRecord record_with(std::optional<Json> extra) {
  LogRecord r;
  r.name = "t";
  r.message = "m";
  r.extra = std::move(extra);
  return r;
}

// Each case lists its stack from the outermost entry to the innermost. In "inner entry wins" the
// second entry replaces w1 with w2, while j1 from the first one stays because the merge goes key
// by key.
TEST(LogContextFilter, MergesTheStackIntoThePayload) {
  struct Case {
    const char* what;
    std::vector<Json> stack;
    std::optional<Json> extra;
    std::optional<Json> expected;
  } cases[] = {
      {"empty stack", {}, std::nullopt, std::nullopt},
      {"empty stack keeps extra", {}, Json{{"data", {{"a", 1}}}}, Json{{"data", {{"a", 1}}}}},
      {"own data and context",
       {Json{{"jobspec_id", "j1"}}},
       Json{{"data", {{"a", 1}}}},
       Json{{"data", {{"a", 1}, {"jobspec_id", "j1"}}}}},
      {"context wins over own data",
       {Json{{"jobspec_id", "j1"}}},
       Json{{"data", {{"jobspec_id", "x"}}}},
       Json{{"data", {{"jobspec_id", "j1"}}}}},
      {"no extra at all",
       {Json{{"workflow_id", "w1"}}},
       std::nullopt,
       Json{{"data", {{"workflow_id", "w1"}}}}},
      {"extra without data",
       {Json{{"workflow_id", "w1"}}},
       Json{{"role", "PERFORMANCE"}},
       Json{{"role", "PERFORMANCE"}, {"data", {{"workflow_id", "w1"}}}}},
      {"request without headers", {Json::object()}, std::nullopt, Json{{"data", Json::object()}}},
      {"inner entry wins",
       {Json{{"workflow_id", "w1"}, {"jobspec_id", "j1"}}, Json{{"workflow_id", "w2"}}},
       std::nullopt,
       Json{{"data", {{"workflow_id", "w2"}, {"jobspec_id", "j1"}}}}},
      {"extra that is not a mapping", {Json{{"workflow_id", "w1"}}}, Json("text"), Json("text")},
      {"data that is not a mapping",
       {Json{{"workflow_id", "w1"}}},
       Json{{"data", "text"}},
       Json{{"data", "text"}}},
  };
  LogContextFilter filter;
  for (auto& c : cases) {
    // The entries stay pushed until the end of the loop body, so the filter sees the whole stack
    // of the case and the next case starts from an empty one.
    std::vector<std::unique_ptr<log_context>> scopes;
    for (auto& entry : c.stack) scopes.push_back(std::make_unique<log_context>(entry));
    LogRecord r = record_with(c.extra);
    // The filter must answer true in every case, even where extra or its data is not a mapping: it
    // leaves such a record as it is and never drops it.
    EXPECT_TRUE(filter.filter(r)) << c.what;
    // Comparing the optionals tells an unset extra from an empty one. With no entry on the stack
    // extra stays unset, but an entry that is an empty object gives {"data": {}}.
    EXPECT_EQ(r.extra, c.expected) << c.what;
  }
  EXPECT_TRUE(tarvo::log::context_stack().empty());
}

TEST(LogContext, NestingAndErrorsPopWhatTheyPushed) {
  LogContextFilter filter;
  // Needs at least one entry on the stack: with none the filter leaves extra unset, and there
  // would be nothing to dereference.
  auto ids = [&filter] {
    LogRecord r = record_with(std::nullopt);
    filter.filter(r);
    return (*r.extra)["data"];
  };
  {
    log_context outer(Json{{"workflow_id", "w1"}, {"jobspec_id", "j1"}});
    {
      log_context inner(Json{{"workflow_id", "w2"}, {"jobspec_id", "j2"}});
      EXPECT_EQ(ids(), (Json{{"workflow_id", "w2"}, {"jobspec_id", "j2"}}));
    }
    EXPECT_EQ(ids(), (Json{{"workflow_id", "w1"}, {"jobspec_id", "j1"}}));
    try {
      // The entry is popped while the exception unwinds, before the catch block is entered, which
      // leaves only the outer one.
      log_context failing(Json{{"workflow_id", "w3"}});
      throw omblen::ValueError("inside");
    } catch (const omblen::ValueError&) {
    }
    EXPECT_EQ(tarvo::log::context_stack().size(), 1u);
  }
  EXPECT_TRUE(tarvo::log::context_stack().empty());
}

TEST(LogTarvoHeaders, HandlerRunsInsideTheContextOfItsHeaders) {
  std::vector<Json> seen;
  auto wrapped = tarvo::log::log_tarvo_headers([&seen](omblen::web::Request& rq, omblen::web::Response&) {
    // The top entry is recorded before the handler can throw, so the failing request's ids are in
    // the list too.
    seen.push_back(tarvo::log::context_stack().back());
    if (rq.header("x-fail")) throw omblen::RuntimeError("handler failed");
  });
  omblen::web::Response resp;
  omblen::web::Request both;
  // The two names are spelled in different case on purpose; both headers must be found.
  both.headers.add("Tarvo-Workflow-Id", "w1");
  both.headers.add("tarvo-jobspec-id", "j1");
  wrapped(both, resp);
  // The ids also stay in the request's own context, where they can be read after the entry has
  // left the stack.
  EXPECT_EQ(both.context["tarvo_context"], (Json{{"workflow_id", "w1"}, {"jobspec_id", "j1"}}));
  omblen::web::Request none;
  // A request without the headers still pushes an entry, an empty object, so the handler's call to
  // back() has something to read.
  wrapped(none, resp);
  EXPECT_EQ(none.context["tarvo_context"], Json::object());
  omblen::web::Request failing;
  failing.headers.add("tarvo-jobspec-id", "j9");
  failing.headers.add("x-fail", "1");
  EXPECT_THROW(wrapped(failing, resp), omblen::RuntimeError);
  EXPECT_TRUE(tarvo::log::context_stack().empty());
  EXPECT_EQ(seen, (std::vector<Json>{Json{{"workflow_id", "w1"}, {"jobspec_id", "j1"}}, Json::object(),
                                     Json{{"jobspec_id", "j9"}}}));
}

// Keeps each record's message and payload ids.
class Collect : public omblen::log::Handler {
 public:
  std::vector<std::pair<std::string, std::optional<Json>>> got;

 protected:
  void emit(const LogRecord& r) override { got.emplace_back(r.message, r.extra); }
};

TEST(LogContext, ThreadsNeverMixTheirIds) {
  tarvo::log::register_log_factories();
  auto handler = std::make_shared<Collect>();
  // All three threads share this one handler and its filter, so the filter has to read the stack
  // of the thread that logs.
  handler->add_filter(std::make_shared<LogContextFilter>());
  omblen::log::Logger& logger = omblen::log::get_logger("tarvo.log.threads");
  logger.set_propagate(false);
  logger.add_handler(handler);

  constexpr int kLines = 300;
  // Each worker arrives after it has pushed its entry, if it has one. Both contexts are therefore
  // in place before the first line is logged, and a stack shared between threads would show up as
  // mixed ids.
  std::barrier sync(3);
  auto worker = [&](std::optional<std::string> workflow) {
    // The optional lets the third worker run with no entry at all, yet keeps the scope alive to
    // the end of the function for the others.
    std::optional<log_context> scope;
    if (workflow) scope.emplace(Json{{"workflow_id", *workflow}});
    sync.arrive_and_wait();
    for (int i = 0; i < kLines; ++i) logger.info("{} {}", workflow.value_or("none"), i);
  };
  std::thread a(worker, "w-a"), b(worker, "w-b"), c(worker, std::nullopt);
  a.join();
  b.join();
  c.join();
  ASSERT_EQ(handler->got.size(), 3u * kLines);
  int with_context = 0;
  for (const auto& [message, extra] : handler->got) {
    // The message starts with the worker's name, so "w-a 17" yields "w-a", the id the payload must
    // carry.
    std::string owner = message.substr(0, message.find(' '));
    if (owner == "none") {
      EXPECT_FALSE(extra.has_value()) << message;
      continue;
    }
    ASSERT_TRUE(extra.has_value()) << message;
    EXPECT_EQ((*extra)["data"], (Json{{"workflow_id", owner}})) << message;
    ++with_context;
  }
  EXPECT_EQ(with_context, 2 * kLines);
}

TEST(LogContextFilter, IsKnownToTheConfigurationByItsName) {
  tarvo::log::register_log_factories();
  // The second call must do no harm, since more than one place in a process may register the
  // factories.
  tarvo::log::register_log_factories();
  omblen::log::dict_config(omblen::log::load_yaml(R"(
version: 1
disable_existing_loggers: false
filters:
  ctx: {'()': tarvo.log.LogContextFilter}
handlers:
  h: {class: omblen.log.StreamHandler, filters: [ctx]}
)"));
  EXPECT_NE(omblen::log::handler_by_name("h"), nullptr);
  // The factory takes no arguments, so an additional key beside '()' is refused.
  EXPECT_THROW(omblen::log::dict_config(omblen::log::load_yaml(
                   "version: 1\nfilters: {ctx: {'()': tarvo.log.LogContextFilter, extra: 1}}")),
               omblen::ValueError);
}

}  // namespace
