#include "tarvo/executor/server/access_log.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "omblen/json.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/log/record.hpp"
#include "omblen/mutex.hpp"
#include "omblen/time.hpp"
#include "tarvo/executor/server/client_rules.hpp"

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
using Item = std::variant<HandshakeLine, OverflowLine, RefusalLine, RefusalOverflowLine>;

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
      return e.route.empty() || e.facts.get(CLIENT_ALLOWED) == false;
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

// The access record's message, appended to `out`: about the size of a
// combined-format line, so that a file of these lines alone is an access log.
void append_exchange_line(std::string& out, const Exchange& e) {
  const omblen::web::Peer empty;
  const omblen::web::Peer& peer = e.peer ? *e.peer : empty;
  fmt::format_to(std::back_inserter(out),
                 "{}:{} \"{} {}\" {} {} bytes {} us subject \"{}\" serial {} request {}{}{}",
                 or_dash(peer.address), peer.port, or_dash(e.method), or_dash(e.path), e.status, e.bytes,
                 e.duration.count(), peer.subject, or_dash(peer.serial), or_dash(e.request_id),
                 e.facts.get(CLIENT_ALLOWED) == false ? " (client not allowed)" : "",
                 e.written ? "" : " (the connection failed while the answer was written)");
}

// The record's `extra` mapping: the request's fields as data.
omblen::Json exchange_extra(const Exchange& e) {
  const omblen::web::Peer empty;
  const omblen::web::Peer& peer = e.peer ? *e.peer : empty;
  omblen::Json data = omblen::Json::object();
  data["method"] = e.method;
  data["path"] = e.path;
  data["route"] = e.route;
  data["status"] = e.status;
  data["bytes"] = e.bytes;
  data["duration_us"] = e.duration.count();
  data["peer_address"] = peer.address;
  data["peer_port"] = peer.port;
  data["client_subject"] = peer.subject;
  data["client_serial"] = peer.serial;
  data["written"] = e.written;
  if (const std::optional<bool> allowed = e.facts.get(CLIENT_ALLOWED)) data["client_allowed"] = *allowed;
  omblen::Json extra = omblen::Json::object();
  if (!e.request_id.empty()) extra["request_id"] = e.request_id;
  extra["data"] = std::move(data);
  return extra;
}

// An access record waiting in a lane: its line ends at `end` of the lane's
// text. The exchange is kept only while some handler reads the records'
// data.
struct Pending {
  omblen::DateTime created;
  std::size_t end = 0;
  std::optional<Exchange> exchange;
};

// The records of one event loop's thread. Only that thread appends, and the
// writer takes everything at once, so the lock is never waited for long and
// never shared between loops.
struct Lane {
  omblen::Mutex mutex;
  std::string text GUARDED_BY(mutex);
  std::vector<Pending> pending GUARDED_BY(mutex);
  std::uint64_t dropped GUARDED_BY(mutex) = 0;
  // Of the thread, for its records.
  std::uint64_t thread = 0;
  std::string thread_name;
};

std::atomic<std::uint64_t> next_log_id{1};

// Bytes of a buffer that the writer keeps from one round to the next.
constexpr std::size_t kKeepBytes = 64 * 1024;

template <typename Buffer>
void release_if_large(Buffer& b) {
  if (b.capacity() * sizeof(typename Buffer::value_type) > kKeepBytes) Buffer().swap(b);
}

// What every access record shares: where it comes from, the process.
const omblen::log::LogRecord& access_record_prototype() {
  static const omblen::log::LogRecord proto = [] {
    omblen::log::LogRecord r = omblen::log::make_record(ACCESS_LOGGER, omblen::log::Level::INFO, "");
    r.request_id.clear();
    return r;
  }();
  return proto;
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
  const std::uint64_t id = next_log_id.fetch_add(1);  // tells the lanes of two logs apart

  // The lines other than access records (handshakes, counts of what was held
  // back), rare by their limiters, and the limiters themselves.
  omblen::Mutex mutex;
  omblen::CondVar wake;     // the writer: work, a flush or stop
  omblen::CondVar written;  // flush(): the writer has caught up
  std::deque<Item> queue GUARDED_BY(mutex);
  std::uint64_t flush_asked GUARDED_BY(mutex) = 0;  // flushes asked for, and
  std::uint64_t flush_done GUARDED_BY(mutex) = 0;   // those the writer has answered
  bool stopping GUARDED_BY(mutex) = false;
  std::uint64_t items_dropped GUARDED_BY(mutex) = 0;
  std::atomic<bool> work{false};       // a lane has records
  std::atomic<bool> urgent{false};     // a lane is half full
  std::atomic<bool> with_data{true};   // whether lanes keep the exchanges (the writer decides)
  std::uint64_t dropped_reported = 0;  // writer only
  Clock::time_point last_drop_line{};  // writer only

  // The handshake limiter.
  std::map<std::string, Window> windows GUARDED_BY(mutex);  // by address, NUL, reason
  std::uint64_t overflow GUARDED_BY(mutex) = 0;
  Clock::time_point overflow_start GUARDED_BY(mutex){};
  Clock::time_point last_prune GUARDED_BY(mutex){};
  // The limiter of refusal records.
  std::map<std::string, RefusalWindow, std::less<>> refusals GUARDED_BY(mutex);  // by address
  std::uint64_t refusal_overflow GUARDED_BY(mutex) = 0;
  Clock::time_point refusal_overflow_start GUARDED_BY(mutex){};

  // One lane per thread that has answered a request; they live as long as
  // the log.
  omblen::Mutex lanes_mutex;
  std::vector<std::unique_ptr<Lane>> lanes GUARDED_BY(lanes_mutex);

  std::thread writer;

  static constexpr std::chrono::milliseconds kGather{20};
  std::size_t half() const { return std::max<std::size_t>(1, options.queue_limit / 2); }

  // Whether the writer needs waking: the queue was empty, or has just become
  // half full.
  bool push(Item item) REQUIRES(mutex) {
    if (queue.size() >= options.queue_limit) {
      ++items_dropped;
      return false;
    }
    queue.push_back(std::move(item));
    return queue.size() == 1 || queue.size() == half();
  }

  // The calling thread's lane, made on its first record.
  Lane& lane() {
    struct Cached {
      std::uint64_t log = 0;
      Lane* lane = nullptr;
    };
    thread_local Cached cached;
    if (cached.log == id) return *cached.lane;
    const std::uint64_t thread = omblen::log::current_thread_id();
    omblen::MutexLock g(lanes_mutex);
    Lane* found = nullptr;
    for (const auto& l : lanes)
      if (l->thread == thread) found = l.get();
    if (!found) {
      auto made = std::make_unique<Lane>();
      made->thread = thread;
      char name[32] = {};
      if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0) made->thread_name = name;
      found = made.get();
      lanes.push_back(std::move(made));
    }
    cached = {id, found};
    return *found;
  }

  std::vector<Lane*> all_lanes() {
    omblen::MutexLock g(lanes_mutex);
    std::vector<Lane*> out;
    for (const auto& l : lanes) out.push_back(l.get());
    return out;
  }

  std::uint64_t dropped_total() {
    std::uint64_t total = 0;
    for (Lane* l : all_lanes()) {
      omblen::MutexLock g(l->mutex);
      total += l->dropped;
    }
    omblen::MutexLock g(mutex);
    return total + items_dropped;
  }

  // Lines for the windows that have ended with handshakes held back, and the
  // windows that have ended quietly forgotten.
  void prune(Clock::time_point now) REQUIRES(mutex) {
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

  // Whether the record of a refusal is written; held back, it is counted for
  // the summary line of its address.
  bool admit_refusal(const std::string& address, Clock::time_point now) REQUIRES(mutex) {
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
    // Buffers handed back and forth with the lanes, so that their memory is
    // reused rather than made anew each round.
    std::vector<Taken> taken;
    std::vector<omblen::log::LogRecord> records;
    for (;;) {
      std::deque<Item> items;
      std::uint64_t answering;
      bool stop;
      {
        omblen::MutexLock g(mutex);
        // Waking this thread for every record would cost more than writing
        // it: woken by a lane's first record, it gathers what arrives for a
        // moment, cut short only when a lane or the queue is half full.
        auto asked = [this]() REQUIRES(mutex) {
          return stopping || flush_asked > flush_done || urgent.load(std::memory_order_relaxed);
        };
        wake.wait_for(g, options.handshake_window, [&]() REQUIRES(mutex) {
          return asked() || work.load(std::memory_order_relaxed) || !queue.empty();
        });
        if (!asked()) wake.wait_for(g, kGather, asked);
        answering = flush_asked;
        stop = stopping;
        prune(Clock::now());
        items.swap(queue);
      }
      work.store(false, std::memory_order_relaxed);
      urgent.store(false, std::memory_order_relaxed);
      omblen::log::Logger& logger = access_logger();
      with_data.store(logger.reads_extra(omblen::log::Level::INFO), std::memory_order_relaxed);
      const std::vector<Lane*> lanes = all_lanes();
      taken.resize(lanes.size());
      for (std::size_t i = 0; i < lanes.size(); ++i) {
        Taken& t = taken[i];
        t.lane = lanes[i];
        t.text.clear();
        t.pending.clear();
        omblen::MutexLock g(t.lane->mutex);
        t.text.swap(t.lane->text);
        t.pending.swap(t.lane->pending);
      }
      write_records(taken, records);
      // A round far larger than the usual (a burst, the writer held up for a
      // moment) would otherwise keep its size in these buffers, and in every
      // lane they are swapped into, for good; above a small bound they go
      // back to the allocator.
      release_if_large(records);
      for (Taken& t : taken) {
        release_if_large(t.text);
        release_if_large(t.pending);
      }
      for (const Item& item : items) write(item);
      report_drops();
      {
        omblen::MutexLock g(mutex);
        flush_done = std::max(flush_done, answering);
      }
      written.notify_all();
      if (stop) return;
    }
  }

  // What was taken from one lane in a round.
  struct Taken {
    Lane* lane = nullptr;
    std::string text;
    std::vector<Pending> pending;
  };

  // The records taken in a round through the logger as one batch: one write
  // per file. The lanes are merged by time, each kept in its own order, so
  // one connection's records (one loop's) keep theirs and requests made one
  // after another read in the order they were answered.
  void write_records(const std::vector<Taken>& taken, std::vector<omblen::log::LogRecord>& records) noexcept {
    try {
      std::size_t n = 0;
      for (const Taken& t : taken) n += t.pending.size();
      if (n == 0) return;
      records.resize(n, access_record_prototype());
      std::vector<std::size_t> next(taken.size(), 0), begin(taken.size(), 0);
      for (std::size_t k = 0; k < n; ++k) {
        std::size_t pick = taken.size();
        for (std::size_t i = 0; i < taken.size(); ++i) {
          if (next[i] == taken[i].pending.size()) continue;
          if (pick == taken.size() ||
              taken[i].pending[next[i]].created < taken[pick].pending[next[pick]].created)
            pick = i;
        }
        const Taken& t = taken[pick];
        const Pending& p = t.pending[next[pick]++];
        omblen::log::LogRecord& r = records[k];
        r.created = p.created;
        r.message.assign(t.text, begin[pick], p.end - begin[pick]);
        begin[pick] = p.end;
        r.thread = t.lane->thread;
        r.thread_name = t.lane->thread_name;
        if (p.exchange) {
          r.extra = exchange_extra(*p.exchange);
          r.request_id = p.exchange->request_id;
        } else {
          r.extra.reset();
          r.request_id.clear();
        }
      }
      access_logger().handle_batch(records);
    } catch (...) {
      // The logging core reports its own failures; nothing else can be done.
    }
  }

  void write(const Item& item) noexcept {
    try {
      if (const auto* h = std::get_if<HandshakeLine>(&item)) {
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
    const std::uint64_t total = dropped_total();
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
    omblen::MutexLock g(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  state_->writer.join();
}

void AccessLog::on_exchange(const Exchange& exchange) noexcept {
  try {
    if (!access_logger().is_enabled_for(omblen::log::Level::INFO)) return;
    State& s = *state_;
    if (own_refusal(exchange)) {
      omblen::MutexLock g(s.mutex);
      if (!s.admit_refusal(exchange.peer ? exchange.peer->address : std::string(), Clock::now())) return;
    }
    const omblen::DateTime created = omblen::utcnow();
    const bool with_data = s.with_data.load(std::memory_order_relaxed);
    Lane& lane = s.lane();
    bool first, half;
    {
      omblen::MutexLock g(lane.mutex);
      if (lane.pending.size() >= s.options.queue_limit) {
        ++lane.dropped;
        return;
      }
      append_exchange_line(lane.text, exchange);
      lane.pending.push_back({created, lane.text.size(), std::nullopt});
      if (with_data) lane.pending.back().exchange.emplace(exchange);
      first = lane.pending.size() == 1;
      half = lane.pending.size() == s.half();
    }
    if (first || half) {
      // Once per batch, not per record: the writer's mutex is taken so that
      // the wake-up cannot fall between its look at the flags and its wait.
      if (first) s.work.store(true, std::memory_order_relaxed);
      if (half) s.urgent.store(true, std::memory_order_relaxed);
      { omblen::MutexLock g(s.mutex); }
      s.wake.notify_one();
    }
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
      omblen::MutexLock g(s.mutex);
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
  State& s = *state_;
  omblen::MutexLock g(s.mutex);
  const std::uint64_t ticket = ++s.flush_asked;
  s.wake.notify_one();
  s.written.wait(g, [&]() REQUIRES(s.mutex) { return s.flush_done >= ticket || s.stopping; });
}

std::uint64_t AccessLog::dropped() const noexcept {
  try {
    return state_->dropped_total();
  } catch (...) {
    return 0;
  }
}

}  // namespace tarvo::executor::server
