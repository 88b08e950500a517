/*
 * Checks the job store over a real filesystem store in a temporary folder. Tests write through one
 * side and look at the other: they add a job and read the raw file, or plant a raw file and read
 * it back as JSON or text. Adding gives the job its id, and later reads and updates find the
 * record by that id. A keyed job also has a binding from its key to that id, which is added, then
 * bound, and can later be removed without touching the record.
 */
#include "tarvo/executor/job_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "omblen/errors.hpp"
#include "omblen/time.hpp"
#include "support/test_support.hpp"
#include "velder/datasource/store/filesystem_store.hpp"

namespace tarvo::executor {
namespace {

class JobStoreTest : public ::testing::Test {
 protected:
  // The members are built in the order declared, so dir must stay before fs and fs before jobs.
  // The test and the job store share fs, so raw_path names the very files that jobs writes.
  JobStoreTest()
      : fs(std::make_shared<velder::datasource::store::LinuxExt4Store>(std::nullopt, dir.path())), jobs(fs) {}
  tarvo_test::TempDir dir;
  std::shared_ptr<velder::datasource::store::LinuxExt4Store> fs;
  JobStore jobs;
};

TEST_F(JobStoreTest, AddAppendsIdAndStoresCompactText) {
  omblen::Json job = {{"request", {{"b", 1}, {"a", "\xc3\xa9"}}}, {"status", "QUEUED"}};
  const std::string id = jobs.add(job);
  // The id is written into the caller's object as its last member, and the file keeps that order:
  // "b" stays before "a", without spaces, and non-ASCII text is escaped.
  EXPECT_EQ(job.back(), id);
  EXPECT_EQ(tarvo_test::read_file(fs->raw_path(id)),
            R"({"request":{"b":1,"a":"\u00e9"},"status":"QUEUED","id":")" + id + R"("})");
  EXPECT_EQ(jobs.get(id), job);
}

TEST_F(JobStoreTest, UpdateRewritesOnlyExistingRecords) {
  omblen::Json job = {{"status", "QUEUED"}};
  const std::string id = jobs.add(job);
  job["status"] = "COMPLETE";
  jobs.update(job);
  EXPECT_EQ(jobs.get(id)["status"], "COMPLETE");
  // An update is no way to create a record: an unknown id throws and leaves no file behind.
  omblen::Json stranger = {{"status", "QUEUED"}, {"id", "never-added"}};
  EXPECT_THROW(jobs.update(stranger), omblen::ValueError);
  EXPECT_FALSE(std::filesystem::exists(fs->raw_path("never-added")));
}

TEST_F(JobStoreTest, GetDecodesTimesAndRefusesBadRecords) {
  // The impossible month 13 passes here because it sits in an array, whose strings are not checked
  // as times. In "m13" the same text is a member of a nested object and makes the whole read fail.
  tarvo_test::write_file(fs->raw_path("t"),
                         R"({"at":"2024-05-06T07:08:09.123456Z","l":["2024-13-06T07:08:09.123456Z"]})");
  EXPECT_EQ(jobs.get("t")["at"], "2024-05-06T07:08:09.123456Z");
  tarvo_test::write_file(fs->raw_path("m13"), R"({"x":{"at":"2024-13-06T07:08:09.123456Z"}})");
  tarvo_test::write_file(fs->raw_path("nojson"), "not json");
  for (const char* id : {"m13", "nojson", "missing"}) EXPECT_THROW(jobs.get(id), omblen::ValueError) << id;
}

TEST_F(JobStoreTest, GetTextIsTheCompactFormOfTheRecordHoweverItWasWritten) {
  struct Case {
    const char* id;
    const char* stored;
  };
  // As the store itself writes it, and as another writer might: spaced, with
  // floats, non-ASCII text, CRLF line ends, a repeated key.
  const Case cases[] = {
      {"compact",
       R"({"request":{"package":"p"},"received":"2024-05-06T07:08:09.123456Z","status":"QUEUED","id":"compact"})"},
      {"spaced",
       "{\"status\": \"RUNNING\",\r\n \"progress\": 0.50, \"at\": \"2024-05-06T07:08:09.123456Z\"}\n"},
      {"unicode", "{\"who\":\"J\xc3\xb6rg\",\"esc\":\"\\u00F6\\/\"}"},
      {"repeated", R"({"status":"QUEUED","status":"COMPLETE"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    tarvo_test::write_file(fs->raw_path(c.id), c.stored);
    // get_text must agree with parsing and writing again, whatever shape the file has.
    EXPECT_EQ(jobs.get_text(c.id), omblen::compact_json_str(jobs.get(c.id)));
  }
  // The spacing and CRLF go and 0.50 becomes 0.5.
  EXPECT_EQ(jobs.get_text("spaced"),
            R"({"status":"RUNNING","progress":0.5,"at":"2024-05-06T07:08:09.123456Z"})");
  EXPECT_EQ(jobs.get_text("unicode"), R"({"who":"J\u00f6rg","esc":"\u00f6/"})");
  // A record that does not read fails as get() does, whatever its form.
  tarvo_test::write_file(fs->raw_path("m13"), R"({"at":"2024-13-06T07:08:09.123456Z"})");
  tarvo_test::write_file(fs->raw_path("cut"), R"({"at":"2024-05-06T07:08)");
  for (const char* id : {"m13", "cut", "missing"}) EXPECT_THROW(jobs.get_text(id), omblen::ValueError) << id;
}

// A keyed job through the job store alone: the binding it makes, bound once
// the caller has queued the job, and removed only with an earlier creation.
TEST_F(JobStoreTest, AKeyedJobIsBoundAndRemovedThroughTheJobStore) {
  const omblen::DateTime now = std::chrono::floor<std::chrono::seconds>(omblen::utcnow());
  EXPECT_EQ(jobs.key_binding("k"), std::nullopt);
  omblen::Json job = {{"status", "QUEUED"}};
  // The guid starts empty; add_for_key fills it with the id that it gives the job. The key is
  // still unbound here, so there is no earlier binding to return.
  velder::datasource::store::KeyBinding binding{"k", {}, "digest", now};
  ASSERT_EQ(jobs.add_for_key(job, binding, now - std::chrono::hours(1), now - std::chrono::minutes(1)),
            std::nullopt);
  EXPECT_EQ(job["id"], binding.guid);
  jobs.bind_key(binding);
  const auto bound = jobs.key_binding("k");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->guid, binding.guid);
  EXPECT_EQ(bound->request_digest, "digest");
  EXPECT_FALSE(bound->pending);
  // The limit is strict: a binding created at now is not earlier than now and stays. One
  // microsecond more, and it is removed.
  EXPECT_FALSE(jobs.remove_key_binding("k", now));
  EXPECT_TRUE(jobs.key_binding("k"));
  EXPECT_TRUE(jobs.remove_key_binding("k", now + std::chrono::microseconds(1)));
  EXPECT_EQ(jobs.key_binding("k"), std::nullopt);
  EXPECT_EQ(jobs.get(binding.guid), job) << "the record stays";
}

TEST(JobStoreWithoutStore, EveryOperationFails) {
  // A null store is accepted at construction; the error comes with each call instead.
  JobStore jobs(nullptr);
  omblen::Json job = omblen::Json::object();
  EXPECT_THROW(jobs.add(job), omblen::RuntimeError);
  EXPECT_THROW(jobs.get("x"), omblen::RuntimeError);
  EXPECT_THROW(jobs.get_text("x"), omblen::RuntimeError);
  EXPECT_THROW(jobs.key_binding("k"), omblen::RuntimeError);
  EXPECT_THROW(jobs.bind_key({"k", "g", "d", omblen::utcnow()}), omblen::RuntimeError);
  EXPECT_THROW(jobs.remove_key_binding("k", std::nullopt), omblen::RuntimeError);
}

}  // namespace
}  // namespace tarvo::executor
