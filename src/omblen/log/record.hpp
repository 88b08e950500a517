// Log levels and the log record: what one logging call produces and what
// filters, formatters and handlers read. A record is made on the logging thread
// and handed by reference to every filter and handler on its way; filters may
// change it (its `extra` mapping above all).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "omblen/json.hpp"
#include "omblen/time.hpp"

namespace omblen::log {

// Level numbers as the usual logging frameworks have them; any other number is
// a level too (with the name "Level {n}" unless one was added).
enum class Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// The name of a level: "DEBUG" ... "CRITICAL", "NOTSET", a name given to
// add_level_name, else "Level {n}". The view stays valid for the life of the
// process. Thread-safe.
std::string_view level_name(Level level) noexcept;

// Names a level (or renames one). Thread-safe.
void add_level_name(Level level, std::string name);

// The level of a configuration value: a number, or a level name (also "WARN"
// and "FATAL"). Throws ValueError naming any other value.
Level check_level(const Json& value);

// Exception information of a record logged together with an exception.
struct ExceptionInfo {
  std::string type;   // the exception's type, "omblen::ValueError"
  std::string value;  // its message
  // The formatted trace: a header line naming where it was logged, one line
  // per nested cause (innermost first: kind, message and, for omblen errors,
  // where it was thrown), a line with the logged exception's throw site when
  // known, and last "kind: message" of the logged exception; every line ends
  // in "\n".
  std::string trace;

  friend bool operator==(const ExceptionInfo&, const ExceptionInfo&) = default;
};

// One log record. Plain data: copyable, not synchronised.
struct LogRecord {
  std::string name;  // logger name ("root" for the root logger)
  int levelno = 0;
  std::string levelname;
  DateTime created{};     // creation time, UTC
  std::string message;    // the text after substitution
  std::string pathname;   // source file that issued the record
  std::string filename;   // its last component
  std::string module;     // the file name without its extension
  std::string func_name;  // issuing function, qualified, without return type and parameters
  int lineno = 0;
  std::uint64_t thread = 0;  // kernel thread id of the issuing thread
  std::string thread_name;
  std::optional<std::int64_t> process;  // process id; absent when not known
  std::string process_name;
  std::optional<ExceptionInfo> exc_info;
  // The `extra` attribute: absent unless the caller or a filter attached one.
  // Usually a JSON object; other values are carried as they are.
  std::optional<Json> extra;
  // The id of the request whose handling made the record (the calling
  // thread's RequestIdScope); empty outside requests.
  std::string request_id;

  Level level() const noexcept { return static_cast<Level>(levelno); }

  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

// The id of the request the calling thread is handling: the innermost
// RequestIdScope alive on it; empty when none is.
const std::string& current_request_id() noexcept;

// Marks the calling thread as handling the request `id` while it lives, so
// that every record made meanwhile carries the id; the previous id comes back
// at its end. Lives and ends on one thread; not movable.
class RequestIdScope {
 public:
  explicit RequestIdScope(std::string id);
  ~RequestIdScope();
  RequestIdScope(const RequestIdScope&) = delete;
  RequestIdScope& operator=(const RequestIdScope&) = delete;

 private:
  std::string id_;
  const std::string* previous_;
};

// Builds a record as a logger does: the current time, thread and process, the
// source location, the calling thread's request id, and the trace of `exc`
// when given.
LogRecord make_record(std::string logger_name, Level level, std::string message,
                      std::exception_ptr exc = nullptr, std::optional<Json> extra = std::nullopt,
                      std::source_location location = std::source_location::current());

// <excpt.h>, which <windows.h> reads, makes exception_info a macro.
#ifdef exception_info
#undef exception_info
#endif
// The exception information of `exc` as a record logged at `location` carries it.
ExceptionInfo exception_info(const std::exception_ptr& exc, const std::source_location& location);

// The function name a record carries for a compiler's function signature:
// "void ns::C::f(int) const" gives "ns::C::f".
std::string short_function_name(std::string_view signature);

// The name and id of this process and the kernel id of the calling thread.
const std::string& process_name();
std::int64_t process_id() noexcept;
std::uint64_t current_thread_id() noexcept;

}  // namespace omblen::log
