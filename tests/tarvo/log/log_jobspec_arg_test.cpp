// Operations on a job specification run inside its log context.
#include "tarvo/log/log_jobspec_arg.hpp"

#include <gtest/gtest.h>

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/log/handler.hpp"
#include "omblen/log/logger.hpp"
#include "tarvo/log/log_context.hpp"
#include "velder/jobspec.hpp"

namespace {

using omblen::Json;
using tarvo::log::context_stack;
using tarvo::log::log_context;
using tarvo::log::log_jobspec_arg;
using velder::JobSpec;

// Checks that a callable wrapped by log_jobspec_arg runs with the ids of its first positional
// JobSpec on top of the context stack. The wrapper looks through the arguments, pushes workflow_id
// and jobspec_id, calls the operation and pops the entry again, whether the call returns or
// throws. Some tests look at the stack from inside the operation; others use the fixture, whose
// handler applies the context filter and keeps what each record carried. The specs built here have
// only a guid and perhaps a workflow guid, the two values that reach the log.
JobSpec jobspec(const char* guid, std::optional<std::string> workflow) {
  return JobSpec(nullptr, Json::array(), Json::array(), "run",
                 {.workflow_guid = std::move(workflow), .guid = guid});
}

// The named arguments of an operation: not searched for a JobSpec.
struct Keywords {
  const JobSpec* jobspec = nullptr;
  int attempts = 0;
};

// Keeps the payload of each record that reaches it, after the context filter.
class Collect : public omblen::log::Handler {
 public:
  std::vector<std::pair<std::string, std::optional<Json>>> got;

 protected:
  void emit(const omblen::log::LogRecord& r) override { got.emplace_back(r.message, r.extra); }
};

class LogJobspecArg : public ::testing::Test {
 protected:
  LogJobspecArg() {
    handler->add_filter(std::make_shared<tarvo::log::LogContextFilter>());
    logger.set_propagate(false);
    logger.add_handler(handler);
  }
  // The logger is looked up by name and shared by all tests of the fixture, while each test has a
  // handler of its own. Left in place, the handler would go on receiving the records of later
  // tests.
  ~LogJobspecArg() override { logger.remove_handler(handler); }

  // Gives a JSON null for a record without extra, so a missing context fails a comparison instead
  // of dereferencing an empty optional. An index past the end throws.
  Json data_of(std::size_t i) const {
    const auto& extra = handler->got.at(i).second;
    return extra ? (*extra)["data"] : Json();
  }

  std::shared_ptr<Collect> handler = std::make_shared<Collect>();
  omblen::log::Logger& logger = omblen::log::get_logger("tarvo.log.jobspec_test");
};

TEST_F(LogJobspecArg, RecordsInsideCarryTheJobspecsIds) {
  const JobSpec js = jobspec("j2", "w2");
  // The spec is the second argument here; the int before it is passed on untouched and the result
  // comes back as 42.
  auto op = log_jobspec_arg([this](int n, const JobSpec& j) {
    logger.info("working on {}", j.guid());
    return n * 2;
  });
  {
    log_context request(Json{{"workflow_id", "w1"}, {"jobspec_id", "j1"}});
    logger.info("before");
    EXPECT_EQ(op(21, js), 42);
    logger.info("after");
  }
  logger.info("outside");
  ASSERT_EQ(handler->got.size(), 4u);
  EXPECT_EQ(data_of(0), (Json{{"workflow_id", "w1"}, {"jobspec_id", "j1"}}));
  EXPECT_EQ(handler->got[1].first, "working on j2");
  EXPECT_EQ(data_of(1), (Json{{"workflow_id", "w2"}, {"jobspec_id", "j2"}}));
  EXPECT_EQ(data_of(2), (Json{{"workflow_id", "w1"}, {"jobspec_id", "j1"}}));
  // With the request's scope closed the stack is empty, so the filter adds no extra at all, not
  // even an empty data object.
  EXPECT_EQ(handler->got[3].second, std::nullopt);
  EXPECT_TRUE(context_stack().empty());
}

TEST_F(LogJobspecArg, TheFirstPositionalJobspecCounts) {
  const JobSpec first = jobspec("j-first", "w-first");
  JobSpec second = jobspec("j-second", std::nullopt);
  std::vector<Json> seen;
  // Accepts any arguments, so one wrapped operation serves all four calls, and reads the top entry
  // while the wrapper still holds it.
  auto record = [&seen](auto&&...) { seen.push_back(context_stack().back()); };
  auto op = log_jobspec_arg(record);

  op(1, first, second);
  // This spec has no workflow. The key is still present, with a JSON null, which hides any outer
  // workflow_id instead of letting it show through.
  op(second, first);
  op(static_cast<const JobSpec*>(nullptr), &second, first);  // a null pointer is not a JobSpec
  // A spec passed as an rvalue is found as well.
  op("text", std::move(second));
  EXPECT_EQ(seen, (std::vector<Json>{
                      Json{{"workflow_id", "w-first"}, {"jobspec_id", "j-first"}},
                      Json{{"workflow_id", nullptr}, {"jobspec_id", "j-second"}},
                      Json{{"workflow_id", nullptr}, {"jobspec_id", "j-second"}},
                      Json{{"workflow_id", nullptr}, {"jobspec_id", "j-second"}},
                  }));
  EXPECT_TRUE(context_stack().empty());
}

TEST_F(LogJobspecArg, JobspecOnlyAmongTheKeywordsFailsBeforeTheOperationRuns) {
  const JobSpec js = jobspec("j1", "w1");
  int runs = 0;
  auto op = log_jobspec_arg([&runs](const JobSpec*, Keywords) { ++runs; });

  // No positional JobSpec at run time: a null pointer, the JobSpec only named.
  EXPECT_THROW(op(static_cast<const JobSpec*>(nullptr), Keywords{.jobspec = &js}), omblen::TypeError);
  // The error comes before the operation is called and before anything is pushed.
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(context_stack().empty());
  op(&js, Keywords{});
  EXPECT_EQ(runs, 1);

  // Where no positional type can be a JobSpec the call does not compile.
  auto keywords_only = log_jobspec_arg([](Keywords) {});
  // The wrapper's call operator has to be constrained rather than fail in its body: only then does
  // std::invocable answer false instead of stopping the build.
  static_assert(!std::invocable<decltype(keywords_only)&, Keywords>);
  static_assert(!std::invocable<decltype(keywords_only)&>);
  // A pointer type may hold a JobSpec, so this call compiles, and whether it is null is decided at
  // run time as above.
  static_assert(std::invocable<decltype(op)&, const JobSpec*, Keywords>);
}

TEST_F(LogJobspecArg, AnErrorOfTheOperationPassesAndPopsTheEntry) {
  JobSpec js = jobspec("j1", "w1");
  auto op = log_jobspec_arg([this](JobSpec& j) {
    logger.info("failing");
    j.add_metadata("touched");
    throw omblen::ValueError("operation failed");
  });
  EXPECT_THROW(op(js), omblen::ValueError);
  EXPECT_TRUE(context_stack().empty());
  EXPECT_EQ(js.metadata(), Json::array({"touched"}));  // by reference: the caller's object
  // The record was logged before the throw, so it carries the ids even though the operation
  // failed.
  ASSERT_EQ(handler->got.size(), 1u);
  EXPECT_EQ(data_of(0), (Json{{"workflow_id", "w1"}, {"jobspec_id", "j1"}}));
}

TEST_F(LogJobspecArg, ResultsAndReferencesPassThrough) {
  JobSpec js = jobspec("j1", "w1");
  // The return type has to be spelled out: without it the lambda would return a copy, and the
  // address could not match.
  auto op = log_jobspec_arg([](JobSpec& j) -> JobSpec& { return j; });
  EXPECT_EQ(&op(js), &js);
  const auto copy = op;  // a value, copyable with its operation
  // The copy is const, so the wrapper must be callable through a const object too.
  EXPECT_EQ(&copy(js), &js);
}

}  // namespace
