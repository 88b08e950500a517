// Handlers write records somewhere: the base with its level, filters,
// formatter, re-entrant lock and error hook, and the stream and file handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "omblen/file_system.hpp"
#include "omblen/log/filter.hpp"
#include "omblen/log/formatter.hpp"
#include "omblen/log/record.hpp"
#include "omblen/mutex.hpp"

namespace omblen::log {

// The base of all handlers. Thread-safe: records are handled from any thread;
// one record at a time is formatted and written under the handler's own
// re-entrant lock, so a handler that logs while formatting (and reaches
// itself again on the same thread) does not deadlock. Handlers are shared
// (std::shared_ptr) between the loggers that hold them.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  // Receives the record and the failure (the current exception) of a record
  // that could not be handled; must not throw.
  using ErrorHook = std::function<void(const LogRecord&, std::exception_ptr)>;

  explicit Handler(Level level = Level::NOTSET);
  virtual ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  Level level() const noexcept { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void set_level(Level level) noexcept { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

  // The name under which the configuration knows the handler (may be empty).
  std::string name() const;
  void set_name(std::string name);

  // Absent: "%(message)s" with the trace of an exception.
  void set_formatter(std::shared_ptr<const Formatter> formatter);
  std::shared_ptr<const Formatter> formatter() const;

  void add_filter(std::shared_ptr<Filter> filter);
  void remove_filter(const std::shared_ptr<Filter>& filter);
  // Runs the filters in order; false as soon as one drops the record.
  bool filter(LogRecord& record);

  // The filters, then emit() under the lock. A failure of a filter, of the
  // formatting or of emit() goes to handle_error() and drops the record.
  // True when the filters let the record through. Never throws.
  bool handle(LogRecord& record) noexcept;
  // The same for many records at once, in order: each runs the filters, and
  // those let through are written under one taking of the lock
  // (emit_batch()), so a handler that can write them in one go does. Never
  // throws.
  void handle_batch(const std::vector<LogRecord*>& records) noexcept;

  // Whether handling a record reads or changes its `extra` mapping: the
  // handler has filters, or its formatter reads it.
  bool reads_extra() const;

  // The error hook: called from inside a catch block with the record that
  // failed. Default: a report on stderr ("--- Logging error ---", the failure,
  // where the record came from and its message). Never throws.
  void handle_error(const LogRecord& record) noexcept;
  void set_error_hook(ErrorHook hook);

  // Releases what the handler holds and takes it out of the table of named
  // handlers; records handled afterwards are dropped. Takes the lock. Safe to
  // call more than once.
  virtual void close();
  bool closed() const noexcept { return closed_.load(); }

  RecursiveMutex& lock() const noexcept RETURN_CAPABILITY(lock_) { return lock_; }

 protected:
  // Writes one record; runs with the lock held. May throw.
  virtual void emit(const LogRecord& record) REQUIRES(lock_) = 0;
  // Writes records in order; runs with the lock held. The default emits each
  // one, a failure going to handle_error() for that record alone.
  virtual void emit_batch(const std::vector<const LogRecord*>& records) REQUIRES(lock_);
  // The formatter's text of the record.
  std::string format(const LogRecord& record) const;

 private:
  std::atomic<int> level_;
  std::atomic<bool> closed_{false};
  mutable omblen::RecursiveMutex lock_;
  mutable omblen::Mutex state_mutex_;  // name, formatter, filters, hook
  std::string name_ GUARDED_BY(state_mutex_);
  std::shared_ptr<const Formatter> formatter_ GUARDED_BY(state_mutex_);
  std::shared_ptr<const std::vector<std::shared_ptr<Filter>>> filters_ GUARDED_BY(state_mutex_);
  ErrorHook error_hook_ GUARDED_BY(state_mutex_);
};

// The handler registered under `name` by set_name(), or null. Thread-safe.
std::shared_ptr<Handler> handler_by_name(const std::string& name);

// The default report of a record that failed (see Handler::handle_error);
// `failure` is the failure's exception. Never throws.
void report_logging_error(const LogRecord& record, std::exception_ptr failure) noexcept;

// Writes each record's text and a newline to a C stream (stderr by default)
// and flushes it. The stream is not owned.
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::FILE* stream = stderr, Level level = Level::NOTSET);

 protected:
  void emit(const LogRecord& record) override;

 private:
  std::FILE* stream_;
};

// Appends each record's text and a newline to a file. Before each record (or
// batch of records) it checks whether the path still names the file it holds
// open; when the file was moved (logrotate) or removed, it opens the path
// anew, so records go to the new file. One write per record, or per batch,
// always at the file's end, so a file truncated in place (copytruncate) gets
// no hole where its old records were.
//
// With a size bound (max_bytes and backup_count both above zero) the handler
// turns the file itself before a write that would take it past max_bytes:
// FILE.{backup_count} is removed, FILE.{n} renamed to FILE.{n+1}, FILE to
// FILE.1, and a new FILE opened. A batch is split between records at the
// bound, so no file holds more than max_bytes unless one record alone is
// larger. A turn whose rename fails goes to the error hook with the record,
// which is still written to the file held; the next turn is tried once the
// file has grown by another max_bytes.
class WatchedFileHandler : public Handler {
 public:
  // `mode` "a" (append) or "w" (truncate when opened); another mode throws
  // ValueError naming it. Opens the file now unless `delay`;
  // a file that cannot be opened throws IOError naming it.
  explicit WatchedFileHandler(std::string filename, std::string mode = "a", bool delay = false,
                              std::uint64_t max_bytes = 0, unsigned backup_count = 0);
  ~WatchedFileHandler() override;

  const std::string& filename() const noexcept { return filename_; }
  std::uint64_t max_bytes() const noexcept { return max_bytes_; }
  unsigned backup_count() const noexcept { return backup_count_; }
  void close() override;

  // Opens the path anew now, whether or not the file was moved, and appends
  // to what it names (never truncating it, whatever the mode). A handler
  // that holds no file (delayed, or closed) is left as it is. Takes the
  // lock. Throws IOError naming the file when it cannot be opened; the file
  // held so far then stays in use.
  void reopen();

 protected:
  void emit(const LogRecord& record) override;
  void emit_batch(const std::vector<const LogRecord*>& records) override;

 private:
  void open(bool truncate);
  void reopen_if_needed();
  bool bounded() const noexcept { return max_bytes_ > 0 && backup_count_ > 0; }
  // Whether writing `more` bytes must turn the file first: it holds
  // something and would pass the bound.
  bool must_rotate(std::size_t more) const noexcept;
  // Writes `text` at the file's end, turning the file first when needed.
  void write_bounded(const std::string& text);
  void rotate();

  std::string filename_;
  std::string mode_;
  std::uint64_t max_bytes_;
  unsigned backup_count_;
  FileHandle fd_{FileSystem::posix()};
  unsigned long long dev_ = 0, ino_ = 0;
  std::uint64_t size_ = 0;        // of the file held, as of the last check and the writes since
  std::uint64_t hold_until_ = 0;  // after a failed turn, no other one below this size
};

}  // namespace omblen::log
