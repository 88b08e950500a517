/*
 * Checks the type word behind get_type() and str(), and the is_queue() check that lets queues
 * through and refuses other values. A stub backend with a settable word covers the missing, empty
 * and custom cases without any storage, and the real backends are then compared with a table of
 * expected words. is_queue() is given queues by reference, by pointer and through an unrelated
 * base, then values that are no queues, whose error must name them. No test here queues an item.
 */
#include "velder/datasource/aqueue/queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "omblen/errors.hpp"
#include "support/test_support.hpp"
#include "velder/datasource/aqueue/filesystem_queue.hpp"
#include "velder/datasource/aqueue/in_memory_queue.hpp"

namespace {

using omblen::Json;
using velder::datasource::aqueue::InMemoryQueue;
using velder::datasource::aqueue::is_queue;
using velder::datasource::aqueue::LinuxExt4Queue;
using velder::datasource::aqueue::PosixFilesystemQueue;
using velder::datasource::aqueue::Queue;
using velder::datasource::aqueue::QueueItem;
using velder::datasource::aqueue::WindowsQueue;

constexpr auto TIMEOUT = std::chrono::seconds(5);

// A backend that leaves the type word to the contract.
class BareQueue : public Queue {
 public:
  explicit BareQueue(std::optional<std::string> word = std::nullopt)
      : Queue("bare", TIMEOUT), word_(std::move(word)) {}
  std::optional<std::string> queue_type() const override { return word_; }
  long get_count() override { return 0; }
  std::optional<QueueItem> get_next_item() override { return std::nullopt; }
  std::vector<QueueItem> get_all_items() override { return {}; }
  void delete_item(const std::string&) override {}
  std::string queue_item(const Json&) override { return {}; }
  void reset_visibility_timeout(const std::string&) override {}
  void extend_visibility_timeout(const std::string&) override {}
  void destroy() override {}

 private:
  std::optional<std::string> word_;
};

TEST(QueueContractBase, TypeWordComesFromTheClassOrFails) {
  const std::string message = "Subclasses must have either a get_type() method, or specify a queue_type.";
  // An absent word and an empty one are treated alike: both count as not specified.
  for (const std::optional<std::string>& word :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    BareQueue q(word);
    try {
      q.get_type();
      ADD_FAILURE() << "get_type did not throw";
    } catch (const omblen::NotImplementedError& e) {
      EXPECT_EQ(e.message(), message);
    }
    // str() contains the type word, so it fails in the same way instead of printing a gap.
    EXPECT_THROW(q.str(), omblen::NotImplementedError);
  }
  BareQueue named("custom");
  EXPECT_EQ(named.get_type(), "custom");
  EXPECT_EQ(named.str(), "Queue(custom)/bare");
  EXPECT_EQ(named.visibility_timeout(), TIMEOUT);
}

TEST(QueueContractBase, TypeWordsOfTheBackends) {
  // Each file-backed queue gets its own directory. The directories are declared before the queues
  // and so are removed after them.
  tarvo_test::TempDir a, b, c;
  InMemoryQueue memory("jobs", TIMEOUT);
  PosixFilesystemQueue posix("p", TIMEOUT, a.path());
  LinuxExt4Queue ext4("e", TIMEOUT, b.path());
  WindowsQueue windows("w", TIMEOUT, c.path());
  struct Case {
    const Queue& q;
    const char* queue_type;
    const char* text;
  };
  // queue_type() and the word inside str() are separate values: the posix and windows queues
  // report their own word but print linux_ext4. Neither can be derived from the other.
  for (const Case& c :
       {Case{memory, "in_memory", "Queue(in_memory)/jobs"}, Case{posix, "posix", "Queue(linux_ext4)/p"},
        Case{ext4, "linux_ext4", "Queue(linux_ext4)/e"}, Case{windows, "windows", "Queue(linux_ext4)/w"}}) {
    EXPECT_EQ(c.q.queue_type(), c.queue_type);
    EXPECT_EQ(c.q.str(), c.text);
  }
}

// The virtual destructor makes the type polymorphic, without which no run-time cast could get from
// it to a Queue. str() supplies the text expected in the refusal.
struct NotAQueue {
  virtual ~NotAQueue() = default;
  std::string str() const { return "Store(posix)/records"; }
};

struct Mixed : NotAQueue, BareQueue {};

TEST(IsQueue, ReturnsQueuesUnchanged) {
  InMemoryQueue memory("jobs", TIMEOUT);
  // Addresses are compared, which shows that the same object comes back and not a copy.
  EXPECT_EQ(&is_queue(memory), &memory);
  Queue* as_base = &memory;
  EXPECT_EQ(is_queue(as_base), &memory);
  const Queue& as_const = memory;
  EXPECT_EQ(&is_queue(as_const), &memory);

  // A queue reached through an unrelated base is found too.
  Mixed mixed;
  NotAQueue* other_base = &mixed;
  // The two bases lie at different addresses inside mixed, so the expected pointer is the one
  // converted to Queue, not other_base itself.
  EXPECT_EQ(is_queue(other_base), static_cast<Queue*>(&mixed));
}

TEST(IsQueue, RefusesEverythingElseNamingIt) {
  NotAQueue store;
  const NotAQueue* null_store = nullptr;
  // The arguments have unrelated types, so each call is wrapped in a lambda to fit one table. A
  // pointer is named by the object it points to, and a typed null pointer gives "None" just as
  // nullptr does.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { is_queue(store); }, "Not a queue: Store(posix)/records"},
      {[&] { is_queue(&store); }, "Not a queue: Store(posix)/records"},
      {[&] { is_queue(null_store); }, "Not a queue: None"},
      {[&] { is_queue(nullptr); }, "Not a queue: None"},
      {[] {
         is_queue(Json{{"a", 1}});
       },
       R"(Not a queue: {"a":1})"},
      {[] { is_queue(std::string("jobs")); }, "Not a queue: jobs"},
      {[] { is_queue(5); }, "Not a queue: 5"},
  };
  for (const auto& [call, message] : cases) {
    try {
      call();
      // Reached only when is_queue accepted the value; the loop then goes on with the remaining
      // cases.
      ADD_FAILURE() << "accepted: " << message;
    } catch (const omblen::ValueError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

}  // namespace
