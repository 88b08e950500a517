/*
 * Turns inotify events on one directory into a timed wait. The constructor opens a non-blocking
 * descriptor and adds the watch, so changes made before the first wait stay queued for it; wait
 * polls that descriptor and lets drain judge what arrived. Without a valid descriptor the object
 * is not watching.
 */
#include "velder/datasource/aqueue/dir_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include "omblen/unique_fd.hpp"

namespace velder::datasource::aqueue {

bool watch_sees_every_process(const std::string& dir) {
  // Local file systems on which inotify reports the changes of every process.
  constexpr long EXT4 = 0xEF53, XFS = 0x58465342, BTRFS = 0x9123683E, TMPFS = 0x01021994;
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  const long type = fs.f_type;
  return type == EXT4 || type == XFS || type == BTRFS || type == TMPFS;
}

// An inotify instance of its own for the length of one wait.
struct DirWatch::Impl {
  omblen::UniqueFd fd;
  std::function<bool(std::string_view)> matters;

  // Reads the pending events; true when one of them matters.
  bool drain() {
    // Reads on after a match until the queue is empty, so leftovers do not wake the next wait.
    bool arrived = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got <= 0) return arrived;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // Records vary in length: a 16-byte header with len 16 puts the next one 32 bytes on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        // These carry no file name to test: the watch has ended or events were lost.
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW))
          arrived = true;
        else if (e->len > 0 && matters(std::string_view(e->name)))
          arrived = true;
      }
    }
  }
};

DirWatch::DirWatch(const std::string& dir, std::function<bool(std::string_view name)> matters)
    : impl_(std::make_unique<Impl>()) {
  impl_->matters = std::move(matters);
  if (!watch_sees_every_process(dir)) return;
  // Without IN_NONBLOCK, drain's last read would block past the wait's limit.
  impl_->fd.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!impl_->fd) return;
  if (::inotify_add_watch(
          impl_->fd.get(), dir.c_str(),
          IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0)
    impl_->fd.reset();
}

// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
DirWatch::~DirWatch() = default;
DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;

bool DirWatch::watching() const { return impl_ && impl_->fd.valid(); }

bool DirWatch::wait(std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounded up: 0.4 ms left polls for 1 ms instead of ending early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{impl_->fd.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && impl_->drain()) return true;
  }
}

}  // namespace velder::datasource::aqueue
