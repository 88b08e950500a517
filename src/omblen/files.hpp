// File helpers with the system's fixed error messages, and the atomic write
// that every record and queue entry goes through. Each goes through the given
// FileSystem (by default the operating system's), which must outlive the call
// or, for StagedWrite, the object.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "omblen/file_system.hpp"

namespace omblen {

class AccessControl;

// Opens `filename` for appending (created empty when missing, never truncated)
// and sets its access and modification times to `times` (whole epoch seconds),
// or to now. Errors: IOError with the operating-system error.
void touch(const std::string& filename,
           std::optional<std::pair<std::int64_t, std::int64_t>> times = std::nullopt,
           FileSystem& fs = FileSystem::posix());

// Removes a directory tree. IOError "Failed to remove %s" (the path), nesting the
// system error.
void rm_path(const std::string& path);

// Removes one file. IOError "Failed to remove %s" (the file name), nesting the
// system error.
void rm_file(const std::string& filename, FileSystem& fs = FileSystem::posix());

// Whether atomic writes sync the temporary file before the rename and the
// directory after it, so that a written file survives a power loss. Default on.
// Process-wide; thread-safe.
void set_durable_writes(bool on) noexcept;
bool durable_writes() noexcept;

// The process-wide default owner and group of written files; absent unless a
// deployment sets them. This system never does: they stay as the named hook
// that the atomic write consults for a deployment's settings.
std::optional<std::string> get_file_user();
std::optional<std::string> get_file_group();

// The POSIX atomic write: a temporary file "tmp..." in the target's directory
// (mode 0600), the UTF-8 bytes of `data`, a size check, a rename over the target,
// then the owner and group (given, else the process defaults; looked up by name).
// Errors: IOError "Failed to write data to path %s (%s)",
// "Unexpectedly failed to write data to path %s (%s)",
// "Failed to write correct number of bytes (%s, %s, %s)"; LookupError for an
// unknown user or group; IOError for a refused ownership change (after the rename).
// A failed write removes its temporary file and leaves the target unchanged;
// one whose ownership change fails has already replaced the target.
void atomically_write_file(const std::string& filename, std::string_view data,
                           const std::optional<std::string>& file_owner = std::nullopt,
                           const std::optional<std::string>& file_group = std::nullopt,
                           FileSystem& fs = FileSystem::posix());

// The POSIX atomic write in three steps, so that a caller can hold a lock for
// the rename alone and keep the slow steps (writing, syncing, account lookups)
// outside it:
//   StagedWrite w(filename, data, owner, group);  // temporary file, bytes, sync,
//                                                 // size check, account lookup
//   w.publish();                                  // the rename
//   w.finish();                                   // owner and group, directory sync
// The owner and group are those of atomically_write_file. They are changed on
// the written file itself (through a descriptor kept from the write), so
// that another process renaming or replacing the file meanwhile cannot make the
// change fail or land on another file. Errors are those of atomically_write_file
// at the same points: a lookup or ownership failure is thrown by finish(), after
// the rename, with the new content in place. A staged write that is destroyed
// unpublished (never published, or its publish() failed) removes its temporary
// file, as a failed write does. Movable, not copyable; not thread-safe.
class StagedWrite {
 public:
  StagedWrite(std::string filename, std::string_view data,
              const std::optional<std::string>& file_owner = std::nullopt,
              const std::optional<std::string>& file_group = std::nullopt,
              FileSystem& fs = FileSystem::posix());
  ~StagedWrite();
  StagedWrite(StagedWrite&& other) noexcept;
  StagedWrite& operator=(StagedWrite&&) = delete;
  StagedWrite(const StagedWrite&) = delete;
  StagedWrite& operator=(const StagedWrite&) = delete;

  // Renames the temporary file over the target. With `touch_now`, first sets
  // the file's access and modification times to now, so that its time is the
  // moment it becomes visible (the order key of a queue entry).
  void publish(bool touch_now = false);
  // Sets the owner and group, then syncs the target's directory (durable
  // writes). Call after publish().
  void finish();

  const std::string& filename() const { return filename_; }
  const std::string& temporary_path() const { return tmp_; }

 private:
  FileSystem* fs_;
  std::string filename_;
  std::string tmp_;
  bool change_owner_ = false;
  unsigned uid_ = static_cast<unsigned>(-1);
  unsigned gid_ = static_cast<unsigned>(-1);
  std::exception_ptr lookup_error_;
  int fd_ = -1;       // the written file, kept for the touch and the ownership change
  int fd_error_ = 0;  // why fd_ could not be kept
  bool published_ = false;
};

// The Windows atomic write: removes an existing target first (IOError
// "Failed to remove %s"), then the shared writer, then grants
// `add_all_access_user` all access through `acl` (its errors pass unchanged).
void win_atomically_write_file(const std::string& filename, std::string_view data,
                               const std::optional<std::string>& add_all_access_user, AccessControl& acl,
                               FileSystem& fs = FileSystem::posix());

// Reads a whole file as bytes. IOError with the operating-system error.
std::string read_file(const std::string& filename);

// Modification time of a file as a UTC DateTime-compatible count of
// microseconds since the epoch. IOError with the operating-system error.
std::int64_t mtime_micros(const std::string& filename, FileSystem& fs = FileSystem::posix());

}  // namespace omblen
