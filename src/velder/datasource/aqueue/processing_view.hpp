// The processing entries of queue directories kept from change notifications,
// so that the expired-entry sweep need not list a whole directory to find the
// few entries whose times matter. Linux keeps them from inotify
// (processing_view_posix.cpp); Windows keeps none, and every sweep lists the
// directory (processing_view_windows.cpp).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "omblen/file_system.hpp"
#include "velder/datasource/aqueue/filesystem_queue.hpp"

namespace velder::datasource::aqueue {

class ProcessingView {
 public:
  // The process's view. Every call runs under FS_LOCK.
  static ProcessingView& instance();
  virtual ~ProcessingView() = default;

  // The processing names of the directory at `path` (whose stat is `st`), or
  // nullptr when there is no trusted view of it.
  virtual const std::set<std::string>* names(const std::string& path, const omblen::FileStatus& st)
      REQUIRES(FS_LOCK) = 0;

  // Starts watching `path` before it is listed; returns the watch, or -1 when
  // the directory is not to be watched.
  virtual int watch(const std::string& path) REQUIRES(FS_LOCK) = 0;

  // Trusts the view of watch `wd` from a full listing made after watch().
  virtual void listed(int wd, const std::string& path, const omblen::FileStatus& st,
                      const std::vector<std::string>& processing) REQUIRES(FS_LOCK) = 0;
};

}  // namespace velder::datasource::aqueue
