#include "tarvo/executor/server/access_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "omblen/json.hpp"
#include "omblen/log/logger.hpp"

namespace tarvo::executor::server {

namespace {

using Clock = std::chrono::steady_clock;
using omblen::web::Exchange;
using omblen::web::Handshake;
using omblen::web::HandshakeResult;

omblen::log::Logger& access_logger() { return omblen::log::get_logger(ACCESS_LOGGER); }

// A handshake line to write: the handshake and how many like it (same
// address and reason) were held back since the last line for them.
struct HandshakeLine {
  Handshake handshake;
  std::uint64_t suppressed = 0;
};
// Handshakes held back because too many peers were being remembered.
struct OverflowLine {
  std::uint64_t count = 0;
};
// Records of the server's own refusals held back for one address.
struct RefusalLine {
  std::string address;
  std::uint64_t count = 0;
};
// Records of refusals held back because too many peers were being remembered.
struct RefusalOverflowLine {
  std::uint64_t count = 0;
};
using Item = std::variant<Exchange, HandshakeLine, OverflowLine, RefusalLine, RefusalOverflowLine>;

// The answers that the server gives by itself, before any handler runs: a
// request that does not parse or is too large, a path or method it does not
// serve, a client the rules refuse. A handler's own 400 or 404 is not one.
bool own_refusal(const Exchange& e) {
  switch (e.status) {
    case 405:
    case 413:
    case 431:
      return true;
    case 400:
    case 403:
    case 404:
      return e.route.empty() || e.client_allowed == false;
    default:
      return false;
  }
}

struct RefusalWindow {
  Clock::time_point start;
  std::size_t written = 0;
  std::uint64_t suppressed = 0;
};

struct Window {
  Clock::time_point start;
  std::uint64_t suppressed = 0;
  Handshake last;  // the latest held back, reported with the count
};

const char* or_dash(const std::string& s) { return s.empty() ? "-" : s.c_str(); }

void write_exchange(const Exchange& e) {
  const omblen::web::Peer empty;
  const omblen::web::Peer& peer = e.peer ? *e.peer : empty;
  const auto us = e.duration.count();
  omblen::Json data = omblen::Json::object();
  data["method"] = e.method;
  data["path"] = e.path;
  data["route"] = e.route;
  data["status"] = e.status;
  data["bytes"] = e.bytes;
  data["duration_us"] = us;
  data["peer_address"] = peer.address;
  data["peer_port"] = peer.port;
  data["client_subject"] = peer.subject;
  data["client_serial"] = peer.serial;
  data["written"] = e.written;
  if (e.client_allowed) data["client_allowed"] = *e.client_allowed;
  omblen::Json extra = omblen::Json::object();
  if (!e.request_id.empty()) extra["request_id"] = e.request_id;
  extra["data"] = std::move(data);
  access_logger().info(omblen::log::Extra(std::move(extra)),
                       "{}:{} \"{} {}\" {} {} bytes {} us subject \"{}\" serial {} request {}{}{}",
                       or_dash(peer.address), peer.port, or_dash(e.method), or_dash(e.path), e.status,
                       e.bytes, us, peer.subject, or_dash(peer.serial), or_dash(e.request_id),
                       e.client_allowed == false ? " (client not allowed)" : "",
                       e.written ? "" : " (the connection failed while the answer was written)");
}

void write_handshake(const HandshakeLine& line) {
  const Handshake& h = line.handshake;
  const char* reason = omblen::web::to_string(h.result);
  omblen::Json data = omblen::Json::object();
  data["peer_address"] = h.address;
  data["peer_port"] = h.port;
  data["reason"] = reason;
  if (h.result == HandshakeResult::Other) data["detail"] = h.detail;
  data["suppressed"] = line.suppressed;
  std::string text = fmt::format("TLS handshake from {}:{} refused: {}", h.address, h.port, reason);
  if (h.result == HandshakeResult::Other && !h.detail.empty()) text += fmt::format(" ({})", h.detail);
  if (line.suppressed > 0)
    text += fmt::format("; {} more from {} for the same reason not logged", line.suppressed, h.address);
  access_logger().warning(omblen::log::Extra(omblen::Json{{"data", std::move(data)}}), "{}", text);
}

}  // namespace

struct AccessLog::State {
  explicit State(AccessLogOptions o) : options(o) {}

  AccessLogOptions options;

  std::mutex mutex;
  std::condition_variable wake;     // the writer: work or stop
  std::condition_variable written;  // flush(): the writer has caught up
  std::deque<Item> queue;
  std::uint64_t queued = 0, done = 0;  // items taken in and finished (written or dropped)
  bool stopping = false;
  bool flushing = false;  // flush() waits: no gathering
  std::atomic<std::uint64_t> dropped{0};
  std::uint64_t dropped_reported = 0;  // writer only
  Clock::time_point last_drop_line{};  // writer only

  // The handshake limiter, under `mutex`.
  std::map<std::string, Window> windows;  // by address, NUL, reason
  std::uint64_t overflow = 0;
  Clock::time_point overflow_start{};
  Clock::time_point last_prune{};
  // The limiter of refusal records, under `mutex`.
  std::map<std::string, RefusalWindow, std::less<>> refusals;  // by address
  std::uint64_t refusal_overflow = 0;
  Clock::time_point refusal_overflow_start{};

  std::thread writer;

  static constexpr std::chrono::milliseconds kGather{20};
  std::size_t half() const { return std::max<std::size_t>(1, options.queue_limit / 2); }

  // Under `mutex`. Whether the writer needs waking: the queue was empty, or
  // has just become half full.
  bool push(Item item) {
    ++queued;
    if (queue.size() >= options.queue_limit) {
      ++done;
      dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    queue.push_back(std::move(item));
    return queue.size() == 1 || queue.size() == half();
  }

  // Under `mutex`: lines for the windows that have ended with handshakes
  // held back, and the windows that have ended quietly forgotten.
  void prune(Clock::time_point now) {
    if (now - last_prune < options.handshake_window) return;
    last_prune = now;
    for (auto it = windows.begin(); it != windows.end();) {
      Window& w = it->second;
      if (now - w.start < options.handshake_window) {
        ++it;
      } else if (w.suppressed > 0) {
        // This line is the next one for the pair: a new window starts with it.
        push(HandshakeLine{w.last, w.suppressed - 1});
        w = Window{now, 0, {}};
        ++it;
      } else {
        it = windows.erase(it);
      }
    }
    if (overflow > 0 && now - overflow_start >= options.handshake_window) {
      push(OverflowLine{overflow});
      overflow = 0;
    }
    for (auto it = refusals.begin(); it != refusals.end();) {
      if (now - it->second.start < options.refusal_window) {
        ++it;
        continue;
      }
      if (it->second.suppressed > 0) push(RefusalLine{it->first, it->second.suppressed});
      it = refusals.erase(it);
    }
    if (refusal_overflow > 0 && now - refusal_overflow_start >= options.refusal_window) {
      push(RefusalOverflowLine{refusal_overflow});
      refusal_overflow = 0;
    }
  }

  // Under `mutex`: whether the record of a refusal is written; held back, it
  // is counted for the summary line of its address.
  bool admit_refusal(const std::string& address, Clock::time_point now) {
    prune(now);
    auto it = refusals.find(address);
    if (it == refusals.end()) {
      if (refusals.size() >= options.refusal_peers) {
        if (refusal_overflow++ == 0) refusal_overflow_start = now;
        return false;
      }
      it = refusals.emplace(address, RefusalWindow{now, 0, 0}).first;
    } else if (now - it->second.start >= options.refusal_window) {
      if (it->second.suppressed > 0) push(RefusalLine{address, it->second.suppressed});
      it->second = RefusalWindow{now, 0, 0};
    }
    if (it->second.written < options.refusal_records) {
      ++it->second.written;
      return true;
    }
    ++it->second.suppressed;
    return false;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait_for(lock, options.handshake_window, [this] { return stopping || !queue.empty(); });
      // Waking this thread for every record would cost more than writing it:
      // it gathers what arrives for a moment, and the hooks wake it again
      // only when the queue is half full.
      if (!stopping && !queue.empty())
        wake.wait_for(lock, kGather, [this] { return stopping || flushing || queue.size() >= half(); });
      flushing = false;
      prune(Clock::now());
      std::deque<Item> batch;
      batch.swap(queue);
      const bool stop = stopping;
      lock.unlock();
      for (const Item& item : batch) write(item);
      report_drops();
      lock.lock();
      done += batch.size();
      written.notify_all();
      if (stop && queue.empty()) return;
    }
  }

  void write(const Item& item) noexcept {
    try {
      if (const auto* e = std::get_if<Exchange>(&item)) {
        write_exchange(*e);
      } else if (const auto* h = std::get_if<HandshakeLine>(&item)) {
        write_handshake(*h);
      } else if (const auto* o = std::get_if<OverflowLine>(&item)) {
        access_logger().warning(omblen::log::Extra(omblen::Json{{"data", {{"suppressed", o->count}}}}),
                                "{} refused TLS handshakes not logged: too many peers refused at once",
                                o->count);
      } else if (const auto* r = std::get_if<RefusalLine>(&item)) {
        access_logger().info(omblen::log::Extra(omblen::Json{
                                 {"data", {{"peer_address", r->address}, {"suppressed", r->count}}}}),
                             "{} more refused requests from {} not logged", r->count, r->address);
      } else if (const auto* ro = std::get_if<RefusalOverflowLine>(&item)) {
        access_logger().info(omblen::log::Extra(omblen::Json{{"data", {{"suppressed", ro->count}}}}),
                             "{} refused requests not logged: too many peers refused at once", ro->count);
      }
    } catch (...) {
      // The logging core reports its own failures; nothing else can be done.
    }
  }

  void report_drops() {
    const std::uint64_t total = dropped.load(std::memory_order_relaxed);
    if (total == dropped_reported) return;
    const auto now = Clock::now();
    if (now - last_drop_line < std::chrono::seconds(1)) return;
    last_drop_line = now;
    access_logger().warning("{} access log records dropped: the log could not keep up with the requests",
                            total - dropped_reported);
    dropped_reported = total;
  }
};

AccessLog::AccessLog(AccessLogOptions options) : state_(std::make_unique<State>(options)) {
  state_->writer = std::thread([s = state_.get()] { s->run(); });
}

AccessLog::~AccessLog() {
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  state_->writer.join();
}

void AccessLog::on_exchange(const Exchange& exchange) noexcept {
  try {
    if (!access_logger().is_enabled_for(omblen::log::Level::INFO)) return;
    const bool refusal = own_refusal(exchange);
    const auto now = refusal ? Clock::now() : Clock::time_point{};
    Item item(exchange);  // copied before the lock is taken
    bool wake;
    {
      std::lock_guard<std::mutex> g(state_->mutex);
      if (refusal && !state_->admit_refusal(exchange.peer ? exchange.peer->address : std::string(), now))
        return;
      wake = state_->push(std::move(item));
    }
    if (wake) state_->wake.notify_one();
  } catch (...) {
  }
}

void AccessLog::on_handshake(const Handshake& handshake) noexcept {
  if (handshake.result == HandshakeResult::Ok) return;
  try {
    if (!access_logger().is_enabled_for(omblen::log::Level::WARNING)) return;
    State& s = *state_;
    const auto now = Clock::now();
    std::string key = handshake.address;
    key += '\0';
    key += omblen::web::to_string(handshake.result);
    bool wake = false;
    {
      std::lock_guard<std::mutex> g(s.mutex);
      s.prune(now);
      auto it = s.windows.find(key);
      if (it == s.windows.end()) {
        if (s.windows.size() >= s.options.handshake_peers) {
          if (s.overflow++ == 0) s.overflow_start = now;
          return;
        }
        s.windows.emplace(std::move(key), Window{now, 0, {}});
        wake = s.push(HandshakeLine{handshake, 0});
      } else if (now - it->second.start >= s.options.handshake_window) {
        wake = s.push(HandshakeLine{handshake, it->second.suppressed});
        it->second = Window{now, 0, {}};
      } else {
        ++it->second.suppressed;
        it->second.last = handshake;
      }
    }
    // (Lines that prune() queued are taken with the next batch.)
    if (wake) s.wake.notify_one();
  } catch (...) {
  }
}

void AccessLog::install(omblen::web::ServerOptions& options) {
  options.request_ids = true;
  options.on_exchange = [this, before = std::move(options.on_exchange)](const Exchange& e) {
    if (before) before(e);
    on_exchange(e);
  };
  options.on_handshake = [this, before = std::move(options.on_handshake)](const Handshake& h) {
    if (before) before(h);
    on_handshake(h);
  };
}

void AccessLog::flush() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  const std::uint64_t target = state_->queued;
  state_->flushing = true;
  state_->wake.notify_one();
  state_->written.wait(lock, [&] { return state_->done >= target; });
}

std::uint64_t AccessLog::dropped() const noexcept { return state_->dropped.load(std::memory_order_relaxed); }

}  // namespace tarvo::executor::server
