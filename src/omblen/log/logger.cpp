#include "omblen/log/logger.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/time.hpp"

namespace omblen::log {

namespace {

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

std::atomic<int>& stderr_level() {
  static std::atomic<int> level{static_cast<int>(initial_level())};
  return level;
}

std::mutex& emit_lock() {
  static std::mutex m;
  return m;
}

std::vector<LogCapture*>& captures() {
  static std::vector<LogCapture*> c;
  return c;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
    default: return "NOTSET";
  }
}

std::atomic<int> g_capture_count{0};

bool Logger::is_enabled_for(Level level) const noexcept {
  return g_capture_count.load(std::memory_order_relaxed) > 0 ||
         static_cast<int>(level) >= stderr_level().load(std::memory_order_relaxed);
}

void Logger::log(Level level, std::string message, std::exception_ptr exc) noexcept {
  try {
    std::string trace = exc ? exception_trace(exc) : std::string();
    std::lock_guard<std::mutex> g(emit_lock());
    for (LogCapture* c : captures()) c->add({name_, level, message, trace});
    if (static_cast<int>(level) < stderr_level().load(std::memory_order_relaxed)) return;
    std::string line = fmt::format("{} {} {}: {}", canonical_text(utcnow()), level_name(level), name_, message);
    if (!trace.empty()) line += "\n" + trace;
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) std::fputs("--- Logging error ---\n", stderr);
  }
}

Logger& get_logger(std::string_view name) {
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::lock_guard<std::mutex> g(m);
  auto it = loggers.find(name);
  if (it == loggers.end())
    it = loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  return *it->second;
}

void set_stderr_level(Level level) noexcept { stderr_level().store(static_cast<int>(level)); }

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> g(emit_lock());
  captures().push_back(this);
  g_capture_count.fetch_add(1);
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> g(emit_lock());
  std::erase(captures(), this);
  g_capture_count.fetch_sub(1);
}

void LogCapture::add(CapturedRecord r) {
  std::lock_guard<std::mutex> g(mutex_);
  records_.push_back(std::move(r));
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard<std::mutex> g(mutex_);
  return records_;
}

bool LogCapture::contains(Level level, std::string_view message) const {
  std::lock_guard<std::mutex> g(mutex_);
  for (const auto& r : records_)
    if (r.level == level && r.message == message) return true;
  return false;
}

}  // namespace omblen::log
