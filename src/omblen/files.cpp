#include "omblen/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "omblen/access_control.hpp"
#include "omblen/errors.hpp"
#include "omblen/platform.hpp"

namespace omblen {

namespace {

std::atomic<bool> g_durable_writes{true};

// Owns a file descriptor; close() reports the error that the destructor ignores.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Returns 0, or the errno of a failed close.
  int close() noexcept {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

[[noreturn]] void throw_remove_failure(const std::string& path, int err) {
  try {
    throw os_error(err, path);
  } catch (...) {
    std::throw_with_nested(IOError(fmt::format("Failed to remove {}", path), err));
  }
}

// The directory part of a path as os.path.dirname gives it ("" when none).
std::string directory_of(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return {};
  std::string head = path.substr(0, pos + 1);
  if (head.find_first_not_of('/') != std::string::npos)
    while (!head.empty() && head.back() == '/') head.pop_back();
  return head;
}

// Writes `data` to a new temporary file beside `filename` and renames it over
// `filename`, syncing when durable writes are on.
void write_and_replace(const std::string& filename, std::string_view data) {
  const std::string dir = directory_of(filename);
  const std::string tmpl = path_join(Platform::Posix, dir, "tmpXXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  std::string tmp = tmpl;
  struct stat st {};
  try {
    // mkostemp creates the file with mode 0600.
    Fd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid()) throw os_error(errno, tmpl);
    tmp = name.data();
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw os_error(errno, tmp);
      }
      done += static_cast<std::size_t>(n);
    }
    if (durable_writes() && ::fsync(fd.get()) != 0) throw os_error(errno, tmp);
    if (::fstat(fd.get(), &st) != 0) throw os_error(errno, tmp);
    if (int err = fd.close(); err != 0) throw os_error(err, tmp);
  } catch (const IOError& e) {
    std::throw_with_nested(
        IOError(fmt::format("Failed to write data to path {} ({})", filename, e.what()), e.error_number()));
  } catch (const std::exception& e) {
    std::throw_with_nested(IOError(fmt::format("Unexpectedly failed to write data to path {} ({})", filename, e.what())));
  }

  if (static_cast<std::uint64_t>(st.st_size) != data.size())
    throw IOError(fmt::format("Failed to write correct number of bytes ({}, {}, {})", tmp, st.st_size, data.size()));

  if (::rename(tmp.c_str(), filename.c_str()) != 0) {
    int err = errno;
    throw IOError(fmt::format("Failed to write data to path {} ({})", filename, os_error_text(err, tmp, filename)),
                  err);
  }

  if (durable_writes()) {
    const std::string d = dir.empty() ? "." : dir;
    Fd dfd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd.valid()) throw os_error(errno, d);
    // EINVAL: the filesystem cannot sync a directory; the rename is as durable as it gets.
    if (::fsync(dfd.get()) != 0 && errno != EINVAL) throw os_error(errno, d);
  }
}

}  // namespace

void touch(const std::string& filename, std::optional<std::pair<std::int64_t, std::int64_t>> times) {
  Fd fd(::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) throw os_error(errno, filename);
  timespec ts[2]{};
  if (times) {
    ts[0].tv_sec = static_cast<time_t>(times->first);
    ts[1].tv_sec = static_cast<time_t>(times->second);
  }
  if (::futimens(fd.get(), times ? ts : nullptr) != 0) throw os_error(errno, filename);
  if (int err = fd.close(); err != 0) throw os_error(err, filename);
}

void rm_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw_remove_failure(path, errno);
  // Never follow a link out of the tree.
  if (!S_ISDIR(st.st_mode)) throw_remove_failure(path, ENOTDIR);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) throw_remove_failure(path, ec.value());
}

void rm_file(const std::string& filename) {
  if (::unlink(filename.c_str()) != 0) throw_remove_failure(filename, errno);
}

void set_durable_writes(bool on) noexcept { g_durable_writes.store(on); }
bool durable_writes() noexcept { return g_durable_writes.load(); }

std::optional<std::string> get_file_user() { return std::nullopt; }
std::optional<std::string> get_file_group() { return std::nullopt; }

void atomically_write_file(const std::string& filename, std::string_view data,
                           const std::optional<std::string>& file_owner,
                           const std::optional<std::string>& file_group) {
  write_and_replace(filename, data);

  auto pick = [](const std::optional<std::string>& given, std::optional<std::string> fallback) {
    if (given && !given->empty()) return given;
    if (fallback && !fallback->empty()) return fallback;
    return std::optional<std::string>{};
  };
  const std::optional<std::string> owner = pick(file_owner, get_file_user());
  const std::optional<std::string> group = pick(file_group, get_file_group());
  if (!owner && !group) return;
  uid_t uid = owner ? static_cast<uid_t>(user_id(*owner)) : static_cast<uid_t>(-1);
  gid_t gid = group ? static_cast<gid_t>(group_id(*group)) : static_cast<gid_t>(-1);
  if (::chown(filename.c_str(), uid, gid) != 0) throw os_error(errno, filename);
}

void win_atomically_write_file(const std::string& filename, std::string_view data,
                               const std::optional<std::string>& add_all_access_user, AccessControl& acl) {
  struct stat st {};
  if (::lstat(filename.c_str(), &st) == 0) rm_file(filename);
  write_and_replace(filename, data);
  if (add_all_access_user) acl.add_all_access(filename, *add_all_access_user);
}

std::string read_file(const std::string& filename) {
  Fd fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw os_error(errno, filename);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, filename);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::int64_t mtime_micros(const std::string& filename) {
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0) throw os_error(errno, filename);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000;
}

}  // namespace omblen
