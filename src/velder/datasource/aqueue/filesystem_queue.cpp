#include "velder/datasource/aqueue/filesystem_queue.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "omblen/access_control.hpp"
#include "omblen/errors.hpp"
#include "omblen/files.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/uuid.hpp"
#include "velder/datasource/aqueue/dir_watch.hpp"
#include "velder/datasource/aqueue/processing_view.hpp"
#include "velder/datasource/aqueue/queue_file_names.hpp"
#include "velder/errors.hpp"
#include "velder/utils/ownership.hpp"

namespace velder::datasource::aqueue {

namespace {

omblen::log::Logger& logger() {
  static omblen::log::Logger& l = omblen::log::get_logger("velder.datasource.aqueue.filesystem_queue");
  return l;
}

constexpr std::string_view RENAME_FAILED =
    "Failed to move item in process_visiblity_timeout -- race condition won by competitor, or no such item "
    "found";

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An open queue directory, listed in one pass.
class Listing {
 public:
  Listing(omblen::FileSystem& fs, const std::string& path) : fs_(fs), fd_(fs) {
    err_ = fs.open(path, omblen::FileSystem::Open::directory, *fd_.out());
    if (err_ != 0) *fd_.out() = -1;
  }
  // The open directory, or -1 (error() tells why).
  int fd() const { return fd_.get(); }
  int error() const { return err_; }

  // Calls fn(std::string_view name) for every name but "." and ".."; returns
  // 0, or the errno of a failed read.
  template <class Fn>
  int for_each(Fn&& fn) {
    return fs_.for_each_name(fd_.get(), fn);
  }

 private:
  omblen::FileSystem& fs_;
  omblen::FileHandle fd_;
  int err_;
};

[[noreturn]] void throw_no_such_queue(int err, const std::string& internal_path) {
  try {
    throw omblen::os_error(err, internal_path);
  } catch (...) {
    std::throw_with_nested(QueueFailure("No such queue as " + internal_path));
  }
}

// The consuming operations' listing failure.
[[noreturn]] void throw_inaccessible(int err, const std::string& internal_path, const std::string& path) {
  const std::string text = omblen::os_error_text(err, path);
  try {
    throw omblen::IOError(text, err);
  } catch (...) {
    std::throw_with_nested(
        QueueFailure(fmt::format("Queue {} does not exist or is inaccessible ({})", internal_path, text)));
  }
}

// Throws the operation's QueueFailure for a failed listing.
using ListingFailure = void (*)(int err, const std::string& internal_path);

[[noreturn]] void throw_listing_inaccessible(int err, const std::string& internal_path) {
  throw_inaccessible(err, internal_path, internal_path);
}

// A QueueFailure carrying an operating-system error's text, the error nested.
[[noreturn]] void throw_os_failure(int err, const std::string& path) {
  const std::string text = omblen::os_error_text(err, path);
  try {
    throw omblen::IOError(text, err);
  } catch (...) {
    std::throw_with_nested(QueueFailure(text));
  }
}

// All names of the open directory, read in one pass.
std::vector<std::string> read_names(Listing& dir, const std::string& internal_path,
                                    ListingFailure fail = throw_no_such_queue) {
  std::vector<std::string> names;
  if (int err = dir.for_each([&](std::string_view n) { names.emplace_back(n); }); err != 0)
    fail(err, internal_path);  // throws
  return names;
}

// The processing names of the queue directory at `path` (whose stat is
// `dir_st`): from the trusted view, or else from a whole listing that the view
// then trusts. The watch comes before the listing, so that no change after the
// listing is missed. Returns 0 or the errno of a failed listing.
int processing_names(omblen::FileSystem& fs, const std::string& path, const omblen::FileStatus* dir_st,
                     std::vector<std::string>& processing) REQUIRES(FS_LOCK) {
  ProcessingView& view = ProcessingView::instance();
  if (const std::set<std::string>* known = dir_st ? view.names(path, *dir_st) : nullptr) {
    processing.assign(known->begin(), known->end());
    return 0;
  }
  const int wd = view.watch(path);
  Listing dir(fs, path);
  if (dir.fd() < 0) return dir.error();
  if (int err = dir.for_each([&](std::string_view name) {
        if (is_entry_file(EntryState::processing, name)) processing.emplace_back(name);
      });
      err != 0)
    return err;
  omblen::FileStatus listed_st;
  if (wd >= 0 && fs.stat(dir.fd(), listed_st) == 0) view.listed(wd, path, listed_st, processing);
  return 0;
}

omblen::DateTime mtime_of(const omblen::FileStatus& st) {
  return omblen::DateTime{
      std::chrono::microseconds(st.modify.seconds * 1000000 + st.modify.nanoseconds / 1000)};
}

omblen::FileTime file_time(omblen::DateTime t) {
  auto us = t.time_since_epoch().count();
  auto sec = us / 1000000;
  auto rem = us % 1000000;
  if (rem < 0) {
    rem += 1000000;
    sec -= 1;
  }
  return omblen::FileTime{sec, rem * 1000};
}

}  // namespace

PosixFilesystemQueue::PosixFilesystemQueue(std::string base_name, omblen::Duration visibility_timeout,
                                           std::string path_prefix, bool safe_to_reconnect_to_path,
                                           std::optional<std::string> file_owner,
                                           std::optional<std::string> file_group, omblen::FileSystem& fs,
                                           omblen::Clock clock)
    : Queue(std::move(base_name), visibility_timeout),
      fs_(fs),
      path_prefix_(std::move(path_prefix)),
      internal_path_(omblen::path_join(path_prefix_, internal_path_prefix)),
      file_owner_(std::move(file_owner)),
      file_group_(std::move(file_group)),
      clock_(omblen::clock_or_utcnow(std::move(clock))) {
  set_up(safe_to_reconnect_to_path);
}

PosixFilesystemQueue::PosixFilesystemQueue(NoOwnership, std::string base_name,
                                           omblen::Duration visibility_timeout, std::string path_prefix,
                                           bool safe_to_reconnect_to_path, omblen::FileSystem& fs,
                                           omblen::Clock clock)
    : PosixFilesystemQueue(std::move(base_name), visibility_timeout, std::move(path_prefix),
                           safe_to_reconnect_to_path, std::nullopt, std::nullopt, fs, std::move(clock)) {}

void PosixFilesystemQueue::set_up(bool safe_to_reconnect_to_path) {
  if (!path_exists(path_prefix_))
    throw omblen::ValueError(fmt::format("Cannot set up a queue on {}, path doesn't exist", path_prefix_));

  if (safe_to_reconnect_to_path && path_exists(internal_path_)) {
    logger().debug("Re-connecting to existing queue at {}", internal_path_);
    watch_directory();
    return;
  }

  // An existing directory is refused too: two queues must not share one by accident.
  std::error_code made;
  if (!std::filesystem::create_directory(
          std::filesystem::path(std::u8string(internal_path_.begin(), internal_path_.end())), made)) {
    const int err = made ? made.value() : EEXIST;
    throw omblen::ValueError(fmt::format("No permissions to create {} ({})", path_prefix_,
                                         omblen::os_error_text(err, internal_path_)));
  }

  utils::smart_chown(internal_path_, file_owner_, file_group_);
  watch_directory();
}

void PosixFilesystemQueue::watch_directory() {
  // The first sweep would otherwise list the whole directory under FS_LOCK
  // while every intake waits: long for a deep queue. Nothing on disk changes
  // here; a failure leaves the view untrusted, and the first sweep lists the
  // directory and reports the failure as it always does.
  omblen::MutexLock lock(FS_LOCK);
  omblen::FileStatus dir_st;
  if (fs_.stat(omblen::FileSystem::CWD, internal_path_, dir_st) != 0 || !dir_st.directory) return;
  std::vector<std::string> processing;
  processing_names(fs_, internal_path_, &dir_st, processing);
}

std::string PosixFilesystemQueue::get_guid_from_filename(std::string_view name) {
  return guid_of_entry_file(name);
}

void PosixFilesystemQueue::atomically_write_file(const std::string& filename, std::string_view data) {
  try {
    omblen::atomically_write_file(filename, data, file_owner_, file_group_, fs_);
  } catch (const omblen::IOError& e) {
    std::throw_with_nested(QueueFailure(e.message()));
  }
}

namespace {

// An exclusive flock on the queue directory itself, held while a sweep
// returns expired entries: every process on this library takes it there, and
// nothing else of the queue waits for it. Nothing is created on disk. Where
// the file system has no such locks the sweep goes on without it.
class SweepLock {
 public:
  explicit SweepLock(omblen::FileSystem& fs) : fs_(fs), fd_(fs) {}
  SweepLock(const SweepLock&) = delete;
  SweepLock& operator=(const SweepLock&) = delete;

  // Takes the lock on `dir` unless this object holds it already.
  void hold(const std::string& dir) {
    if (tried_) return;
    tried_ = true;
    if (fs_.open(dir, omblen::FileSystem::Open::directory, *fd_.out()) != 0) {
      *fd_.out() = -1;
      return;
    }
    fs_.lock(fd_.get());
  }

 private:
  omblen::FileSystem& fs_;
  omblen::FileHandle fd_;  // closing it releases the lock
  bool tried_ = false;
};

}  // namespace

void PosixFilesystemQueue::process_visibility_timeout() {
  omblen::MutexLock lock(FS_LOCK);
  process_visibility_timeout_locked();
}

void PosixFilesystemQueue::process_visibility_timeout_locked() {
  std::vector<std::string> processing;
  omblen::FileStatus dir_st;
  const bool dir_ok = fs_.stat(omblen::FileSystem::CWD, internal_path_, dir_st) == 0;
  if (dir_ok && !dir_st.directory) throw_no_such_queue(ENOTDIR, internal_path_);
  // Only the processing names: the only ones whose time matters here.
  if (int err = processing_names(fs_, internal_path_, dir_ok ? &dir_st : nullptr, processing); err != 0)
    throw_no_such_queue(err, internal_path_);

  SweepLock sweep_lock(fs_);
  for (const std::string& name : processing) {
    const std::string path = omblen::path_join(internal_path_, name);
    omblen::FileStatus st;
    if (int err = fs_.stat(omblen::FileSystem::CWD, path, st); err != 0) {
      // Another process may finish (delete) an entry after we listed it.
      if (err == ENOENT) continue;
      throw_no_such_queue(err, internal_path_);
    }
    if (!(now() > mtime_of(st) + visibility_timeout())) continue;
    // Expired when we looked. Decided again under the lock that every sweep
    // of this directory takes, in any process: between our look and our
    // rename another sweep could return the entry and a consumer take it
    // afresh, and the rename would then take the entry from that consumer.
    sweep_lock.hold(internal_path_);
    if (int err = fs_.stat(omblen::FileSystem::CWD, path, st); err != 0) {
      if (err == ENOENT) continue;
      throw_no_such_queue(err, internal_path_);
    }
    const omblen::DateTime current = now();
    if (!(current > mtime_of(st) + visibility_timeout())) continue;
    // Its late consumer may delete it under our hands: nothing to return then.
    return_entry_locked(omblen::FileSystem::CWD, name, get_guid_from_filename(name), current, true);
  }
}

void PosixFilesystemQueue::return_entry_locked(int dfd, const std::string& source_name,
                                               const std::string& guid, omblen::DateTime when,
                                               bool gone_is_done) {
  const std::string source_path = omblen::path_join(internal_path_, source_name);
  const std::string target_path =
      omblen::path_join(internal_path_, entry_file_name(EntryState::queued, guid));
  // Names relative to the open directory, or full paths without one.
  const std::string source = dfd == omblen::FileSystem::CWD ? source_path : source_name;
  const std::string target =
      dfd == omblen::FileSystem::CWD ? target_path : entry_file_name(EntryState::queued, guid);
  // The entry rejoins the queue at the back: its modification time is its
  // place. Set before the rename as well, so that no other sweep finds the
  // entry expired once more; and a consumer may take the entry as soon as it
  // is renamed, so a vanished target afterwards is that consumer's doing.
  const omblen::FileTime t = file_time(when);
  const omblen::FileTimes times{t, t};
  try {
    int err = ENOENT;  // a guid holding a separator names no entry here
    if (is_entry_guid(guid)) {
      fs_.set_times(dfd, source, &times);
      err = fs_.rename(dfd, source, target);
    }
    if (err == ENOENT && gone_is_done && is_entry_guid(guid)) return;
    if (err != 0) throw omblen::IOError(omblen::os_error_text(err, source_path, target_path), err);
  } catch (const omblen::IOError&) {
    logger().exception("{}", RENAME_FAILED);
    std::throw_with_nested(QueueFailure(std::string(RENAME_FAILED)));
  }
  if (int err = fs_.set_times(dfd, target, &times); err != 0 && err != ENOENT)
    throw_os_failure(err, target_path);
}

std::string PosixFilesystemQueue::queue_item(const omblen::Json& item) {
  if (!item.is_object()) throw omblen::ValueError("Item must be a mapping");
  process_visibility_timeout();
  std::string guid = omblen::uuid1_hex();
  const std::string content = omblen::pretty_json_str(item);
  write_new_entry(omblen::path_join(internal_path_, entry_file_name(EntryState::queued, guid)), content);
  return guid;
}

void PosixFilesystemQueue::write_new_entry(const std::string& filename, std::string_view data) {
  try {
    // Writing and syncing need no lock: the entry does not exist until the
    // rename, which FS_LOCK orders with the sweep and the other operations.
    omblen::StagedWrite write(filename, data, file_owner_, file_group_, fs_);
    {
      omblen::MutexLock lock(FS_LOCK);
      // Its time is the moment it joins the queue, so entries of this process
      // appear in the order of their times.
      write.publish(true);
    }
    write.finish();
  } catch (const omblen::IOError& e) {
    std::throw_with_nested(QueueFailure(e.message()));
  }
}

long PosixFilesystemQueue::get_count() {
  process_visibility_timeout();
  omblen::MutexLock lock(FS_LOCK);
  Listing dir(fs_, internal_path_);
  if (dir.fd() < 0) throw_no_such_queue(dir.error(), internal_path_);
  long count = 0;
  if (int err =
          dir.for_each([&](std::string_view name) { count += is_entry_file(EntryState::queued, name); });
      err != 0)
    throw_no_such_queue(err, internal_path_);
  return count;
}

std::optional<QueueItem> PosixFilesystemQueue::get_next_item() {
  process_visibility_timeout();
  omblen::MutexLock lock(FS_LOCK);
  Listing dir(fs_, internal_path_);
  const int dfd = dir.fd();
  if (dfd < 0) throw_listing_inaccessible(dir.error(), internal_path_);

  struct Waiting {
    omblen::DateTime time;
    std::string name;
    omblen::FileTimes times;
  };
  std::vector<Waiting> waiting;
  for (std::string& name : read_names(dir, internal_path_, throw_listing_inaccessible)) {
    if (!is_entry_file(EntryState::queued, name)) continue;
    omblen::FileStatus st;
    if (int err = fs_.stat(dfd, name, st); err != 0) {
      // Taken or deleted by another process since the listing: not ours to
      // report, the queue itself is fine.
      if (err == ENOENT) continue;
      throw_inaccessible(err, internal_path_, omblen::path_join(internal_path_, name));
    }
    waiting.push_back(Waiting{mtime_of(st), std::move(name), omblen::FileTimes{st.access, st.modify}});
  }
  // The oldest entry first; of equal times the first name in character order.
  // A heap, so that each entry lost to a competitor costs one more pop only.
  const auto younger = [](const Waiting& a, const Waiting& b) {
    return std::tie(b.time, b.name) < std::tie(a.time, a.name);
  };
  std::make_heap(waiting.begin(), waiting.end(), younger);

  while (!waiting.empty()) {
    std::pop_heap(waiting.begin(), waiting.end(), younger);
    const Waiting oldest = std::move(waiting.back());
    waiting.pop_back();

    const std::string guid = get_guid_from_filename(oldest.name);
    const std::string taken = entry_file_name(EntryState::processing, guid);
    const std::string taken_path = omblen::path_join(internal_path_, taken);
    const auto refused = [&](int err) {
      return omblen::IOError(
          omblen::os_error_text(err, omblen::path_join(internal_path_, oldest.name), taken_path), err);
    };
    // Its visibility timeout starts now. The time is set before the rename too:
    // an entry that waited longer than the timeout would otherwise appear under
    // its processing name with an expired time, and another process's sweep
    // could hand it back (and so out) a second time before our touch. utimensat
    // never creates a file that another process moved away meanwhile.
    const omblen::FileTime t = file_time(now());
    const omblen::FileTimes times{t, t};
    if (int err = fs_.set_times(dfd, oldest.name, &times); err != 0) {
      if (err == ENOENT) continue;  // a competitor took it: the next one
      throw refused(err);
    }
    // Of several processes renaming one entry, exactly one succeeds; the
    // others find no entry of that name and go on to the next.
    if (int err = fs_.rename(dfd, oldest.name, taken); err != 0) {
      if (err == ENOENT) continue;
      // Refused for another reason: it keeps its place in the queue.
      fs_.set_times(dfd, oldest.name, &oldest.times);
      throw refused(err);
    }
    if (int err = fs_.set_times(dfd, taken, &times); err != 0) throw_os_failure(err, taken_path);

    // A read or parse failure leaves the entry in processing; it comes back
    // after its timeout.
    return QueueItem{guid, omblen::loads(omblen::read_file(taken_path))};
  }
  return std::nullopt;
}

std::optional<QueueItem> PosixFilesystemQueue::wait_next_item(omblen::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Watching before the first take: an entry that arrives between an empty
  // take and the wait is reported, not missed.
  DirWatch watch(internal_path_,
                 [](std::string_view name) { return is_entry_file(EntryState::queued, name); });
  for (;;) {
    if (auto item = get_next_item()) return item;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    if (watch.watching())
      watch.wait(std::min<std::chrono::steady_clock::duration>(left, WAIT_RECHECK));
    else
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, WAIT_POLL));
  }
}

std::vector<QueueItem> PosixFilesystemQueue::get_all_items() {
  process_visibility_timeout();
  omblen::MutexLock lock(FS_LOCK);
  Listing dir(fs_, internal_path_);
  if (dir.fd() < 0) throw_listing_inaccessible(dir.error(), internal_path_);
  std::vector<QueueItem> items;
  for (const std::string& name : read_names(dir, internal_path_, throw_listing_inaccessible)) {
    if (!is_entry_file(EntryState::queued, name)) continue;
    items.push_back(QueueItem{get_guid_from_filename(name),
                              omblen::loads(omblen::read_file(omblen::path_join(internal_path_, name)))});
  }
  return items;
}

void PosixFilesystemQueue::delete_item(const std::string& guid) {
  process_visibility_timeout();
  omblen::MutexLock lock(FS_LOCK);
  const std::string processing =
      omblen::path_join(internal_path_, entry_file_name(EntryState::processing, guid));
  const std::string queued = omblen::path_join(internal_path_, entry_file_name(EntryState::queued, guid));
  // A guid holding a separator names no entry of this directory.
  const bool plain = is_entry_guid(guid);
  if (plain && fs_.unlink(omblen::FileSystem::CWD, processing) == 0) return;
  logger().info("Failed to unlink {}", processing);
  const int err = plain ? fs_.unlink(omblen::FileSystem::CWD, queued) : ENOENT;
  if (err == 0) return;
  logger().info("Failed to unlink {} ({}), no such guid recorded at all", queued,
                omblen::os_error_text(err, queued));
  throw omblen::ValueError(fmt::format("Queue {} had no such item {}", name(), guid));
}

void PosixFilesystemQueue::reset_visibility_timeout(const std::string& guid) {
  omblen::MutexLock lock(FS_LOCK);
  return_entry_locked(omblen::FileSystem::CWD, entry_file_name(EntryState::processing, guid), guid, now());
}

void PosixFilesystemQueue::extend_visibility_timeout(const std::string& guid) {
  omblen::MutexLock lock(FS_LOCK);
  const std::string path = omblen::path_join(internal_path_, entry_file_name(EntryState::processing, guid));
  const auto fail = [&](const std::string& why) {
    throw QueueFailure(fmt::format("Failed to extend visibility for {} ({})", guid, why));
  };
  if (!is_entry_guid(guid)) fail(omblen::os_error_text(ENOENT, path));
  SweepLock sweep_lock(fs_);
  sweep_lock.hold(internal_path_);
  omblen::FileStatus st;
  if (int err = fs_.stat(omblen::FileSystem::CWD, path, st); err != 0) fail(omblen::os_error_text(err, path));
  const omblen::DateTime current = now();
  if (current > mtime_of(st) + visibility_timeout()) fail("its visibility timeout has run out");
  const omblen::FileTime t = file_time(current);
  const omblen::FileTimes times{t, t};
  if (int err = fs_.set_times(omblen::FileSystem::CWD, path, &times); err != 0)
    fail(omblen::os_error_text(err, path));
}

void PosixFilesystemQueue::destroy() {
  try {
    omblen::rm_path(internal_path_);
  } catch (const omblen::IOError&) {
    std::throw_with_nested(QueueFailure("Failed to remove " + internal_path_));
  }
}

WindowsQueue::WindowsQueue(std::string base_name, omblen::Duration visibility_timeout,
                           std::string path_prefix, bool safe_to_reconnect_to_path,
                           std::optional<std::string> all_access_user, omblen::AccessControl* acl,
                           omblen::FileSystem& fs, omblen::Clock clock)
    : PosixFilesystemQueue(NoOwnership{}, std::move(base_name), visibility_timeout, std::move(path_prefix),
                           safe_to_reconnect_to_path, fs, std::move(clock)),
      all_access_user_(std::move(all_access_user)),
      acl_(acl ? acl : &omblen::default_access_control()) {}

void WindowsQueue::write_new_entry(const std::string& filename, std::string_view data) {
  // The Windows write removes an existing target first, so it runs whole under the lock.
  omblen::MutexLock lock(FS_LOCK);
  atomically_write_file(filename, data);
}

void WindowsQueue::atomically_write_file(const std::string& filename, std::string_view data) {
  try {
    omblen::win_atomically_write_file(filename, data, all_access_user_, *acl_, file_system());
  } catch (const omblen::IOError& e) {
    std::throw_with_nested(QueueFailure(e.message()));
  }
}

}  // namespace velder::datasource::aqueue
