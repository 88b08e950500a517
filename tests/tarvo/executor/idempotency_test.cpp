// Intake with an Idempotency-Key over the real filesystem queue and store: a
// repeat makes nothing new and answers the first job, another body is refused,
// expired or dangling keys make a new job, one key is taken once at a time.

// tarvo-test-labels: tsan

#include "tarvo/executor/idempotency.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "omblen/config.hpp"
#include "omblen/errors.hpp"
#include "omblen/json.hpp"
#include "omblen/web/http.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "tarvo/executor/job_store.hpp"
#include "tarvo/executor/server/jobs.hpp"
#include "tarvo/executor/server/metrics.hpp"
#include "tarvo/executor/server/startup.hpp"
#include "velder/datasource/aqueue/filesystem_queue.hpp"
#include "velder/datasource/store/filesystem_store.hpp"
#include "velder/datasource/store/store_file_names.hpp"

namespace {

using omblen::Json;
using tarvo::executor::JobStore;
using tarvo::executor::server::IdempotencyOptions;
using tarvo::executor::server::Jobs;
namespace st = velder::datasource::store;
namespace aq = velder::datasource::aqueue;

// Either a response or a refusal: an HttpError fills status, body (its description) and code and
// leaves location empty, while a response leaves code empty.
struct Answer {
  int status = 0;
  std::string location;
  std::string body;
  std::string code;  // of an error answer
};

// Drives Jobs over a real queue and store that share one temporary folder, and judges the outcome
// by counting files there: raw- records, key- bindings and queued- entries. Expiry follows the
// fake clock, so tests advance time instead of sleeping.
class KeyedIntake : public ::testing::Test {
 protected:
  KeyedIntake()
      : queue_(std::make_unique<aq::LinuxExt4Queue>("executor", std::chrono::seconds(2), dir.path())),
        store_(std::make_shared<st::LinuxExt4Store>(std::nullopt, dir.path())),
        jobs_store_(store_) {
    make_jobs();
  }

  // Replaces Jobs, keeping the fixture's ttl and fake clock, so that a test can shorten the time a
  // request waits for a key held by another one.
  void make_jobs(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    jobs_ =
        std::make_unique<Jobs>(queue_.get(), &jobs_store_, counters_,
                               IdempotencyOptions{.ttl = ttl, .in_flight_wait = wait, .clock = clock.fn()});
  }

  // A key of nullopt sends no header, while an empty string sends a header with an empty value,
  // which is refused. An empty body is sent as an empty object.
  Answer post(const std::string& body, std::optional<std::string> key,
              std::optional<std::string> workflow_id = std::nullopt) {
    omblen::web::Request rq;
    rq.method = "POST";
    rq.media = body.empty() ? Json::object() : omblen::loads(body);
    if (key) rq.headers.add("Idempotency-Key", *key);
    if (workflow_id) rq.headers.add("tarvo-workflow-id", *workflow_id);
    omblen::web::Response rs;
    try {
      jobs_->on_post(rq, rs);
    } catch (const omblen::web::HttpError& e) {
      return {e.status(), {}, e.description(), e.code()};
    }
    return {rs.status, rs.headers.get("Location").value_or(""), rs.body, {}};
  }

  // The prefix is a folder and the start of a name: "store/raw-" lists store and keeps the names
  // starting with raw-. rfind from position 0 matches at the start or not at all.
  std::vector<std::string> names(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& n : tarvo_test::list_dir(dir.path() + "/" + prefix.substr(0, prefix.find('/'))))
      if (n.rfind(prefix.substr(prefix.find('/') + 1), 0) == 0) out.push_back(n);
    return out;
  }
  std::size_t records() const { return names("store/raw-").size(); }
  std::size_t entries() const { return names("queue/queued-").size(); }
  std::size_t key_files() const { return names("store/key-").size(); }

  // Members are built in this order and destroyed in reverse: the folder has to exist before the
  // queue and the store are given its path, and jobs_ goes first because it holds pointers to
  // queue_ and jobs_store_.
  tarvo_test::TempDir dir;
  tarvo_test::FakeClock clock;
  std::chrono::seconds ttl{3600};
  std::unique_ptr<aq::Queue> queue_;
  std::shared_ptr<st::LinuxExt4Store> store_;
  JobStore jobs_store_;
  tarvo::executor::server::IntakeCounters counters_;
  std::unique_ptr<Jobs> jobs_;
};

// With no metrics listener in sight the intake still counts: each job made
// once, however often its key is repeated.
TEST_F(KeyedIntake, EachJobMadeIsCountedOnce) {
  for (const auto& key : {std::optional<std::string>(), std::optional<std::string>("k-1"),
                          std::optional<std::string>("k-1"), std::optional<std::string>("k-2")})
    ASSERT_EQ(post(R"({"package":"p","method":"m"})", key).status, 201);
  // The four posts (no key, k-1 twice, k-2) make three jobs, so there are three records and
  // accepted must equal that.
  EXPECT_EQ(counters_.accepted.value(), records());
  EXPECT_EQ(static_cast<std::size_t>(counters_.queue_depth.value()), entries());
  EXPECT_EQ(counters_.store_failures.value() + counters_.queue_failures.value(), 0u);
}

TEST_F(KeyedIntake, WithoutTheHeaderNothingIsBound) {
  Answer a = post(R"({"package":"p","method":"m"})", std::nullopt);
  Answer b = post(R"({"package":"p","method":"m"})", std::nullopt);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(b.status, 201);
  EXPECT_NE(a.location, b.location);
  EXPECT_EQ(records(), 2u);
  EXPECT_EQ(entries(), 2u);
  EXPECT_EQ(key_files(), 0u);
}

TEST_F(KeyedIntake, ARepeatMakesNothingAndAnswersTheRecordAsStoredNow) {
  Answer first = post(R"({"package":"p","method":"m"})", "k-1");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string job_id = omblen::loads(first.body)["id"].get<std::string>();
  EXPECT_EQ(first.location, "/jobs/" + job_id);
  // The answer equals the stored file byte for byte; the repeat further down is held to the same
  // rule.
  EXPECT_EQ(first.body, tarvo_test::read_file(store_->raw_path(job_id)));
  EXPECT_EQ(key_files(), 1u);

  // The worker moves the job on; the repeat shows where it is.
  Json record = jobs_store_.get(job_id);
  record["status"] = "RUNNING";
  jobs_store_.update(record);

  // The same body in another layout is the same request after the body hook.
  Answer again = post(R"({ "package": "p", "method": "m" })", "k-1");
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.location, first.location);
  EXPECT_EQ(again.body, tarvo_test::read_file(store_->raw_path(job_id)));
  EXPECT_EQ(omblen::loads(again.body)["status"], "RUNNING");
  EXPECT_EQ(records(), 1u);
  EXPECT_EQ(entries(), 1u);

  // Another key is another job.
  EXPECT_NE(post(R"({"package":"p","method":"m"})", "k-2").location, first.location);
  EXPECT_EQ(records(), 2u);
}

TEST_F(KeyedIntake, TheKeyOfAnotherRequestIsRefusedWith422) {
  ASSERT_EQ(post(R"({"package":"p","method":"m"})", "k").status, 201);
  const struct {
    const char* body;
    std::optional<std::string> workflow_id;
  } others[] = {{R"({"package":"p","method":"other"})", std::nullopt},
                {R"({"method":"m","package":"p"})", std::nullopt},  // member order is kept in the record
                {R"({"package":"p","method":"m"})", "wf-1"}};
  // Each variant changes one thing: the method, the order of members, or the tarvo-workflow-id
  // header beside an unchanged body. So the header counts as part of the request too.
  for (const auto& o : others) {
    Answer a = post(o.body, "k", o.workflow_id);
    EXPECT_EQ(a.status, 422) << o.body;
    EXPECT_EQ(a.code, "IDEMPOTENCY_KEY_REUSED");
    EXPECT_EQ(a.body, "The Idempotency-Key was used for another request");
  }
  EXPECT_EQ(records(), 1u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(KeyedIntake, AKeyOfTheWrongFormIsRefusedWith400AndWritesNothing) {
  // One case per rule: empty, one over the limit of 255, a control character, bytes above ASCII,
  // an embedded NUL, and DEL, which directly follows ~. The NUL case gives its length of 5, as a
  // plain literal would end at the NUL.
  const std::string bad[] = {
      "", std::string(256, 'a'), "tab\there", "caf\xc3\xa9", std::string("nul\0x", 5), "del\x7f"};
  for (const auto& key : bad) {
    Answer a = post("{}", key);
    EXPECT_EQ(a.status, 400) << key;
    EXPECT_EQ(a.code, "BAD_IDEMPOTENCY_KEY");
    EXPECT_NE(a.body.find("1 to 255 printable ASCII characters"), std::string::npos) << a.body;
  }
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(entries(), 0u);
  // The edges of the form pass.
  EXPECT_EQ(post("{}", std::string(255, '~')).status, 201);
  EXPECT_EQ(post("{}", " ").status, 201);
  // A key shaped like a path still gets its file in the store folder, as the count of three key-
  // files below shows.
  EXPECT_EQ(post("{}", "../../etc/passwd").status, 201);
  EXPECT_EQ(records(), 3u);
  EXPECT_EQ(key_files(), 3u);
}

TEST_F(KeyedIntake, AnExpiredKeyOrOneWhoseRecordIsGoneMakesANewJob) {
  Answer first = post("{}", "k");
  // No sweeper runs in this test, so the expired key is still stored and the intake itself has to
  // disregard it.
  clock.advance(ttl + std::chrono::seconds(1));
  Answer after_expiry = post("{}", "k");
  EXPECT_EQ(after_expiry.status, 201);
  EXPECT_NE(after_expiry.location, first.location);

  // Deleting the record leaves the key bound to a job that has no record, which must not be
  // answered as a repeat.
  std::filesystem::remove(store_->raw_path(after_expiry.location.substr(6)));
  Answer after_loss = post("{}", "k");
  EXPECT_EQ(after_loss.status, 201);
  EXPECT_NE(after_loss.location, after_expiry.location);
  // The key now names the newest job.
  EXPECT_EQ(post("{}", "k").location, after_loss.location);
  EXPECT_EQ(store_->get_key_binding("k")->guid, after_loss.location.substr(6));
}

TEST_F(KeyedIntake, AKeyHeldByAnotherRequestPastTheWaitIsAnswered409) {
  make_jobs(std::chrono::milliseconds(50));
  {
    // Takes the lock from the KeyLocks of the Jobs under test, so the request below finds its key
    // held, waits 50 ms and gives up. The lock goes at the end of the block.
    auto held = jobs_->key_locks()->try_lock_for("k", std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    Answer a = post("{}", "k");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.code, "IDEMPOTENCY_KEY_IN_FLIGHT");
    // Other keys go on.
    EXPECT_EQ(post("{}", "other").status, 201);
  }
  EXPECT_EQ(post("{}", "k").status, 201);
}

TEST_F(KeyedIntake, ConcurrentRequestsWithOneKeyMakeOneJob) {
  std::mutex m;
  std::set<std::string> locations;
  std::atomic<int> created{0};
  tarvo_test::TestThreads threads;
  for (int t = 0; t < 16; ++t)
    threads.start([&] {
      for (int i = 0; i < 5; ++i) {
        Answer a = post(R"({"package":"p"})", "shared");
        // ASSERT_EQ returns from this lambda only, so the total of 80, 16 threads times 5
        // requests, is what shows that no thread stopped early.
        ASSERT_EQ(a.status, 201) << a.body;
        std::lock_guard<std::mutex> g(m);
        locations.insert(a.location);
        ++created;
      }
    });
  ASSERT_EQ(threads.join(), 0);
  EXPECT_EQ(created.load(), 80);
  EXPECT_EQ(locations.size(), 1u);
  EXPECT_EQ(records(), 1u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(KeyedIntake, AQueueFailureAnswers507AndLeavesNoKeySoTheRetryMakesANewJob) {
  std::filesystem::remove_all(dir.path() + "/queue");
  Answer a = post("{}", "k");
  EXPECT_EQ(a.status, 507);
  EXPECT_EQ(records(), 1u);  // as without a key: the record stays
  EXPECT_FALSE(store_->get_key_binding("k"));

  std::filesystem::create_directory(dir.path() + "/queue");
  Answer retry = post("{}", "k");
  EXPECT_EQ(retry.status, 201);
  // One record from the failed request and one from the retry, while just the retry reached the
  // queue.
  EXPECT_EQ(records(), 2u);
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(store_->get_key_binding("k")->guid, retry.location.substr(6));
}

TEST_F(KeyedIntake, TheSweepRemovesExpiredKeysOnlyAndSkipsHeldOnes) {
  // These locks are handed to the sweeper and are not those of jobs_, so holding a key here
  // affects the sweep and not the posts.
  tarvo::executor::KeyLocks locks;
  post("{}", "old-1");
  post("{}", "old-2");
  clock.advance(std::chrono::seconds(100));
  post("{}", "new");
  // Time now stands 100 + 3600 - 50 = 3650 s after the first posts: the old keys are 3650 s old
  // and new is 3550 s old, with a ttl of 3600 s.
  clock.advance(ttl - std::chrono::seconds(50));  // old-* are 50 s past the ttl, new is not

  tarvo::executor::KeySweeper sweeper(*store_, locks, ttl, std::chrono::hours(1), clock.fn());
  {
    auto held = locks.try_lock_for("old-2", std::chrono::milliseconds(0));
    EXPECT_EQ(sweeper.sweep_once(), 1u);
  }
  EXPECT_FALSE(store_->get_key_binding("old-1"));
  EXPECT_TRUE(store_->get_key_binding("old-2"));
  EXPECT_TRUE(store_->get_key_binding("new"));
  // With the lock gone, the next sweep takes the key that the first one passed over: a held key is
  // put off, not forgotten.
  EXPECT_EQ(sweeper.sweep_once(), 1u);
  EXPECT_FALSE(store_->get_key_binding("old-2"));
  EXPECT_TRUE(store_->get_key_binding("new"));
  EXPECT_EQ(records(), 3u);  // jobs stay
}

TEST(IdempotencyTtl, WholeSecondsFromOneUpAndADayUnset) {
  tarvo_test::TempDir dir;
  // Writes the configuration file anew on each call; without a value the section is left empty, so
  // the default applies.
  const auto ttl_of = [&](std::optional<std::string> value) {
    tarvo_test::write_file(
        dir / "c.ini",
        "[config-default]\n" + (value ? "server.idempotency_ttl = " + *value + "\n" : std::string()));
    return tarvo::executor::server::idempotency_ttl(
        omblen::FileConfig("morva.tarvo.executor", dir / "c.ini", std::nullopt));
  };
  EXPECT_EQ(ttl_of(std::nullopt), std::chrono::seconds(86400));
  EXPECT_EQ(ttl_of("1"), std::chrono::seconds(1));
  EXPECT_EQ(ttl_of("315360000"), std::chrono::seconds(315360000));
  // Zero counts as unset, as for the other server settings.
  EXPECT_EQ(ttl_of("0"), std::chrono::seconds(86400));
  for (const char* bad : {"-5", "315360001"})
    EXPECT_EQ(
        tarvo_test::error_of<omblen::ValueError>([&] { ttl_of(bad); }),
        std::string("server.idempotency_ttl must be a whole number of seconds from 1 to 315360000, not ") +
            bad);
  EXPECT_THROW(ttl_of("a day"), omblen::ValueError);
}

TEST(KeySweeperPeriod, ATenthOfTheTtlFromOneSecondToFiveMinutes) {
  using tarvo::executor::KeySweeper;
  // A tenth of 86400 s is 8640 s, capped at 300 s; a tenth of 600 s lies within the bounds; a
  // tenth of 3 s is below 1 s and is raised to it.
  EXPECT_EQ(KeySweeper::period_for(std::chrono::seconds(86400)), std::chrono::minutes(5));
  EXPECT_EQ(KeySweeper::period_for(std::chrono::seconds(600)), std::chrono::seconds(60));
  EXPECT_EQ(KeySweeper::period_for(std::chrono::seconds(3)), std::chrono::seconds(1));
}

// A key's binding stores this digest, so a change of the hash or of the text it covers would make
// repeats of earlier requests look like other requests.
TEST(RequestDigest, IsSha256OfTheCompactText) {
  // sha256("{}") and sha256("{\"a\":1}")
  EXPECT_EQ(tarvo::executor::request_digest(Json::object()),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(tarvo::executor::request_digest(Json{{"a", 1}}),
            "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");
}

}  // namespace
