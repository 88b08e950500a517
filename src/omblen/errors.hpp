// The one error hierarchy of the project. Every kind carries the exact message
// text that the system documents; callers tell kinds apart by type. A cause
// travels with std::throw_with_nested. Each error records where it was made
// (the throw expression, or the helper that builds it) for the log's traces.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <string>

namespace omblen {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::source_location where = std::source_location::current())
      : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// A bad argument, an invalid record, a missing record or item.
class ValueError : public Error {
 public:
  using Error::Error;
};

// JSON text nested deeper than the reader accepts (omblen::MAX_JSON_DEPTH).
class NestingTooDeep : public ValueError {
 public:
  using ValueError::ValueError;
};

// An input/output or operating-system error. When it wraps a system call's
// failure, error_number() holds its errno.
class IOError : public Error {
 public:
  explicit IOError(std::string message, std::optional<int> err = std::nullopt,
                   std::source_location where = std::source_location::current())
      : Error(std::move(message), where), errno_(err) {}
  std::optional<int> error_number() const noexcept { return errno_; }

 private:
  std::optional<int> errno_;
};

// Text of an operating-system error in the usual form:
// "[Errno 2] No such file or directory: '/path'" (the path part only when given).
std::string os_error_text(int err, const std::string& path = {});
// The two-path form of a failed rename or link: "[Errno 21] Is a directory: 'a' -> 'b'".
std::string os_error_text(int err, const std::string& path, const std::string& path2);

// IOError for a failed system call, with os_error_text as its message.
IOError os_error(int err, const std::string& path = {},
                 std::source_location where = std::source_location::current());

class TypeError : public Error {
 public:
  using Error::Error;
};

class NotImplementedError : public Error {
 public:
  using Error::Error;
};

class RuntimeError : public Error {
 public:
  using Error::Error;
};

class LookupError : public Error {
 public:
  using Error::Error;
};

class AssertionError : public Error {
 public:
  using Error::Error;
};

// Text of an exception for messages that embed a cause ("... (%s)"): what() of
// the exception, or a fixed text for kinds that are not std::exception.
std::string exception_text(const std::exception_ptr& e);

// A multi-line trace of an exception and its nested causes, innermost last; each
// line names the exception's type ("omblen::ValueError: message").
std::string exception_trace(const std::exception_ptr& e);

// The type of an exception as the traces name it ("omblen::ValueError").
std::string exception_type_name(const std::exception& e);

}  // namespace omblen
