// Formatters turn a record into the text a handler writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "omblen/log/record.hpp"

namespace omblen::log {

// The settings every formatter accepts.
struct FormatterOptions {
  // A line pattern in "%" style: %(name)s placeholders of record attributes
  // (name, levelno, levelname, pathname, filename, module, funcName, lineno,
  // created, msecs, relativeCreated, asctime, thread, threadName, process,
  // processName, message), each with optional "-" and "0" flags, a width, a
  // precision and one of the conversions s, r, d, i, f; "%%" is a "%".
  // Absent: "%(message)s".
  std::optional<std::string> format;
  // strftime pattern of asctime (UTC). Absent: "%Y-%m-%d %H:%M:%S" followed
  // by "," and the milliseconds.
  std::optional<std::string> datefmt;
  std::string style = "%";  // the only style offered
};

// The ordinary formatter: the pattern filled from the record, then, for a
// record with exception information, a newline and the trace (without its
// final newline). Immutable after construction; safe to share between threads.
class Formatter {
 public:
  // Throws ValueError for another style, a malformed pattern or an unknown
  // attribute, naming the pattern or the attribute.
  explicit Formatter(FormatterOptions options = {});
  virtual ~Formatter() = default;
  Formatter(const Formatter&) = delete;
  Formatter& operator=(const Formatter&) = delete;

  // May throw; the handler then reports through its error hook.
  virtual std::string format(const LogRecord& record) const;

  // Whether format() reads the record's `extra` mapping (the ordinary
  // pattern has no placeholder for it).
  virtual bool reads_extra() const noexcept { return false; }

  // The pattern filled from the record (no trace).
  std::string format_message(const LogRecord& record) const;
  std::string format_time(const LogRecord& record) const;

 private:
  struct Piece {
    std::string literal;  // text before the placeholder
    std::string key;      // empty for the trailing literal
    bool left = false, zero = false;
    int width = -1, precision = -1;
    char conversion = 's';
  };
  std::vector<Piece> pieces_;
  std::optional<std::string> datefmt_;
};

}  // namespace omblen::log
