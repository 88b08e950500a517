// The delay queue contract's behaviour, written once and run against every
// backend: a backend's test file instantiates DelayQueueContract with its own
// DelayQueueBackend.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tarvo/util/dqueue/delay_queue.hpp"

namespace tarvo_test::dqueue {

using tarvo::util::dqueue::DelayQueue;
using tarvo::util::dqueue::ReadySequence;
using tarvo::util::dqueue::Seconds;

// A backend's storage and its clock, under the test's control.
class DelayQueueHarness {
 public:
  virtual ~DelayQueueHarness() = default;
  // A new queue over the harness's storage, the same storage every time (a
  // restart). The suite drops the previous queue before it asks for another.
  virtual std::unique_ptr<DelayQueue> make() = 0;
  // Lets time pass for every queue of this harness. The suite only advances by
  // binary fractions (0.25, 0.5, whole seconds) so that sums stay exact.
  virtual void advance(Seconds by) = 0;
};

using Ids = std::vector<std::string>;

struct DelayQueueBackend {
  std::string name;
  std::function<std::unique_ptr<DelayQueueHarness>()> harness;
  // Why the backend cannot run here (no test database, say); empty or
  // returning nullopt when it can.
  std::function<std::optional<std::string>()> unavailable = {};
};

inline void PrintTo(const DelayQueueBackend& backend, std::ostream* os) { *os << backend.name; }

inline std::string backend_name(const ::testing::TestParamInfo<DelayQueueBackend>& info) {
  return info.param.name;
}

// Every id that the sequence hands out, to its end.
inline std::vector<std::string> drain(ReadySequence seq) {
  std::vector<std::string> ids;
  for (const std::string& id : seq) ids.push_back(id);
  return ids;
}

class DelayQueueContract : public ::testing::TestWithParam<DelayQueueBackend> {
 protected:
  void SetUp() override {
    if (GetParam().unavailable)
      if (const std::optional<std::string> why = GetParam().unavailable()) GTEST_SKIP() << *why;
    harness = GetParam().harness();
    queue = harness->make();
  }
  // Drops the queue and makes a new one over the same storage.
  void restart() {
    queue.reset();
    queue = harness->make();
  }
  std::vector<std::string> ready() { return drain(queue->ready()); }

  std::unique_ptr<DelayQueueHarness> harness;
  std::unique_ptr<DelayQueue> queue;
};

}  // namespace tarvo_test::dqueue
