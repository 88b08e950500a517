#include "omblen/files.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "omblen/access_control.hpp"
#include "omblen/errors.hpp"
#include "omblen/mutex.hpp"
#include "omblen/platform.hpp"

namespace omblen {

namespace {

std::atomic<bool> g_durable_writes{true};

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

// Removes a temporary file unless it was kept: the bytes of a failed write
// would otherwise go on holding space on the disk that refused them.
class TemporaryFile {
 public:
  explicit TemporaryFile(FileSystem& fs) : fs_(fs) {}
  ~TemporaryFile() {
    if (!path_.empty()) fs_.unlink(FileSystem::CWD, path_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void own(std::string path) { path_ = std::move(path); }
  std::string keep() { return std::exchange(path_, std::string()); }

 private:
  FileSystem& fs_;
  std::string path_;
};

// Writes `data` to a new temporary file beside `filename`, synced when durable
// writes are on, and checks its size. Returns the temporary path; on failure
// the temporary file is gone. With `kept`, a second descriptor of the file
// stays open there after the checked close (-1, the error in `kept_error`,
// when none could be made), so that the caller can reach the file later
// without resolving its path again.
std::string stage_temporary(FileSystem& fs, const std::string& filename, std::string_view data,
                            int* kept = nullptr, int* kept_error = nullptr) {
  const std::string tmpl = path_join(Platform::Posix, directory_of(filename), "tmpXXXXXX");
  std::string tmp = tmpl;
  TemporaryFile made(fs);
  FileHandle second(fs);
  FileStatus st;
  try {
    FileHandle fd(fs);
    if (int err = fs.make_temporary(tmp, *fd.out()); err != 0) throw os_error(err, tmpl);
    made.own(tmp);
    if (int err = fs.write_all(fd.get(), data); err != 0) throw os_error(err, tmp);
    if (durable_writes()) {
      if (int err = fs.sync(fd.get()); err != 0) throw os_error(err, tmp);
    }
    if (int err = fs.stat(fd.get(), st); err != 0) throw os_error(err, tmp);
    if (kept) {
      if (int err = fs.duplicate(fd.get(), *second.out()); err != 0) {
        *second.out() = -1;
        *kept_error = err;
      }
    }
    if (int err = fd.close(); err != 0) throw os_error(err, tmp);
  } catch (const IOError& e) {
    std::throw_with_nested(
        IOError(fmt::format("Failed to write data to path {} ({})", filename, e.what()), e.error_number()));
  } catch (const std::exception& e) {
    std::throw_with_nested(
        IOError(fmt::format("Unexpectedly failed to write data to path {} ({})", filename, e.what())));
  }

  if (st.size != data.size())
    throw IOError(
        fmt::format("Failed to write correct number of bytes ({}, {}, {})", tmp, st.size, data.size()));
  if (kept) *kept = second.release();
  return made.keep();
}

[[noreturn]] void throw_publish_failure(const std::string& filename, const std::string& tmp, int err) {
  throw IOError(
      fmt::format("Failed to write data to path {} ({})", filename, os_error_text(err, tmp, filename)), err);
}

void rename_over(FileSystem& fs, const std::string& tmp, const std::string& filename) {
  if (int err = fs.rename(FileSystem::CWD, tmp, filename); err != 0)
    throw_publish_failure(filename, tmp, err);
}

// Makes a rename in `filename`'s directory durable.
void sync_directory_of(FileSystem& fs, const std::string& filename) {
  if (!durable_writes()) return;
  const std::string dir = directory_of(filename);
  const std::string d = dir.empty() ? "." : dir;
  FileHandle dfd(fs);
  if (int err = fs.open(d, FileSystem::Open::directory, *dfd.out()); err != 0) throw os_error(err, d);
  // EINVAL: the filesystem cannot sync a directory; the rename is as durable as it gets.
  if (int err = fs.sync(dfd.get()); err != 0 && err != EINVAL) throw os_error(err, d);
}

// Writes `data` to a new temporary file beside `filename` and renames it over
// `filename`, syncing when durable writes are on.
void write_and_replace(FileSystem& fs, const std::string& filename, std::string_view data) {
  const std::string tmp = stage_temporary(fs, filename, data);
  TemporaryFile staged(fs);
  staged.own(tmp);
  rename_over(fs, tmp, filename);
  staged.keep();
  sync_directory_of(fs, filename);
}

// Account ids by name, kept once found: every record and queue entry is given
// the same configured owner and group, and reading the account databases for
// each write would cost more than the write. Names not found are looked up
// again each time, so an account added later is found.
std::uint32_t cached_id(const std::string& name, bool group) {
  static omblen::Mutex mutex;
  static std::map<std::pair<bool, std::string>, std::uint32_t> ids GUARDED_BY(mutex);
  {
    omblen::MutexLock g(mutex);
    if (auto it = ids.find({group, name}); it != ids.end()) return it->second;
  }
  const std::uint32_t id = group ? group_id(name) : user_id(name);
  omblen::MutexLock g(mutex);
  ids.emplace(std::pair<bool, std::string>{group, name}, id);
  return id;
}

// The owner and group a write gives its file: the given names, else the
// process defaults; absent when neither names one.
std::optional<std::string> pick_account(const std::optional<std::string>& given,
                                        std::optional<std::string> fallback) {
  if (given && !given->empty()) return given;
  if (fallback && !fallback->empty()) return fallback;
  return std::nullopt;
}

}  // namespace

void touch(const std::string& filename, std::optional<std::pair<std::int64_t, std::int64_t>> times,
           FileSystem& fs) {
  FileHandle fd(fs);
  if (int err = fs.open(filename, FileSystem::Open::append_create, *fd.out()); err != 0)
    throw os_error(err, filename);
  FileTimes ts;
  if (times) {
    ts.access.seconds = times->first;
    ts.modify.seconds = times->second;
  }
  if (int err = fs.set_times(fd.get(), times ? &ts : nullptr); err != 0) throw os_error(err, filename);
  if (int err = fd.close(); err != 0) throw os_error(err, filename);
}

void rm_path(const std::string& path) {
  std::error_code ec;
  // Never follow a link out of the tree.
  const auto status =
      std::filesystem::symlink_status(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec) throw_remove_failure(path, ec.value());
  if (status.type() == std::filesystem::file_type::not_found) throw_remove_failure(path, ENOENT);
  if (status.type() != std::filesystem::file_type::directory) throw_remove_failure(path, ENOTDIR);
  std::filesystem::remove_all(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec) throw_remove_failure(path, ec.value());
}

void rm_file(const std::string& filename, FileSystem& fs) {
  if (int err = fs.unlink(FileSystem::CWD, filename); err != 0) throw_remove_failure(filename, err);
}

void set_durable_writes(bool on) noexcept { g_durable_writes.store(on); }
bool durable_writes() noexcept { return g_durable_writes.load(); }

std::optional<std::string> get_file_user() { return std::nullopt; }
std::optional<std::string> get_file_group() { return std::nullopt; }

void atomically_write_file(const std::string& filename, std::string_view data,
                           const std::optional<std::string>& file_owner,
                           const std::optional<std::string>& file_group, FileSystem& fs) {
  StagedWrite write(filename, data, file_owner, file_group, fs);
  write.publish();
  write.finish();
}

StagedWrite::StagedWrite(std::string filename, std::string_view data,
                         const std::optional<std::string>& file_owner,
                         const std::optional<std::string>& file_group, FileSystem& fs)
    : fs_(&fs), filename_(std::move(filename)) {
  const std::optional<std::string> owner = pick_account(file_owner, get_file_user());
  const std::optional<std::string> group = pick_account(file_group, get_file_group());
  change_owner_ = owner || group;
  // Looked up now, outside any lock the caller takes for publish(); an
  // unknown name is reported by finish(), after the rename.
  try {
    if (owner) uid_ = static_cast<unsigned>(cached_id(*owner, false));
    if (group) gid_ = static_cast<unsigned>(cached_id(*group, true));
  } catch (...) {
    lookup_error_ = std::current_exception();
  }
  // Last, so that nothing after it can fail and strand the file. The
  // descriptor kept lets publish() touch and finish() chown the file without
  // resolving its path: publish() runs under the caller's lock, where a look-up
  // in a large directory waits on that directory's lock.
  tmp_ = stage_temporary(*fs_, filename_, data, &fd_, &fd_error_);
}

StagedWrite::StagedWrite(StagedWrite&& other) noexcept
    : fs_(other.fs_),
      filename_(std::move(other.filename_)),
      tmp_(std::move(other.tmp_)),
      change_owner_(other.change_owner_),
      uid_(other.uid_),
      gid_(other.gid_),
      lookup_error_(std::move(other.lookup_error_)),
      fd_(std::exchange(other.fd_, -1)),
      fd_error_(other.fd_error_),
      published_(std::exchange(other.published_, true)) {}

StagedWrite::~StagedWrite() {
  if (fd_ >= 0) fs_->close(fd_);
  // Not published, or the rename failed: the bytes must not go on holding space.
  if (!published_) fs_->unlink(FileSystem::CWD, tmp_);
}

void StagedWrite::publish(bool touch_now) {
  if (change_owner_ && !lookup_error_ && fd_ < 0) throw_publish_failure(filename_, tmp_, fd_error_);
  if (touch_now) {
    const int err = fd_ >= 0 ? fs_->set_times(fd_, nullptr) : fs_->set_times(FileSystem::CWD, tmp_, nullptr);
    if (err != 0) throw_publish_failure(filename_, tmp_, err);
  }
  rename_over(*fs_, tmp_, filename_);
  published_ = true;
}

void StagedWrite::finish() {
  if (lookup_error_) std::rethrow_exception(lookup_error_);
  if (fd_ >= 0) {
    const int err = change_owner_ ? fs_->change_owner(fd_, uid_, gid_) : 0;
    fs_->close(std::exchange(fd_, -1));
    if (err != 0) throw os_error(err, filename_);
  }
  sync_directory_of(*fs_, filename_);
}

void win_atomically_write_file(const std::string& filename, std::string_view data,
                               const std::optional<std::string>& add_all_access_user, AccessControl& acl,
                               FileSystem& fs) {
  FileStatus st;
  if (fs.stat(FileSystem::CWD, filename, st) == 0) rm_file(filename, fs);
  write_and_replace(fs, filename, data);
  if (add_all_access_user) acl.add_all_access(filename, *add_all_access_user);
}

std::string read_file(const std::string& filename) {
  FileSystem& fs = FileSystem::posix();
  FileHandle fd(fs);
  if (int err = fs.open(filename, FileSystem::Open::read, *fd.out()); err != 0) throw os_error(err, filename);
  std::string out;
  FileStatus st;
  const bool regular = fs.stat(fd.get(), st) == 0 && st.regular;
  // A regular file is read straight into the result, one byte more than its
  // size so that a single read that comes up short proves the end.
  std::size_t want = regular ? static_cast<std::size_t>(st.size) + 1 : 65536;
  std::size_t used = 0;
  for (;;) {
    out.resize(used + want);
    std::size_t n = 0;
    if (int err = fs.read(fd.get(), out.data() + used, want, n); err != 0) throw os_error(err, filename);
    used += n;
    if (n == 0 || (regular && static_cast<std::size_t>(n) < want)) break;
    want = 65536;
  }
  out.resize(used);
  return out;
}

std::int64_t mtime_micros(const std::string& filename, FileSystem& fs) {
  FileStatus st;
  if (int err = fs.stat(FileSystem::CWD, filename, st); err != 0) throw os_error(err, filename);
  return st.modify.seconds * 1'000'000 + st.modify.nanoseconds / 1000;
}

}  // namespace omblen
