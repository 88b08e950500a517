// Named dotted loggers. Messages use {fmt} placeholders; the text after
// substitution is the record's message, and every record carries the source
// location of the logging call. This is the interface every module logs
// through; the handlers behind it are set up by the logging configuration
// (dict_config, init_logging). Until a configuration is loaded, records at
// INFO and above (or the level set by set_stderr_level / TARVO_LOG_LEVEL) go
// to stderr, one line each: "<UTC time> <LEVEL> <logger>: <message>".
//
// Loggers form a tree by their dotted names ("a.b" is the parent of "a.b.c";
// the root logger, named "root", is the parent of every top-level name). A
// logger's effective level is its own, or its nearest ancestor's that is set.
// A record that passes the logger's level and filters goes to its handlers
// and, while `propagate` holds, to those of its ancestors.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "omblen/json.hpp"
#include "omblen/log/record.hpp"
#include "omblen/mutex.hpp"

namespace omblen::log {

class Filter;
class Handler;

// A {fmt} format string checked at compile time, with the source location of
// the call that gave it. fmt::runtime(text) passes a text checked when used.
template <typename... Args>
struct basic_format_string {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval basic_format_string(const S& s, std::source_location loc = std::source_location::current())
      : str(s), location(loc) {}
  basic_format_string(fmt::basic_runtime<char> r, std::source_location loc = std::source_location::current())
      : str(r), location(loc) {}

  fmt::format_string<Args...> str;
  std::source_location location;
};
template <typename... Args>
using format_string = basic_format_string<std::type_identity_t<Args>...>;

// The `extra` mapping of a record, given as the first argument of a logging
// call: logger.info(Extra{{{"data", {{"count", 3}}}}}, "text").
struct Extra {
  explicit Extra(Json v) : value(std::move(v)) {}
  Json value;
};

// Loggers live as long as the process and are never moved; references to
// them stay valid. Every operation is thread-safe. No logging call throws: a
// failure while formatting the message is reported on stderr and the record
// is dropped; failures inside handlers go to their error hooks.
class Logger {
 public:
  // A logger outside the tree (get_logger gives the ones inside it).
  explicit Logger(std::string name, Logger* parent = nullptr);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const noexcept { return name_; }
  Logger* parent() const noexcept { return parent_; }

  Level level() const noexcept;
  void set_level(Level level) noexcept;
  Level effective_level() const noexcept;
  // True when a record of `level` would be made: the logger is not disabled
  // and the level reaches the effective level (always while a LogCapture
  // lives).
  bool is_enabled_for(Level level) const noexcept;

  bool propagate() const noexcept;
  void set_propagate(bool on) noexcept;
  // A disabled logger drops its own records (records of its descendants
  // still pass through its handlers).
  bool disabled() const noexcept;
  void set_disabled(bool on) noexcept;

  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  std::vector<std::shared_ptr<Handler>> handlers() const;
  void add_filter(std::shared_ptr<Filter> filter);
  void remove_filter(const std::shared_ptr<Filter>& filter);
  std::vector<std::shared_ptr<Filter>> filters() const;

  // Makes and handles one record. `exc`, when set, is written with its
  // trace; `extra` becomes the record's `extra` attribute.
  void log(Level level, std::string message, std::exception_ptr exc = nullptr,
           std::optional<Json> extra = std::nullopt,
           std::source_location location = std::source_location::current()) noexcept;

  // Runs the logger's filters, then hands the record to the handlers of this
  // logger and its ancestors (as far as `propagate` allows) whose level it
  // reaches. A record that finds no handler at all goes to stderr when it is
  // WARNING or above.
  void handle(LogRecord& record) noexcept;
  // The same for many records of this logger at once, in order: every
  // handler gets those that reach its level as one batch (see
  // Handler::handle_batch).
  void handle_batch(std::vector<LogRecord>& records) noexcept;
  // Whether handling a record of `level` would read its `extra` mapping: a
  // filter of this logger or a handler it reaches reads it, or a LogCapture
  // lives. A caller that makes the mapping only for them may skip it
  // otherwise.
  bool reads_extra(Level level) const noexcept;

  template <typename... Args>
  void debug(format_string<Args...> f, Args&&... args) noexcept {
    emit<Args...>(Level::DEBUG, nullptr, nullptr, f, args...);
  }
  template <typename... Args>
  void info(format_string<Args...> f, Args&&... args) noexcept {
    emit<Args...>(Level::INFO, nullptr, nullptr, f, args...);
  }
  template <typename... Args>
  void warning(format_string<Args...> f, Args&&... args) noexcept {
    emit<Args...>(Level::WARNING, nullptr, nullptr, f, args...);
  }
  template <typename... Args>
  void error(format_string<Args...> f, Args&&... args) noexcept {
    emit<Args...>(Level::ERROR, nullptr, nullptr, f, args...);
  }
  template <typename... Args>
  void critical(format_string<Args...> f, Args&&... args) noexcept {
    emit<Args...>(Level::CRITICAL, nullptr, nullptr, f, args...);
  }
  // Error level with the exception currently being handled and its trace.
  template <typename... Args>
  void exception(format_string<Args...> f, Args&&... args) noexcept {
    emit<Args...>(Level::ERROR, std::current_exception(), nullptr, f, args...);
  }

  // The same with an `extra` mapping.
  template <typename... Args>
  void debug(Extra extra, format_string<Args...> f, Args&&... args) noexcept {
    emit<Args...>(Level::DEBUG, nullptr, &extra, f, args...);
  }
  template <typename... Args>
  void info(Extra extra, format_string<Args...> f, Args&&... args) noexcept {
    emit<Args...>(Level::INFO, nullptr, &extra, f, args...);
  }
  template <typename... Args>
  void warning(Extra extra, format_string<Args...> f, Args&&... args) noexcept {
    emit<Args...>(Level::WARNING, nullptr, &extra, f, args...);
  }
  template <typename... Args>
  void error(Extra extra, format_string<Args...> f, Args&&... args) noexcept {
    emit<Args...>(Level::ERROR, nullptr, &extra, f, args...);
  }
  template <typename... Args>
  void critical(Extra extra, format_string<Args...> f, Args&&... args) noexcept {
    emit<Args...>(Level::CRITICAL, nullptr, &extra, f, args...);
  }
  template <typename... Args>
  void exception(Extra extra, format_string<Args...> f, Args&&... args) noexcept {
    emit<Args...>(Level::ERROR, std::current_exception(), &extra, f, args...);
  }

 private:
  template <typename... Args>
  void emit(Level level, std::exception_ptr exc, Extra* extra, const format_string<Args...>& f,
            Args&... args) noexcept {
    if (!is_enabled_for(level)) return;
    std::string message;
    try {
      message = fmt::vformat(fmt::string_view(f.str), fmt::make_format_args(args...));
    } catch (...) {
      report_format_failure(level, f.location);
      return;
    }
    log(level, std::move(message), std::move(exc),
        extra ? std::optional<Json>(std::move(extra->value)) : std::optional<Json>(), f.location);
  }
  void report_format_failure(Level level, const std::source_location& location) noexcept;
  // Calls `f` with each handler of this logger and then of its ancestors, as
  // far as `propagate` allows; `f` returning false ends the walk.
  template <class F>
  void each_handler(F f) const;

  struct State;
  std::string name_;
  Logger* parent_;
  std::unique_ptr<State> state_;
};

// The logger of a dotted name ("" gives the root logger); the same object for
// the same name, living as long as the process. Thread-safe.
Logger& get_logger(std::string_view name);
Logger& root_logger();

// The names of the loggers asked for by get_logger so far (not the root, not
// the ancestors made only because a descendant was asked for), sorted.
std::vector<std::string> logger_names();

// The threshold of records written to stderr while no configuration is
// loaded (default INFO; the environment variable TARVO_LOG_LEVEL may name
// another level). No effect once a configuration is loaded.
void set_stderr_level(Level level) noexcept;

// Ends the stderr output of the unconfigured state. A configuration calls it
// before it sets up its own handlers. Thread-safe; idempotent.
void end_unconfigured_output() noexcept;
bool unconfigured() noexcept;

// Returns the logger tree to the state of a process that loaded no
// configuration: no handlers or filters, levels unset (the root's from
// TARVO_LOG_LEVEL), propagating, enabled, the unconfigured stderr output back
// and warnings not captured. For tests, which run many in one process.
void reset_logging() noexcept;

// Runtime warnings (a condition worth an operator's attention that is no
// error): warn() writes "{file}:{line}: {message}" to stderr, or, once
// capture_warnings(true) was called (init_logging does), logs the same text
// as a WARNING record of the logger WARNINGS_LOGGER.
inline constexpr std::string_view WARNINGS_LOGGER = "omblen.log.warnings";
void warn(std::string_view message, std::source_location location = std::source_location::current()) noexcept;
void capture_warnings(bool on) noexcept;

// One record as a capture sees it.
struct CapturedRecord {
  std::string logger;
  Level level;
  std::string message;
  std::string trace;  // exception trace, empty when none
  std::optional<Json> extra;
};

// Collects every record made while it lives (all levels, all threads, before
// any filter runs), in addition to the normal output. For tests and tools;
// thread-safe.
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
  mutable omblen::Mutex mutex_;
  std::vector<CapturedRecord> records_ GUARDED_BY(mutex_);
};

}  // namespace omblen::log
