// Sole ownership of a file descriptor: closed when the owner goes, moved and
// never copied. For descriptors opened directly with the system's calls;
// those opened through an omblen::FileSystem belong in its FileHandle, which
// closes them through the same FileSystem.
#pragma once

#include <utility>

namespace omblen {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now: 0, or the errno of a failed close (the descriptor is gone
  // either way, as on Linux).
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace omblen
