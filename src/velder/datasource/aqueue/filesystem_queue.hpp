// Work queues kept as files in one directory, {path_prefix}/queue, shared with
// other processes:
//   queued-{guid}-ext      waiting; its modification time is its place
//   processing-{guid}-ext  taken, hidden until deleted or its timeout runs out;
//                          its modification time is when it was taken
// Any other file (a leftover temporary file) is ignored.
//
// Thread-safety: FS_LOCK serialises the operations of all filesystem queues of
// the process (destroy excepted). Nothing locks across processes: single
// delivery rests on the atomic rename of an entry from its waiting to its
// processing name, which only one process can win. Expired entries are returned
// by whichever process next runs an operation with the sweep.
//
// Cost: the sweep needs only the processing entries. On local file systems it
// keeps them from inotify notifications (one inotify descriptor per process,
// close-on-exec, renewed in a forked child) and lists the whole directory only
// at its first sweep and whenever a notification may have been lost; elsewhere
// it lists the directory every time. The consuming operations and get_count
// list it every time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "omblen/file_system.hpp"
#include "omblen/mutex.hpp"
#include "omblen/platform.hpp"
#include "omblen/time.hpp"
#include "velder/datasource/aqueue/queue.hpp"

namespace omblen {
class AccessControl;
}

namespace velder::datasource::aqueue {

// The process-wide lock of the filesystem queues (not re-entrant).
inline omblen::Mutex FS_LOCK;

class PosixFilesystemQueue : public Queue {
 public:
  // Throws omblen::ValueError "Cannot set up a queue on %s, path doesn't exist",
  // "No permissions to create %s (%s)"; smart_chown's errors pass through.
  // Entries are written, listed, timed and renamed through `fs`, which must
  // outlive the queue. `clock` is read for expiry and for the times set on
  // entries taken or returned (empty: utcnow).
  PosixFilesystemQueue(std::string base_name, omblen::Duration visibility_timeout, std::string path_prefix,
                       bool safe_to_reconnect_to_path = false,
                       std::optional<std::string> file_owner = std::nullopt,
                       std::optional<std::string> file_group = std::nullopt,
                       omblen::FileSystem& fs = omblen::FileSystem::posix(), omblen::Clock clock = {});

  std::optional<std::string> queue_type() const override { return "posix"; }
  // Every filesystem queue reports "linux_ext4", whatever its own type word.
  std::string get_type() const override { return "linux_ext4"; }

  // Errors: QueueFailure from the sweep ("No such queue as %s") or the write.
  std::string queue_item(const omblen::Json& item) override;
  long get_count() override;

  // Takes the oldest waiting entry (by modification time, then by name): renames
  // it to its processing name, touches it and parses its content. An entry
  // that another process takes or deletes between the listing and the rename
  // is passed over for the next one (an item or nothing): only a queue
  // directory that cannot be listed fails, with QueueFailure "Queue %s does not
  // exist or is inaccessible (%s)", as does reading an entry's time for any
  // other reason than its absence. A rename refused for another reason passes
  // the file system's error (omblen::IOError) through; QueueFailure when the
  // touch fails; a read or parse failure passes through and leaves the entry
  // in processing, so it comes back after its visibility timeout.
  std::optional<QueueItem> get_next_item() override;

  // Waits on inotify for a waiting entry to appear (one instance per wait);
  // where the file system is not watched (see the class comment), takes again
  // every WAIT_POLL.
  std::optional<QueueItem> wait_next_item(omblen::Duration timeout) override;

  // The waiting entries in directory order. An unreadable entry's error passes
  // through.
  std::vector<QueueItem> get_all_items() override;

  // Removes the processing entry of `guid`, else its waiting entry (each failure
  // logged at info level); omblen::ValueError "Queue %s had no such item %s" when
  // neither exists.
  void delete_item(const std::string& guid) override;

  // Returns a processing entry to the back of the queue. Runs no sweep. Error log
  // and QueueFailure when the entry is not being processed.
  void reset_visibility_timeout(const std::string& guid) override;

  // Touches the processing entry of `guid`, so that its visibility timeout
  // starts again now. Decided under the sweep's directory lock, so that no
  // sweep of any process returns the entry between our look and the touch.
  // QueueFailure "Failed to extend visibility for %s (%s)" when the entry is
  // not being processed or its timeout has already run out.
  void extend_visibility_timeout(const std::string& guid) override;

  // Removes the queue directory with everything in it, without FS_LOCK.
  // QueueFailure "Failed to remove %s".
  void destroy() override;

  // The second "-"-separated field of the base name of a file name or path
  // (guid_of_entry_file).
  static std::string get_guid_from_filename(std::string_view name);

  // The queue's atomic write; any IOError becomes QueueFailure carrying it.
  virtual void atomically_write_file(const std::string& filename, std::string_view data);

  const std::string& path_prefix() const { return path_prefix_; }
  const std::string& internal_path() const { return internal_path_; }
  const std::optional<std::string>& file_owner() const { return file_owner_; }
  const std::optional<std::string>& file_group() const { return file_group_; }

  static constexpr std::string_view internal_path_prefix = "queue";

 protected:
  struct NoOwnership {};
  // For subclasses that own files differently (the Windows queue).
  PosixFilesystemQueue(NoOwnership, std::string base_name, omblen::Duration visibility_timeout,
                       std::string path_prefix, bool safe_to_reconnect_to_path, omblen::FileSystem& fs,
                       omblen::Clock clock);
  omblen::FileSystem& file_system() const { return fs_; }

  // The expired-entry sweep; takes FS_LOCK itself.
  void process_visibility_timeout() EXCLUDES(FS_LOCK);
  // The sweep's body; the caller holds FS_LOCK.
  void process_visibility_timeout_locked() REQUIRES(FS_LOCK);
  // Renames the processing entry `source_name` back to the waiting name of
  // `guid` and sets its times to `when`; the caller holds FS_LOCK. `dfd` is the
  // open queue directory, or omblen::FileSystem::CWD to work by full paths. Error log and
  // QueueFailure when the rename fails, QueueFailure when setting the times does;
  // with `gone_is_done`, an entry that no longer exists (its consumer deleted
  // it meanwhile) is returned already, and the call does nothing.
  void return_entry_locked(int dfd, const std::string& source_name, const std::string& guid,
                           omblen::DateTime when, bool gone_is_done = false) REQUIRES(FS_LOCK);
  omblen::DateTime now() const { return clock_(); }
  // Writes a new entry file under its final name: written and synced outside
  // FS_LOCK, renamed under it with its times set to that moment, so that the
  // lock does not serialise the syncs. QueueFailure for any IOError.
  virtual void write_new_entry(const std::string& filename, std::string_view data);

 private:
  void set_up(bool safe_to_reconnect_to_path);
  // Starts following the queue directory's processing entries (see the sweep).
  void watch_directory() EXCLUDES(FS_LOCK);

  omblen::FileSystem& fs_;
  std::string path_prefix_;
  std::string internal_path_;
  std::optional<std::string> file_owner_;
  std::optional<std::string> file_group_;
  omblen::Clock clock_;
};

class LinuxExt4Queue : public PosixFilesystemQueue {
 public:
  using PosixFilesystemQueue::PosixFilesystemQueue;
  std::optional<std::string> queue_type() const override { return "linux_ext4"; }
};

class WindowsQueue : public PosixFilesystemQueue {
 public:
  WindowsQueue(std::string base_name, omblen::Duration visibility_timeout, std::string path_prefix,
               bool safe_to_reconnect_to_path = false,
               std::optional<std::string> all_access_user = std::nullopt,
               omblen::AccessControl* acl = nullptr, omblen::FileSystem& fs = omblen::FileSystem::posix(),
               omblen::Clock clock = {});

  std::optional<std::string> queue_type() const override { return "windows"; }
  void atomically_write_file(const std::string& filename, std::string_view data) override;
  const std::optional<std::string>& all_access_user() const { return all_access_user_; }

 protected:
  // The whole Windows write under FS_LOCK.
  void write_new_entry(const std::string& filename, std::string_view data) override;

 private:
  std::optional<std::string> all_access_user_;
  omblen::AccessControl* acl_;
};

}  // namespace velder::datasource::aqueue
