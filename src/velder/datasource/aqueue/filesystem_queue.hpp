// Work queues kept as files in one directory, {path_prefix}/queue, shared with
// other processes:
//   queued-{guid}-ext      waiting; its modification time is its place
//   processing-{guid}-ext  taken, hidden until deleted or its timeout runs out
// Any other file (a leftover temporary file) is ignored. Within a process every
// operation is serialised by FS_LOCK; across processes atomic renames settle
// conflicts.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "omblen/platform.hpp"
#include "omblen/time.hpp"
#include "velder/datasource/aqueue/queue.hpp"

namespace omblen {
class AccessControl;
}

namespace velder::datasource::aqueue {

// The process-wide lock of the filesystem queues (not re-entrant).
inline std::mutex FS_LOCK;

class PosixFilesystemQueue : public Queue {
 public:
  // Throws omblen::ValueError "Cannot set up a queue on %s, path doesn't exist",
  // "No permissions to create %s (%s)"; smart_chown's errors pass through.
  PosixFilesystemQueue(std::string base_name, omblen::Duration visibility_timeout, std::string path_prefix,
                       bool safe_to_reconnect_to_path = false, std::optional<std::string> file_owner = std::nullopt,
                       std::optional<std::string> file_group = std::nullopt);

  std::string queue_item(const omblen::Json& item) override;
  long get_count() override;
  std::string get_type() const override { return "linux_ext4"; }
  const std::string& name() const override { return base_name_; }

  // The second "-"-separated field of the base name of a file name or path.
  static std::string get_guid_from_filename(std::string_view name);

  // The queue's atomic write; any IOError becomes QueueFailure carrying it.
  virtual void atomically_write_file(const std::string& filename, std::string_view data);

  const std::string& path_prefix() const { return path_prefix_; }
  const std::string& internal_path() const { return internal_path_; }
  omblen::Duration visibility_timeout() const { return visibility_timeout_; }
  const std::optional<std::string>& file_owner() const { return file_owner_; }
  const std::optional<std::string>& file_group() const { return file_group_; }

  static constexpr std::string_view internal_path_prefix = "queue";
  static constexpr std::string_view filename_format = "%s-%s-ext";

  // Replaces the UTC wall clock the queue reads (tests).
  void set_clock(std::function<omblen::DateTime()> clock) { clock_ = std::move(clock); }

 protected:
  struct NoOwnership {};
  // For subclasses that own files differently (the Windows queue).
  PosixFilesystemQueue(NoOwnership, std::string base_name, omblen::Duration visibility_timeout,
                       std::string path_prefix, bool safe_to_reconnect_to_path);

  // The expired-entry sweep; takes FS_LOCK itself.
  void process_visibility_timeout();
  // The sweep's body; the caller holds FS_LOCK.
  void process_visibility_timeout_locked();
  omblen::DateTime now() const { return clock_(); }

 private:
  void set_up(bool safe_to_reconnect_to_path);

  std::string base_name_;
  omblen::Duration visibility_timeout_;
  std::string path_prefix_;
  std::string internal_path_;
  std::optional<std::string> file_owner_;
  std::optional<std::string> file_group_;
  std::function<omblen::DateTime()> clock_;
};

class LinuxExt4Queue : public PosixFilesystemQueue {
 public:
  using PosixFilesystemQueue::PosixFilesystemQueue;
};

class WindowsQueue : public PosixFilesystemQueue {
 public:
  WindowsQueue(std::string base_name, omblen::Duration visibility_timeout, std::string path_prefix,
               bool safe_to_reconnect_to_path = false, std::optional<std::string> all_access_user = std::nullopt,
               omblen::AccessControl* acl = nullptr);

  void atomically_write_file(const std::string& filename, std::string_view data) override;
  const std::optional<std::string>& all_access_user() const { return all_access_user_; }

 private:
  std::optional<std::string> all_access_user_;
  omblen::AccessControl* acl_;
};

}  // namespace velder::datasource::aqueue
