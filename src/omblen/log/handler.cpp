#include "omblen/log/handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "omblen/errors.hpp"
#include "omblen/mutex.hpp"
#include "omblen/os.hpp"
#include "omblen/thread_slot.hpp"

namespace omblen::log {

namespace {

struct NamedHandlers {
  omblen::Mutex mutex;
  std::map<std::string, std::weak_ptr<Handler>, std::less<>> table GUARDED_BY(mutex);
  std::map<const Handler*, std::string> names GUARDED_BY(mutex);
};

NamedHandlers& named_handlers() {
  static NamedHandlers* t = new NamedHandlers;  // outlives every static handler
  return *t;
}

const Formatter& default_formatter() {
  static const Formatter* f = new Formatter();
  return *f;
}

void write_all(int fd, const std::string& text, const std::string& path) {
  if (int err = FileSystem::posix().write_all(fd, text); err != 0) throw os_error(err, path);
}

// Takes `h` out of the table; an entry that another handler took over since
// stays. Call with the table's mutex held.
void unregister(NamedHandlers& t, const Handler* h) REQUIRES(t.mutex) {
  auto it = t.names.find(h);
  if (it == t.names.end()) return;
  auto entry = t.table.find(it->second);
  if (entry != t.table.end()) {
    auto holder = entry->second.lock();
    if (!holder || holder.get() == h) t.table.erase(entry);
  }
  t.names.erase(it);
}

}  // namespace

void report_logging_error(const LogRecord& record, std::exception_ptr failure) noexcept {
  try {
    std::string text = "--- Logging error ---\n";
    text += failure ? exception_trace(failure) : std::string("unknown failure");
    text += fmt::format("\nLogged from file {}, line {}, in {}, by logger '{}'\nMessage: '{}'\n",
                        record.filename, record.lineno, record.func_name, record.name, record.message);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    std::fputs("--- Logging error ---\n", stderr);
  }
}

Handler::Handler(Level level)
    : level_(static_cast<int>(level)),
      filters_(std::make_shared<const std::vector<std::shared_ptr<Filter>>>()) {}

Handler::~Handler() {
  NamedHandlers& t = named_handlers();
  omblen::MutexLock g(t.mutex);
  unregister(t, this);
}

std::string Handler::name() const {
  omblen::MutexLock g(state_mutex_);
  return name_;
}

void Handler::set_name(std::string name) {
  {
    omblen::MutexLock g(state_mutex_);
    name_ = name;
  }
  NamedHandlers& t = named_handlers();
  omblen::MutexLock g(t.mutex);
  unregister(t, this);
  if (name.empty()) return;
  // Only a handler owned by a shared pointer can be looked up by its name.
  t.names[this] = name;
  t.table[name] = weak_from_this();
}

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter) {
  omblen::RecursiveLock l(lock_);
  omblen::MutexLock g(state_mutex_);
  formatter_ = std::move(formatter);
}

std::shared_ptr<const Formatter> Handler::formatter() const {
  omblen::MutexLock g(state_mutex_);
  return formatter_;
}

void Handler::add_filter(std::shared_ptr<Filter> filter) {
  omblen::MutexLock g(state_mutex_);
  auto next = std::make_shared<std::vector<std::shared_ptr<Filter>>>(*filters_);
  if (std::find(next->begin(), next->end(), filter) == next->end()) next->push_back(std::move(filter));
  filters_ = std::move(next);
}

void Handler::remove_filter(const std::shared_ptr<Filter>& filter) {
  omblen::MutexLock g(state_mutex_);
  auto next = std::make_shared<std::vector<std::shared_ptr<Filter>>>(*filters_);
  std::erase(*next, filter);
  filters_ = std::move(next);
}

bool Handler::filter(LogRecord& record) {
  std::shared_ptr<const std::vector<std::shared_ptr<Filter>>> filters;
  {
    omblen::MutexLock g(state_mutex_);
    filters = filters_;
  }
  for (const auto& f : *filters)
    if (!f->filter(record)) return false;
  return true;
}

bool Handler::handle(LogRecord& record) noexcept {
  if (closed_.load()) return false;
  try {
    if (!filter(record)) return false;
  } catch (...) {
    handle_error(record);
    return false;
  }
  try {
    omblen::RecursiveLock l(lock_);
    if (closed_.load()) return false;
    emit(record);
  } catch (...) {
    handle_error(record);
  }
  return true;
}

void Handler::handle_batch(const std::vector<LogRecord*>& records) noexcept {
  if (closed_.load() || records.empty()) return;
  std::vector<const LogRecord*> pass;
  try {
    pass.reserve(records.size());
  } catch (...) {
    return;
  }
  for (LogRecord* r : records) {
    try {
      if (filter(*r)) pass.push_back(r);
    } catch (...) {
      handle_error(*r);
    }
  }
  if (pass.empty()) return;
  try {
    omblen::RecursiveLock l(lock_);
    if (closed_.load()) return;
    emit_batch(pass);
  } catch (...) {
    handle_error(*pass.front());
  }
}

void Handler::emit_batch(const std::vector<const LogRecord*>& records) {
  for (const LogRecord* r : records) {
    try {
      emit(*r);
    } catch (...) {
      handle_error(*r);
    }
  }
}

bool Handler::reads_extra() const {
  omblen::MutexLock g(state_mutex_);
  return !filters_->empty() || (formatter_ && formatter_->reads_extra());
}

void Handler::handle_error(const LogRecord& record) noexcept {
  std::exception_ptr failure = std::current_exception();
  ErrorHook hook;
  try {
    omblen::MutexLock g(state_mutex_);
    hook = error_hook_;
  } catch (...) {
  }
  if (hook) {
    try {
      hook(record, failure);
    } catch (...) {
    }
    return;
  }
  report_logging_error(record, failure);
}

void Handler::set_error_hook(ErrorHook hook) {
  omblen::MutexLock g(state_mutex_);
  error_hook_ = std::move(hook);
}

void Handler::close() {
  omblen::RecursiveLock l(lock_);
  closed_.store(true);
  NamedHandlers& t = named_handlers();
  omblen::MutexLock g(t.mutex);
  unregister(t, this);
}

namespace {

// The text that a formatter last made on this thread and the record it made
// it from. A record passes its handlers one after another on the thread that
// logged it, so handlers that share a formatter (a file and syslog, say)
// format it once. The copy tells a record that a filter of the next handler
// changed, or another record at the same address, from the one formatted.
struct LastFormatted {
  std::shared_ptr<const Formatter> held;  // keeps `formatter` from naming another one
  const Formatter* formatter = nullptr;
  LogRecord record;
  std::string text;
};

}  // namespace

// A formatter's text is a function of the record alone.
std::string Handler::format(const LogRecord& record) const {
  std::shared_ptr<const Formatter> f = formatter();
  const Formatter& use = f ? *f : default_formatter();
  LastFormatted& last = thread_slot<LastFormatted>();
  if (last.formatter == &use && last.record == record) return last.text;
  std::string text = use.format(record);
  // (A record logged while formatting, through this handler again, has
  // already been and gone.)
  last.formatter = nullptr;
  last.record = record;
  last.text = text;
  last.held = std::move(f);
  last.formatter = &use;
  return text;
}

std::shared_ptr<Handler> handler_by_name(const std::string& name) {
  NamedHandlers& t = named_handlers();
  omblen::MutexLock g(t.mutex);
  auto it = t.table.find(name);
  return it == t.table.end() ? nullptr : it->second.lock();
}

StreamHandler::StreamHandler(std::FILE* stream, Level level) : Handler(level), stream_(stream) {
  os::binary_stream(stream_);
}

void StreamHandler::emit(const LogRecord& record) {
  std::string text = format(record);
  text += '\n';
  if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size() || std::fflush(stream_) != 0)
    throw os_error(errno ? errno : EIO);
}

WatchedFileHandler::WatchedFileHandler(std::string filename, std::string mode, bool delay,
                                       std::uint64_t max_bytes, unsigned backup_count)
    : filename_(std::move(filename)),
      mode_(std::move(mode)),
      max_bytes_(max_bytes),
      backup_count_(backup_count) {
  if (mode_ != "a" && mode_ != "w") throw ValueError(fmt::format("invalid mode: '{}'", mode_));
  if (!delay) open(mode_ == "w");
}

WatchedFileHandler::~WatchedFileHandler() = default;

void WatchedFileHandler::open(bool truncate) {
  FileSystem& fs = FileSystem::posix();
  // Emptied first, then held in append mode like any other.
  if (truncate) {
    FileHandle empty(fs);
    if (int err = fs.open(filename_, FileSystem::Open::truncate_create, *empty.out()); err != 0)
      throw os_error(err, filename_);
  }
  FileHandle fd(fs);
  if (int err = fs.open(filename_, FileSystem::Open::append_create, *fd.out()); err != 0)
    throw os_error(err, filename_);
  FileStatus st;
  if (int err = fs.stat(fd.get(), st); err != 0) throw os_error(err, filename_);
  fd_.close();
  *fd_.out() = fd.release();
  dev_ = st.device;
  ino_ = st.inode;
  size_ = st.size;
  hold_until_ = 0;
}

void WatchedFileHandler::reopen_if_needed() {
  FileStatus st;
  if (fd_.valid() && FileSystem::posix().stat(FileSystem::CWD, filename_, st) == 0 && st.device == dev_ &&
      st.inode == ino_) {
    // Read each time: another writer, or a truncation in place, changes it.
    size_ = st.size;
    return;
  }
  fd_.close();
  open(mode_ == "w");
}

void WatchedFileHandler::reopen() {
  omblen::RecursiveLock l(lock());
  if (closed() || !fd_.valid()) return;  // nothing held yet: the next record opens it
  open(false);
}

bool WatchedFileHandler::must_rotate(std::size_t more) const noexcept {
  return bounded() && size_ > 0 && size_ + more > max_bytes_ && size_ >= hold_until_;
}

void WatchedFileHandler::rotate() {
  // Closed first: Windows renames no file that is held open.
  fd_.close();
  FileSystem& fs = FileSystem::posix();
  const auto backup = [&](unsigned n) { return fmt::format("{}.{}", filename_, n); };
  int failure = 0;
  if (int err = fs.unlink(FileSystem::CWD, backup(backup_count_)); err != 0 && err != ENOENT) failure = err;
  for (unsigned n = backup_count_; n > 1; --n)
    if (int err = fs.rename(FileSystem::CWD, backup(n - 1), backup(n)); err != 0 && err != ENOENT && !failure)
      failure = err;
  const int moved = fs.rename(FileSystem::CWD, filename_, backup(1));
  open(false);
  if (moved != 0 && moved != ENOENT) {
    // Not tried again before the file has grown by another bound, so that a
    // directory that refuses renames gives one report per bound, not one per
    // record.
    hold_until_ = size_ + max_bytes_;
    throw os_error(moved, filename_);
  }
  if (failure) throw os_error(failure, backup(1));
}

void WatchedFileHandler::write_bounded(const std::string& text) {
  std::exception_ptr failure;
  if (must_rotate(text.size())) {
    try {
      rotate();
    } catch (...) {
      failure = std::current_exception();  // the record still goes to the file held
    }
  }
  write_all(fd_.get(), text, filename_);
  size_ += text.size();
  if (failure) std::rethrow_exception(failure);
}

void WatchedFileHandler::emit(const LogRecord& record) {
  std::string text = format(record);
  text += '\n';
  reopen_if_needed();
  write_bounded(text);
}

void WatchedFileHandler::emit_batch(const std::vector<const LogRecord*>& records) {
  // Formatted here, not through format(): each record passes only this
  // handler of the batch's, so its text would not be asked for twice.
  std::shared_ptr<const Formatter> f = formatter();
  const Formatter& use = f ? *f : default_formatter();
  std::string text;
  bool checked = false;
  for (const LogRecord* r : records) {
    try {
      std::string line = use.format(*r);
      line += '\n';
      if (bounded()) {
        if (!checked) reopen_if_needed();
        checked = true;
        // Split at the bound: what is gathered goes to this file, the rest
        // to the next.
        if (!text.empty() && must_rotate(text.size() + line.size())) {
          write_all(fd_.get(), text, filename_);
          size_ += text.size();
          text.clear();
        }
        if (text.empty() && must_rotate(line.size())) {
          write_bounded(line);
          continue;
        }
      }
      text += line;
    } catch (...) {
      handle_error(*r);
    }
  }
  if (text.empty()) return;
  if (!checked) reopen_if_needed();
  write_all(fd_.get(), text, filename_);
  size_ += text.size();
}

void WatchedFileHandler::close() {
  omblen::RecursiveLock l(lock());
  fd_.close();
  Handler::close();
}

}  // namespace omblen::log
