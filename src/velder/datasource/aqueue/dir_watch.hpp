// Change notification of one directory, the platform seam of the filesystem
// queue's waiting take: inotify on Linux (dir_watch_posix.cpp),
// ReadDirectoryChangesW on Windows (dir_watch_windows.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velder::datasource::aqueue {

// Whether change notification of the directory at `dir` reports what every
// process does there: local file systems only (another machine's changes to a
// network share are not reported).
bool watch_sees_every_process(const std::string& dir);

// Wakes a wait when a file whose name `matters` appears in a directory
// (created, moved in or written), or when the directory itself goes or the
// notifications overflow. Not watching where watch_sees_every_process is
// false, or when the platform gives no watch; the caller then polls. Movable,
// not copyable; one thread at a time.
class DirWatch {
 public:
  DirWatch(const std::string& dir, std::function<bool(std::string_view name)> matters);
  ~DirWatch();
  DirWatch(DirWatch&&) noexcept;
  DirWatch& operator=(DirWatch&&) noexcept;
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  bool watching() const;

  // Waits up to `limit` for such a change; false when none came.
  bool wait(std::chrono::steady_clock::duration limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velder::datasource::aqueue
