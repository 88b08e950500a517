/*
 * Builds the logger tree and carries records from a logging call to the handlers. log() makes the
 * record, copies it to any live LogCapture and passes it to handle(), which runs this logger's
 * filters and then walks up through the parents' handlers. Filter and handler lists are replaced
 * whole rather than edited, so a walk works on a snapshot and calls handlers with no logger mutex
 * held. The manager holds the tree and the handler used until a configuration calls
 * end_unconfigured_output(); reset_logging() puts that state back. Where both are taken, the
 * manager's mutex comes before a logger's.
 */
#include "omblen/log/logger.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "omblen/errors.hpp"
#include "omblen/log/filter.hpp"
#include "omblen/log/handler.hpp"
#include "omblen/mutex.hpp"
#include "omblen/os.hpp"
#include "omblen/time.hpp"

namespace omblen::log {

namespace {

// Every line this logging writes to stderr ends in "\n" alone, on Windows too.
[[maybe_unused]] const bool stderr_as_bytes = (os::binary_stream(stderr), true);

// The match is exact and case-sensitive: "DEBUG" gives DEBUG, while "debug" or any other unknown
// text falls back to INFO.
Level initial_level() {
  const char* env = std::getenv("TARVO_LOG_LEVEL");
  if (!env) return Level::INFO;
  std::string_view v(env);
  if (v == "DEBUG") return Level::DEBUG;
  if (v == "WARNING") return Level::WARNING;
  if (v == "ERROR") return Level::ERROR;
  if (v == "CRITICAL") return Level::CRITICAL;
  return Level::INFO;
}

// The output of the unconfigured state, in the form the daemon always had.
class UnconfiguredStderrHandler : public Handler {
 protected:
  void emit(const LogRecord& r) override {
    std::string line = canonical_text(r.created) + " " + r.levelname + " " + r.name + ": " + r.message;
    if (r.exc_info) {
      line += '\n';
      line += r.exc_info->trace;
      // Drops one trailing newline so that the one added below does not leave a blank line; with
      // an empty trace it is the separator just added that goes.
      if (line.back() == '\n') line.pop_back();
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

struct Manager {
  omblen::Mutex mutex;
  std::map<std::string, Logger*, std::less<>> loggers GUARDED_BY(mutex);
  std::set<std::string, std::less<>> asked GUARDED_BY(mutex);
  Logger* root = nullptr;
  // Kept after it leaves the root's handlers so that reset_logging() can attach the same one
  // again.
  std::shared_ptr<Handler> unconfigured_handler;
  std::atomic<bool> configured{false};
};

// Loggers are never destroyed: code keeps references to them in statics, and
// records may be logged while other statics are destroyed.
Manager& manager() {
  static Manager* m = [] {
    auto* mg = new Manager;
    mg->root = new Logger("root");
    mg->root->set_level(initial_level());
    mg->unconfigured_handler = std::make_shared<UnconfiguredStderrHandler>();
    mg->root->add_handler(mg->unconfigured_handler);
    return mg;
  }();
  return *m;
}

// Moves with the size of captures(), so a logging call can tell without the mutex whether any
// capture lives.
std::atomic<int> g_capture_count{0};
std::atomic<bool> g_capture_warnings{false};

omblen::Mutex& captures_mutex() {
  static auto* m = new omblen::Mutex;
  return *m;
}
std::vector<LogCapture*>& captures() {
  static auto* c = new std::vector<LogCapture*>;
  return *c;
}

Handler& last_resort() {
  static auto* h = new StreamHandler(stderr, Level::WARNING);
  return *h;
}

// A published vector is never changed. Writers copy it, edit the copy and swap the pointer under
// the mutex; readers need the mutex only while copying the pointer.
template <typename T>
using List = std::shared_ptr<const std::vector<std::shared_ptr<T>>>;

}  // namespace

struct Logger::State {
  // 0 stands for unset, which effective_level() passes over in favour of the parent's.
  std::atomic<int> level{0};
  std::atomic<bool> propagate{true};
  std::atomic<bool> disabled{false};
  mutable omblen::Mutex mutex;
  List<Handler> handlers GUARDED_BY(mutex) = std::make_shared<const std::vector<std::shared_ptr<Handler>>>();
  List<Filter> filters GUARDED_BY(mutex) = std::make_shared<const std::vector<std::shared_ptr<Filter>>>();
};

template <class F>
void Logger::each_handler(F f) const {
  // f runs with the mutex released, so a handler that logs or changes the lists cannot deadlock on
  // it. propagate is read after the logger's own handlers, so switching it off still leaves them
  // served and stops only the ancestors.
  for (const Logger* c = this; c; c = c->parent_) {
    List<Handler> handlers;
    {
      omblen::MutexLock g(c->state_->mutex);
      handlers = c->state_->handlers;
    }
    for (const auto& h : *handlers)
      if (!f(*h)) return;
    if (!c->propagate()) return;
  }
}

Logger::Logger(std::string name, Logger* parent)
    : name_(std::move(name)), parent_(parent), state_(std::make_unique<State>()) {}

Logger::~Logger() = default;

Level Logger::level() const noexcept {
  return static_cast<Level>(state_->level.load(std::memory_order_relaxed));
}
void Logger::set_level(Level level) noexcept { state_->level.store(static_cast<int>(level)); }

Level Logger::effective_level() const noexcept {
  // With "a.b" and "a" unset and the root at WARNING, the walk returns WARNING; NOTSET comes back
  // only when no logger up to the top has a level.
  for (const Logger* l = this; l; l = l->parent_) {
    int v = l->state_->level.load(std::memory_order_relaxed);
    if (v != 0) return static_cast<Level>(v);
  }
  return Level::NOTSET;
}

bool Logger::is_enabled_for(Level level) const noexcept {
  // A live capture must see records that the level or the disabled flag would stop; log() sorts
  // out again which of them go to the handlers.
  if (g_capture_count.load(std::memory_order_relaxed) > 0) return true;
  if (disabled()) return false;
  return static_cast<int>(level) >= static_cast<int>(effective_level());
}

bool Logger::propagate() const noexcept { return state_->propagate.load(); }
void Logger::set_propagate(bool on) noexcept { state_->propagate.store(on); }
bool Logger::disabled() const noexcept { return state_->disabled.load(std::memory_order_relaxed); }
void Logger::set_disabled(bool on) noexcept { state_->disabled.store(on); }

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  omblen::MutexLock g(state_->mutex);
  auto next = std::make_shared<std::vector<std::shared_ptr<Handler>>>(*state_->handlers);
  if (std::find(next->begin(), next->end(), handler) == next->end()) next->push_back(std::move(handler));
  state_->handlers = std::move(next);
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  omblen::MutexLock g(state_->mutex);
  auto next = std::make_shared<std::vector<std::shared_ptr<Handler>>>(*state_->handlers);
  std::erase(*next, handler);
  state_->handlers = std::move(next);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  omblen::MutexLock g(state_->mutex);
  return *state_->handlers;
}

void Logger::add_filter(std::shared_ptr<Filter> filter) {
  omblen::MutexLock g(state_->mutex);
  auto next = std::make_shared<std::vector<std::shared_ptr<Filter>>>(*state_->filters);
  if (std::find(next->begin(), next->end(), filter) == next->end()) next->push_back(std::move(filter));
  state_->filters = std::move(next);
}

void Logger::remove_filter(const std::shared_ptr<Filter>& filter) {
  omblen::MutexLock g(state_->mutex);
  auto next = std::make_shared<std::vector<std::shared_ptr<Filter>>>(*state_->filters);
  std::erase(*next, filter);
  state_->filters = std::move(next);
}

std::vector<std::shared_ptr<Filter>> Logger::filters() const {
  omblen::MutexLock g(state_->mutex);
  return *state_->filters;
}

void Logger::log(Level level, std::string message, std::exception_ptr exc, std::optional<Json> extra,
                 std::source_location location) noexcept {
  try {
    const bool captured = g_capture_count.load(std::memory_order_relaxed) > 0;
    // Computed apart from captured: a record below the level is still made for the captures but
    // not handed to handle().
    const bool pass = !disabled() && static_cast<int>(level) >= static_cast<int>(effective_level());
    if (!captured && !pass) return;
    LogRecord record =
        make_record(name_, level, std::move(message), std::move(exc), std::move(extra), location);
    if (captured) {
      // Held throughout the loop, so a LogCapture being destroyed on another thread waits in its
      // destructor until no add() can touch it.
      omblen::MutexLock g(captures_mutex());
      for (LogCapture* c : captures())
        c->add({record.name, level, record.message, record.exc_info ? record.exc_info->trace : std::string(),
                record.extra});
    }
    if (pass) handle(record);
  } catch (...) {
    // Must run inside the catch block, since it reads std::current_exception().
    report_format_failure(level, location);
  }
}

void Logger::handle(LogRecord& record) noexcept {
  if (disabled()) return;
  List<Filter> filters;
  {
    omblen::MutexLock g(state_->mutex);
    filters = state_->filters;
  }
  try {
    for (const auto& f : *filters)
      if (!f->filter(record)) return;
  } catch (...) {
    report_logging_error(record, std::current_exception());
    return;
  }
  // Counts handlers met, not handlers that took the record: one whose level refuses it still keeps
  // last_resort() silent.
  int found = 0;
  each_handler([&](Handler& h) {
    ++found;
    if (record.levelno >= static_cast<int>(h.level())) h.handle(record);
    return true;
  });
  if (found == 0 && record.levelno >= static_cast<int>(last_resort().level())) last_resort().handle(record);
}

void Logger::handle_batch(std::vector<LogRecord>& records) noexcept {
  try {
    if (g_capture_count.load(std::memory_order_relaxed) > 0) {
      omblen::MutexLock g(captures_mutex());
      for (LogCapture* c : captures())
        for (const LogRecord& r : records)
          c->add({r.name, r.level(), r.message, r.exc_info ? r.exc_info->trace : std::string(), r.extra});
    }
    if (disabled() || records.empty()) return;
    List<Filter> filters;
    {
      omblen::MutexLock g(state_->mutex);
      filters = state_->filters;
    }
    std::vector<LogRecord*> pass;
    pass.reserve(records.size());
    for (LogRecord& r : records) {
      try {
        bool keep = true;
        for (const auto& f : *filters)
          if (!(keep = f->filter(r))) break;
        if (keep) pass.push_back(&r);
      } catch (...) {
        report_logging_error(r, std::current_exception());
      }
    }
    int found = 0;
    std::vector<LogRecord*> reach;
    each_handler([&](Handler& h) {
      ++found;
      // Refilled for each handler, since levels differ: with INFO, ERROR and DEBUG records passed,
      // a handler at ERROR gets one record and one at INFO gets two, in their original order.
      reach.clear();
      for (LogRecord* r : pass)
        if (r->levelno >= static_cast<int>(h.level())) reach.push_back(r);
      h.handle_batch(reach);
      return true;
    });
    if (found == 0)
      for (LogRecord* r : pass)
        if (r->levelno >= static_cast<int>(last_resort().level())) last_resort().handle(*r);
  } catch (...) {
  }
}

bool Logger::reads_extra(Level level) const noexcept {
  try {
    if (g_capture_count.load(std::memory_order_relaxed) > 0) return true;
    {
      omblen::MutexLock g(state_->mutex);
      if (!state_->filters->empty()) return true;
    }
    bool reads = false;
    each_handler([&](Handler& h) {
      // A handler whose level turns the record away does not count, and the walk ends at the first
      // one that reads the mapping.
      reads = static_cast<int>(level) >= static_cast<int>(h.level()) && h.reads_extra();
      return !reads;
    });
    return reads;
  } catch (...) {
    // True is the careful answer: the caller then builds a mapping that may go unused, rather than
    // leave out one that is read.
    return true;
  }
}

void Logger::report_format_failure(Level level, const std::source_location& location) noexcept {
  try {
    std::string text =
        fmt::format("--- Logging error ---\n{}\nLogged from file {}, line {}, by logger '{}' at {}\n",
                    exception_trace(std::current_exception()), location.file_name(), location.line(), name_,
                    level_name(level));
    std::fwrite(text.data(), 1, text.size(), stderr);
  } catch (...) {
    // Fixed text that needs no formatting, for when building the full report throws too.
    std::fputs("--- Logging error ---\n", stderr);
  }
}

Logger& root_logger() { return *manager().root; }

Logger& get_logger(std::string_view name) {
  Manager& m = manager();
  if (name.empty()) return *m.root;
  omblen::MutexLock g(m.mutex);
  auto it = m.loggers.find(name);
  if (it == m.loggers.end()) {
    Logger* parent = m.root;
    // For "a.b.c" the dots at 1 and 3 give the prefixes "a" and "a.b", each made if absent with
    // the previous one as parent. Ancestors thus exist before their descendants, and a parent link
    // never needs changing later.
    for (std::size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
      std::string_view prefix = name.substr(0, dot);
      auto p = m.loggers.find(prefix);
      if (p == m.loggers.end())
        p = m.loggers.emplace(std::string(prefix), new Logger(std::string(prefix), parent)).first;
      parent = p->second;
    }
    it = m.loggers.emplace(std::string(name), new Logger(std::string(name), parent)).first;
  }
  // Also done for a logger that so far existed only as an ancestor, so that it is listed from now
  // on.
  if (!m.asked.count(name)) m.asked.emplace(name);
  return *it->second;
}

std::vector<std::string> logger_names() {
  Manager& m = manager();
  omblen::MutexLock g(m.mutex);
  return {m.asked.begin(), m.asked.end()};
}

void set_stderr_level(Level level) noexcept {
  Manager& m = manager();
  if (m.configured.load()) return;
  m.root->set_level(level);
}

void end_unconfigured_output() noexcept {
  Manager& m = manager();
  if (m.configured.exchange(true)) return;
  try {
    m.root->remove_handler(m.unconfigured_handler);
  } catch (...) {
  }
}

bool unconfigured() noexcept { return !manager().configured.load(); }

void reset_logging() noexcept {
  Manager& m = manager();
  auto reset = [](Logger& l) {
    // handlers() and filters() return copies, so removing from the logger does not disturb the
    // loops.
    for (const auto& h : l.handlers()) l.remove_handler(h);
    for (const auto& f : l.filters()) l.remove_filter(f);
    l.set_level(Level::NOTSET);
    l.set_propagate(true);
    l.set_disabled(false);
  };
  try {
    omblen::MutexLock g(m.mutex);
    for (auto& [name, l] : m.loggers) reset(*l);
    // The root is not in the map and needs its own reset, which comes before its level and handler
    // are put back because it clears both.
    reset(*m.root);
    m.root->set_level(initial_level());
    m.root->add_handler(m.unconfigured_handler);
    m.configured.store(false);
  } catch (...) {
  }
  g_capture_warnings.store(false);
}

void warn(std::string_view message, std::source_location location) noexcept {
  try {
    std::string text = fmt::format("{}:{}: {}", location.file_name(), location.line(), message);
    if (g_capture_warnings.load()) {
      get_logger(WARNINGS_LOGGER).log(Level::WARNING, std::move(text), nullptr, std::nullopt, location);
      return;
    }
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
  } catch (...) {
  }
}

void capture_warnings(bool on) noexcept { g_capture_warnings.store(on); }

LogCapture::LogCapture() {
  // List and count change under one mutex, and the count rises only after push_back() succeeded,
  // so a throw there leaves no count without an entry.
  omblen::MutexLock g(captures_mutex());
  captures().push_back(this);
  g_capture_count.fetch_add(1);
}

LogCapture::~LogCapture() {
  // Waits for a thread that is handing records to the captures, so the object is out of the list
  // before its members go.
  omblen::MutexLock g(captures_mutex());
  std::erase(captures(), this);
  g_capture_count.fetch_sub(1);
}

void LogCapture::add(CapturedRecord r) {
  omblen::MutexLock g(mutex_);
  records_.push_back(std::move(r));
}

std::vector<CapturedRecord> LogCapture::records() const {
  omblen::MutexLock g(mutex_);
  return records_;
}

bool LogCapture::contains(Level level, std::string_view message) const {
  omblen::MutexLock g(mutex_);
  for (const auto& r : records_)
    if (r.level == level && r.message == message) return true;
  return false;
}

}  // namespace omblen::log
