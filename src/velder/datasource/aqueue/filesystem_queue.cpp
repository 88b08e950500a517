#include "velder/datasource/aqueue/filesystem_queue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "omblen/access_control.hpp"
#include "omblen/errors.hpp"
#include "omblen/files.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/uuid.hpp"
#include "velder/errors.hpp"
#include "velder/utils/ownership.hpp"

namespace velder::datasource::aqueue {

namespace {

omblen::log::Logger& logger() {
  static omblen::log::Logger& l = omblen::log::get_logger("velder.datasource.aqueue.filesystem_queue");
  return l;
}

constexpr std::string_view QUEUED = "queued-";
constexpr std::string_view PROCESSING = "processing-";
constexpr std::string_view RENAME_FAILED =
    "Failed to move item in process_visiblity_timeout -- race condition won by competitor, or no such item found";

std::string entry_name(std::string_view state, std::string_view guid) {
  return fmt::format("{}-{}-ext", state, guid);
}

bool path_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

class DirHandle {
 public:
  explicit DirHandle(const std::string& path) : dir_(::opendir(path.c_str())) {}
  ~DirHandle() {
    if (dir_) ::closedir(dir_);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

[[noreturn]] void throw_no_such_queue(int err, const std::string& internal_path) {
  try {
    throw omblen::os_error(err, internal_path);
  } catch (...) {
    std::throw_with_nested(QueueFailure("No such queue as " + internal_path));
  }
}

// All names of the open directory, read in one pass.
std::vector<std::string> read_names(DIR* dir, const std::string& internal_path) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) throw_no_such_queue(errno, internal_path);
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  return names;
}

timespec to_timespec(omblen::DateTime t) {
  auto us = t.time_since_epoch().count();
  auto sec = us / 1000000;
  auto rem = us % 1000000;
  if (rem < 0) {
    rem += 1000000;
    sec -= 1;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 1000);
  return ts;
}

}  // namespace

PosixFilesystemQueue::PosixFilesystemQueue(std::string base_name, omblen::Duration visibility_timeout,
                                           std::string path_prefix, bool safe_to_reconnect_to_path,
                                           std::optional<std::string> file_owner,
                                           std::optional<std::string> file_group)
    : base_name_(std::move(base_name)),
      visibility_timeout_(visibility_timeout),
      path_prefix_(std::move(path_prefix)),
      internal_path_(omblen::path_join(path_prefix_, internal_path_prefix)),
      file_owner_(std::move(file_owner)),
      file_group_(std::move(file_group)),
      clock_(omblen::utcnow) {
  set_up(safe_to_reconnect_to_path);
}

PosixFilesystemQueue::PosixFilesystemQueue(NoOwnership, std::string base_name, omblen::Duration visibility_timeout,
                                           std::string path_prefix, bool safe_to_reconnect_to_path)
    : PosixFilesystemQueue(std::move(base_name), visibility_timeout, std::move(path_prefix),
                           safe_to_reconnect_to_path, std::nullopt, std::nullopt) {}

void PosixFilesystemQueue::set_up(bool safe_to_reconnect_to_path) {
  if (!path_exists(path_prefix_))
    throw omblen::ValueError(fmt::format("Cannot set up a queue on {}, path doesn't exist", path_prefix_));

  if (safe_to_reconnect_to_path && path_exists(internal_path_)) {
    logger().debug("Re-connecting to existing queue at {}", internal_path_);
    return;
  }

  // An existing directory is refused too: two queues must not share one by accident.
  if (::mkdir(internal_path_.c_str(), 0777) != 0) {
    int err = errno;
    throw omblen::ValueError(fmt::format("No permissions to create {} ({})", path_prefix_,
                                         omblen::os_error_text(err, internal_path_)));
  }

  utils::smart_chown(internal_path_, file_owner_, file_group_);
}

std::string PosixFilesystemQueue::get_guid_from_filename(std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto first = base.find('-');
  if (first == std::string_view::npos) return {};
  std::string_view rest = base.substr(first + 1);
  return std::string(rest.substr(0, rest.find('-')));
}

void PosixFilesystemQueue::atomically_write_file(const std::string& filename, std::string_view data) {
  try {
    omblen::atomically_write_file(filename, data, file_owner_, file_group_);
  } catch (const omblen::IOError& e) {
    std::throw_with_nested(QueueFailure(e.message()));
  }
}

void PosixFilesystemQueue::process_visibility_timeout() {
  std::lock_guard<std::mutex> lock(FS_LOCK);
  process_visibility_timeout_locked();
}

void PosixFilesystemQueue::process_visibility_timeout_locked() {
  DirHandle dir(internal_path_);
  if (!dir.get()) throw_no_such_queue(errno, internal_path_);
  const int dfd = ::dirfd(dir.get());
  if (dfd < 0) throw_no_such_queue(errno, internal_path_);

  for (const std::string& name : read_names(dir.get(), internal_path_)) {
    if (!name.starts_with(PROCESSING)) continue;

    struct stat st{};
    if (::fstatat(dfd, name.c_str(), &st, 0) != 0) {
      // Another process may finish (delete) an entry after we listed it.
      if (errno == ENOENT) continue;
      throw_no_such_queue(errno, internal_path_);
    }
    const omblen::DateTime mtime{std::chrono::microseconds(
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000)};
    const omblen::DateTime current = now();
    if (!(current > mtime + visibility_timeout_)) continue;

    const std::string target = entry_name("queued", get_guid_from_filename(name));
    try {
      if (::renameat(dfd, name.c_str(), dfd, target.c_str()) != 0)
        throw omblen::os_error(errno, omblen::path_join(internal_path_, name));
    } catch (const omblen::IOError&) {
      logger().exception("{}", RENAME_FAILED);
      std::throw_with_nested(QueueFailure(std::string(RENAME_FAILED)));
    }

    // The entry rejoins the queue at the back: its modification time is its place.
    const timespec ts = to_timespec(current);
    const timespec times[2] = {ts, ts};
    if (::utimensat(dfd, target.c_str(), times, 0) != 0) {
      int err = errno;
      std::string text = omblen::os_error_text(err, omblen::path_join(internal_path_, target));
      try {
        throw omblen::IOError(text, err);
      } catch (...) {
        std::throw_with_nested(QueueFailure(text));
      }
    }
  }
}

std::string PosixFilesystemQueue::queue_item(const omblen::Json& item) {
  if (!item.is_object()) throw omblen::ValueError("Item must be a mapping");
  process_visibility_timeout();
  std::string guid = omblen::uuid1_hex();
  const std::string content = omblen::pretty_json_str(item);
  std::lock_guard<std::mutex> lock(FS_LOCK);
  atomically_write_file(omblen::path_join(internal_path_, entry_name("queued", guid)), content);
  return guid;
}

long PosixFilesystemQueue::get_count() {
  process_visibility_timeout();
  std::lock_guard<std::mutex> lock(FS_LOCK);
  DirHandle dir(internal_path_);
  if (!dir.get()) throw_no_such_queue(errno, internal_path_);
  long count = 0;
  for (const std::string& name : read_names(dir.get(), internal_path_))
    if (name.starts_with(QUEUED)) ++count;
  return count;
}

WindowsQueue::WindowsQueue(std::string base_name, omblen::Duration visibility_timeout, std::string path_prefix,
                           bool safe_to_reconnect_to_path, std::optional<std::string> all_access_user,
                           omblen::AccessControl* acl)
    : PosixFilesystemQueue(NoOwnership{}, std::move(base_name), visibility_timeout, std::move(path_prefix),
                           safe_to_reconnect_to_path),
      all_access_user_(std::move(all_access_user)),
      acl_(acl ? acl : &omblen::default_access_control()) {}

void WindowsQueue::atomically_write_file(const std::string& filename, std::string_view data) {
  try {
    omblen::win_atomically_write_file(filename, data, all_access_user_, *acl_);
  } catch (const omblen::IOError& e) {
    std::throw_with_nested(QueueFailure(e.message()));
  }
}

}  // namespace velder::datasource::aqueue
