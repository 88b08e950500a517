#include "tarvo/executor/idempotency.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"

namespace tarvo::executor {

namespace {

omblen::log::Logger& logger() { return omblen::log::get_logger("tarvo.executor.idempotency"); }

}  // namespace

bool valid_idempotency_key(std::string_view key) noexcept {
  if (key.empty() || key.size() > 255) return false;
  // Bytes above 0x7F fail whether char is signed (negative, below 0x20) or unsigned (above 0x7e).
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string request_digest(const omblen::Json& request) {
  const std::string text = omblen::compact_json_str(request);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw omblen::RuntimeError("SHA-256 is not available");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xaf becomes "af", and the 32 digest bytes give 64 characters.
    hex += HEX[md[i] >> 4];
    hex += HEX[md[i] & 0xf];
  }
  return hex;
}

KeyLocks::Guard::~Guard() {
  // A moved-from guard has a null pointer here, so the key is released once, by the guard that
  // took it over.
  if (locks_) locks_->release(key_);
}

std::optional<KeyLocks::Guard> KeyLocks::try_lock_for(const std::string& key,
                                                      std::chrono::milliseconds wait) {
  omblen::MutexLock lock(mutex_);
  if (!released_.wait_for(lock, wait, [&]() REQUIRES(mutex_) { return !held_.contains(key); }))
    return std::nullopt;
  held_.insert(key);
  return std::optional<Guard>(std::in_place, this, key);
}

void KeyLocks::release(const std::string& key) {
  {
    omblen::MutexLock lock(mutex_);
    held_.erase(key);
  }
  released_.notify_all();
}

// thread_ is declared last in the class, so the mutex, the condition variable and stop_ exist
// before run() starts using them.
KeySweeper::KeySweeper(velder::datasource::store::Store& store, KeyLocks& locks, std::chrono::seconds ttl,
                       std::chrono::milliseconds period, omblen::Clock clock)
    : store_(store),
      locks_(locks),
      ttl_(ttl),
      period_(period),
      clock_(omblen::clock_or_utcnow(std::move(clock))),
      thread_([this] { run(); }) {}

KeySweeper::~KeySweeper() {
  {
    omblen::MutexLock lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::chrono::milliseconds KeySweeper::period_for(std::chrono::seconds ttl) {
  // 86400 s gives 8640 s, cut to 300 s; 60 s gives 6 s; 5 s divides to 0 in whole seconds and is
  // raised to 1 s.
  return std::clamp<std::chrono::milliseconds>(ttl / 10, std::chrono::seconds(1), std::chrono::minutes(5));
}

std::size_t KeySweeper::sweep_once() {
  const omblen::DateTime cutoff = clock_() - ttl_;
  std::size_t removed = 0;
  for (const auto& binding : store_.key_bindings_created_before(cutoff)) {
    // A request holding the key may be binding it again; the next pass sees
    // what it left.
    const auto held = locks_.try_lock_for(binding.key, std::chrono::milliseconds(0));
    if (!held) continue;
    // The cutoff is passed again because the binding may have been replaced between the listing
    // and the lock.
    if (store_.remove_key_binding(binding.key, cutoff)) ++removed;
  }
  return removed;
}

void KeySweeper::run() {
  bool failing = false;
  for (;;) {
    {
      omblen::MutexLock lock(mutex_);
      if (wake_.wait_for(lock, period_, [this]() REQUIRES(mutex_) { return stop_; })) return;
    }
    try {
      const std::size_t removed = sweep_once();
      if (removed) logger().debug("Removed {} expired idempotency keys", removed);
      failing = false;
    } catch (const omblen::NotImplementedError&) {
      return;
    } catch (const std::exception& e) {
      if (!failing) logger().warning("Failed to remove expired idempotency keys: {}", e.what());
      failing = true;
    }
  }
}

}  // namespace tarvo::executor
