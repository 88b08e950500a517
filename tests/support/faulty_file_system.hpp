// A FileSystem that passes every call to another one, except those a test
// chose to fail: the nth write with ENOSPC, a sync with EIO, a rename with
// EACCES, a write cut short, and so on. Thread-safe; the wrapped file system
// must outlive it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "omblen/file_system.hpp"

namespace tarvo_test {

class FaultyFileSystem : public omblen::FileSystem {
 public:
  enum class Call {
    make_temporary,
    open,
    write,
    sync,
    close,
    duplicate,
    stat,
    rename,
    unlink,
    set_times,
    change_owner,
    lock,
    list
  };

  explicit FaultyFileSystem(omblen::FileSystem& base = omblen::FileSystem::posix()) : base_(base) {}

  // The `nth` call of that kind from now on (1 = the next) fails with `error`
  // without reaching the file system, and so does every later one when
  // `sticky`. Only calls whose path holds `path_part` count, when it is given
  // (calls on a descriptor have no path and count only without one).
  void fail(Call call, int error, int nth = 1, bool sticky = false, std::string path_part = {}) {
    std::lock_guard<std::mutex> g(mutex_);
    rules_.push_back(Rule{call, error, nth, sticky, std::move(path_part), 0, 0});
  }
  // The `nth` write from now on writes at most `bytes` bytes (at least one).
  void short_write(int nth, std::size_t bytes) {
    std::lock_guard<std::mutex> g(mutex_);
    rules_.push_back(Rule{Call::write, 0, nth, false, {}, bytes ? bytes : 1, 0});
  }
  // Drops every rule.
  void heal() {
    std::lock_guard<std::mutex> g(mutex_);
    rules_.clear();
  }
  // How many calls of a kind were made (failed ones included).
  int calls(Call call) const {
    std::lock_guard<std::mutex> g(mutex_);
    return counts_[static_cast<int>(call)];
  }

  int make_temporary(std::string& path_template, int& fd) override {
    if (int e = check(Call::make_temporary, path_template)) return e;
    return base_.make_temporary(path_template, fd);
  }
  int open(const std::string& path, Open how, int& fd) override {
    if (int e = check(Call::open, path)) return e;
    return base_.open(path, how, fd);
  }
  int write(int fd, const void* data, std::size_t size, std::size_t& written) override {
    std::size_t limit = 0;
    if (int e = check(Call::write, {}, &limit)) return e;
    return base_.write(fd, data, limit && limit < size ? limit : size, written);
  }
  int read(int fd, void* data, std::size_t size, std::size_t& got) override {
    return base_.read(fd, data, size, got);
  }
  int sync(int fd) override {
    if (int e = check(Call::sync, {})) return e;
    return base_.sync(fd);
  }
  int close(int fd) override {
    // The descriptor is closed even when the call reports a failure, as close(2) does.
    const int rc = base_.close(fd);
    if (int e = check(Call::close, {})) return e;
    return rc;
  }
  int duplicate(int fd, int& out) override {
    if (int e = check(Call::duplicate, {})) return e;
    return base_.duplicate(fd, out);
  }
  int stat(int fd, omblen::FileStatus& out) override {
    if (int e = check(Call::stat, {})) return e;
    return base_.stat(fd, out);
  }
  int stat(int dir, const std::string& path, omblen::FileStatus& out) override {
    if (int e = check(Call::stat, path)) return e;
    return base_.stat(dir, path, out);
  }
  int rename(int dir, const std::string& from, const std::string& to) override {
    if (int e = check(Call::rename, from + "\n" + to)) return e;
    return base_.rename(dir, from, to);
  }
  int unlink(int dir, const std::string& path) override {
    if (int e = check(Call::unlink, path)) return e;
    return base_.unlink(dir, path);
  }
  int set_times(int dir, const std::string& path, const omblen::FileTimes* times) override {
    if (int e = check(Call::set_times, path)) return e;
    return base_.set_times(dir, path, times);
  }
  int set_times(int fd, const omblen::FileTimes* times) override {
    if (int e = check(Call::set_times, {})) return e;
    return base_.set_times(fd, times);
  }
  int change_owner(int fd, unsigned uid, unsigned gid) override {
    if (int e = check(Call::change_owner, {})) return e;
    return base_.change_owner(fd, uid, gid);
  }
  int lock(int fd) override {
    if (int e = check(Call::lock, {})) return e;
    return base_.lock(fd);
  }
  int list(int fd, NameSink sink, void* context) override {
    if (int e = check(Call::list, {})) return e;
    return base_.list(fd, sink, context);
  }

 private:
  struct Rule {
    Call call;
    int error;  // 0: a short write
    int nth;
    bool sticky;
    std::string path_part;
    std::size_t short_bytes;
    int seen;
  };

  // The error chosen for this call, or 0; `limit` gets a short write's size.
  int check(Call call, const std::string& path, std::size_t* limit = nullptr) {
    std::lock_guard<std::mutex> g(mutex_);
    ++counts_[static_cast<int>(call)];
    for (Rule& r : rules_) {
      if (r.call != call) continue;
      if (!r.path_part.empty() && path.find(r.path_part) == std::string::npos) continue;
      ++r.seen;
      if (r.seen < r.nth || (r.seen > r.nth && !r.sticky)) continue;
      if (r.error == 0) {
        if (limit) *limit = r.short_bytes;
        continue;
      }
      return r.error;
    }
    return 0;
  }

  omblen::FileSystem& base_;
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  int counts_[13] = {};
};

}  // namespace tarvo_test
