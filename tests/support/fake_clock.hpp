// A UTC wall clock that moves only when told, for the objects that take an
// omblen::Clock at construction. By default it starts at the real time cut to
// a whole second, so that expiry times survive backends that keep whole
// seconds and entries the file system times sort sensibly against it. The
// clock must outlive what it is given to.
#pragma once

#include <chrono>

#include "omblen/time.hpp"

namespace tarvo_test {

struct FakeClock {
  omblen::DateTime now = std::chrono::floor<std::chrono::seconds>(omblen::utcnow());

  FakeClock() = default;
  explicit FakeClock(omblen::DateTime start) : now(start) {}

  void advance(omblen::Duration d) { now += d; }
  omblen::Clock fn() {
    return [this] { return now; };
  }
};

}  // namespace tarvo_test
