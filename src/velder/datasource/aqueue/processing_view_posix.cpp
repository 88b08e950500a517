#include "velder/datasource/aqueue/processing_view.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "omblen/unique_fd.hpp"
#include "velder/datasource/aqueue/dir_watch.hpp"
#include "velder/datasource/aqueue/queue_file_names.hpp"

namespace velder::datasource::aqueue {

namespace {

// The processing entries of queue directories, kept up to date from inotify
// events so that the sweep need not list a whole directory to find the few
// entries whose times matter. A view is trusted only while its events are
// complete: it starts from a full listing made after its watch was added, and
// any doubt (an event overflow, the directory removed, moved, replaced at its
// path or its attributes changed, a forked child) drops it, so that the next
// sweep lists the directory again. Events are applied in order, each setting a
// name's presence, so an event that raced the listing leaves the right state.
// Only local file systems whose changes by any process inotify reports are
// watched. One inotify instance per process; every call runs under FS_LOCK.
class InotifyView final : public ProcessingView {
 public:
  const std::set<std::string>* names(const std::string& path, const omblen::FileStatus& st)
      REQUIRES(FS_LOCK) override {
    if (!usable()) return nullptr;
    drain();
    auto at = paths_.find(path);
    if (at == paths_.end()) return nullptr;
    auto it = views_.find(at->second);
    if (it == views_.end() || !it->second.trusted || it->second.dev != st.device ||
        it->second.ino != st.inode)
      return nullptr;
    return &it->second.processing;
  }

  int watch(const std::string& path) REQUIRES(FS_LOCK) override {
    if (!usable()) return -1;
    if (!watch_sees_every_process(path)) return -1;
    const int wd = ::inotify_add_watch(fd_.get(), path.c_str(),
                                       IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB |
                                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0) return -1;
    View& v = views_[wd];
    v.trusted = false;
    // Events before the listing are applied on top of it, harmlessly.
    v.processing.clear();
    return wd;
  }

  void listed(int wd, const std::string& path, const omblen::FileStatus& st,
              const std::vector<std::string>& processing) REQUIRES(FS_LOCK) override {
    auto it = views_.find(wd);
    if (it == views_.end()) return;
    View& v = it->second;
    v.dev = st.device;
    v.ino = st.inode;
    // Names from events that came before the listing stay: their later events
    // will settle them, and an extra name only costs a stat.
    v.processing.insert(processing.begin(), processing.end());
    v.trusted = true;
    paths_[path] = wd;
  }

 private:
  struct View {
    bool trusted = false;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::set<std::string> processing;
  };

  // Whether the instance works in this process; a child after fork starts over
  // with its own, so that parent and child never read each other's events.
  bool usable() REQUIRES(FS_LOCK) {
    const pid_t pid = ::getpid();
    if (pid != pid_) {
      // A child's copy of the parent's instance is its own to close.
      fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      views_.clear();
      paths_.clear();
      pid_ = pid;
    }
    return fd_.valid();
  }

  void forget_all() REQUIRES(FS_LOCK) {
    for (auto& [wd, v] : views_) v.trusted = false;
  }

  void drain() REQUIRES(FS_LOCK) {
    alignas(inotify_event) static char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) forget_all();
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        apply(*e);
      }
    }
  }

  void apply(const inotify_event& e) REQUIRES(FS_LOCK) {
    if (e.mask & IN_Q_OVERFLOW) return forget_all();
    auto it = views_.find(e.wd);
    if (it == views_.end()) return;
    View& v = it->second;
    if (e.mask & IN_IGNORED) {
      views_.erase(it);
      return;
    }
    const std::string_view name = e.len > 0 ? std::string_view(e.name) : std::string_view();
    if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT) || (name.empty() && (e.mask & IN_ATTRIB))) {
      // The directory itself changed: its access rights or where it is.
      v.trusted = false;
      return;
    }
    if (!is_entry_file(EntryState::processing, name)) return;
    if (e.mask & (IN_CREATE | IN_MOVED_TO))
      v.processing.emplace(name);
    else if (e.mask & (IN_DELETE | IN_MOVED_FROM))
      v.processing.erase(std::string(name));
  }

  omblen::UniqueFd fd_ GUARDED_BY(FS_LOCK);
  pid_t pid_ GUARDED_BY(FS_LOCK) = 0;
  std::map<int, View> views_ GUARDED_BY(FS_LOCK);         // by watch
  std::map<std::string, int> paths_ GUARDED_BY(FS_LOCK);  // queue directory path -> watch
};

}  // namespace

ProcessingView& ProcessingView::instance() {
  static InotifyView v;
  return v;
}

}  // namespace velder::datasource::aqueue
