// Idempotency keys of job intake: the form a key must have, the digest that
// tells a repeated request from another one, the in-process lock per key and
// the background sweep of expired bindings. The bindings themselves live with
// the store (velder::datasource::store::Store's key operations).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "omblen/json.hpp"
#include "omblen/mutex.hpp"
#include "omblen/time.hpp"
#include "velder/datasource/store/store.hpp"

namespace tarvo::executor {

// The request header that carries a key.
inline constexpr const char* IDEMPOTENCY_KEY_HEADER = "Idempotency-Key";

// Whether `key` may be used: 1 to 255 printable ASCII characters (0x20-0x7E).
bool valid_idempotency_key(std::string_view key) noexcept;

// SHA-256 in lowercase hex of the compact text of `request` (the parsed body
// and the id headers, as they go into the record): requests with the same
// digest are the same request.
std::string request_digest(const omblen::Json& request);

// One holder per key within the process. Thread-safe.
class KeyLocks {
 public:
  class Guard {
   public:
    Guard(KeyLocks* locks, std::string key) : locks_(locks), key_(std::move(key)) {}
    Guard(Guard&& other) noexcept
        : locks_(std::exchange(other.locks_, nullptr)), key_(std::move(other.key_)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    KeyLocks* locks_;
    std::string key_;
  };

  // The key, once no one else holds it; absent when it is still held after
  // `wait` (zero: do not wait).
  std::optional<Guard> try_lock_for(const std::string& key, std::chrono::milliseconds wait);

 private:
  void release(const std::string& key);

  omblen::Mutex mutex_;
  omblen::CondVar released_;
  std::unordered_set<std::string> held_ GUARDED_BY(mutex_);
};

// Removes bindings older than `ttl` every `period` on a thread of its own,
// skipping keys that a request holds at the moment. Failures are logged
// (warning level, the first of a run of failures only) and the next period
// tries again; a store without keys ends the thread quietly. The store and
// the locks must outlive the sweeper, whose destructor stops and joins it.
class KeySweeper {
 public:
  KeySweeper(velder::datasource::store::Store& store, KeyLocks& locks, std::chrono::seconds ttl,
             std::chrono::milliseconds period, omblen::Clock clock = {});
  ~KeySweeper();
  KeySweeper(const KeySweeper&) = delete;
  KeySweeper& operator=(const KeySweeper&) = delete;

  // One pass, on the calling thread; returns the number removed. Errors of
  // the store pass through.
  std::size_t sweep_once();

  // The period for a ttl: a tenth of it, from 1 s to 5 min.
  static std::chrono::milliseconds period_for(std::chrono::seconds ttl);

 private:
  void run();

  velder::datasource::store::Store& store_;
  KeyLocks& locks_;
  std::chrono::seconds ttl_;
  std::chrono::milliseconds period_;
  omblen::Clock clock_;
  omblen::Mutex mutex_;
  omblen::CondVar wake_;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace tarvo::executor
