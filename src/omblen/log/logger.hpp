// Named dotted loggers. Messages use {fmt} placeholders; the text after
// substitution is the record's message. This is the interface every module logs
// through; the handlers behind it are set up by the logging configuration
// (stderr until one is loaded).
#pragma once

#include <exception>
#include <string>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace omblen::log {

enum class Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

std::string_view level_name(Level level) noexcept;

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const noexcept { return name_; }
  bool is_enabled_for(Level level) const noexcept;

  // Emits one record. `exc`, when set, is written with its trace. Never throws:
  // a failure while emitting is reported once on stderr and swallowed.
  void log(Level level, std::string message, std::exception_ptr exc = nullptr) noexcept;

  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) {
    if (is_enabled_for(Level::DEBUG)) log(Level::DEBUG, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) {
    if (is_enabled_for(Level::INFO)) log(Level::INFO, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) {
    if (is_enabled_for(Level::WARNING)) log(Level::WARNING, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) {
    if (is_enabled_for(Level::ERROR)) log(Level::ERROR, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void critical(fmt::format_string<Args...> f, Args&&... args) {
    if (is_enabled_for(Level::CRITICAL)) log(Level::CRITICAL, fmt::format(f, std::forward<Args>(args)...));
  }
  // Error level with the exception currently being handled and its trace.
  template <typename... Args>
  void exception(fmt::format_string<Args...> f, Args&&... args) {
    if (is_enabled_for(Level::ERROR))
      log(Level::ERROR, fmt::format(f, std::forward<Args>(args)...), std::current_exception());
  }

 private:
  std::string name_;
};

// The logger of a dotted name; the same object for the same name, living as
// long as the process. Thread-safe.
Logger& get_logger(std::string_view name);

// The threshold of records written to stderr while no configuration is
// loaded (default INFO; the environment variable TARVO_LOG_LEVEL may name
// another level).
void set_stderr_level(Level level) noexcept;

// One record as a capture sees it.
struct CapturedRecord {
  std::string logger;
  Level level;
  std::string message;
  std::string trace;  // exception trace, empty when none
};

// Collects every record emitted while it lives (all levels, all threads), in
// addition to the normal output. For tests and tools; thread-safe.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // True when some record of `level` has exactly the message `message`.
  bool contains(Level level, std::string_view message) const;

 private:
  friend class Logger;
  void add(CapturedRecord r);
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

}  // namespace omblen::log
