// The unpack directory of the single-file executable, a Linux build only.
#include "tarvo/executor/single_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/platform.hpp"
#include "omblen/unique_fd.hpp"

namespace tarvo::executor {

namespace {

std::string temp_base() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

void remove_tree(const std::string& path) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Leftovers of an earlier image of this process: same name pattern, same pid,
// our own directories (never another user's, never a symbolic link).
void remove_leftovers(const std::string& base, const std::string& stem) {
  DIR* d = ::opendir(base.c_str());
  if (!d) return;
  std::vector<std::string> found;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(stem, 0) != 0) continue;
    std::string path = base + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
      found.push_back(path);
  }
  ::closedir(d);
  for (const auto& p : found) remove_tree(p);
}

void write_bundled(const std::string& root, const BundledFile& f) {
  std::vector<std::string> parts;
  std::string_view rest = f.name;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!omblen::is_plain_component(omblen::Platform::Posix, part))
      throw omblen::ValueError(fmt::format("Not a relative path of plain parts: '{}'", f.name));
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string path = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    path += "/" + parts[i];
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw omblen::os_error(errno, path);
  }
  path += "/" + parts.back();
  omblen::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw omblen::os_error(errno, path);
  std::size_t done = 0;
  while (done < f.data.size()) {
    ssize_t n = ::write(fd.get(), f.data.data() + done, f.data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw omblen::os_error(errno, path);
    }
    done += static_cast<std::size_t>(n);
  }
  if (int err = fd.close(); err != 0) throw omblen::os_error(err, path);
}

}  // namespace

UnpackDirectory::UnpackDirectory(std::span<const BundledFile> files, const std::string& prefix) {
  const std::string base = temp_base();
  const std::string stem = fmt::format("{}-{}-", prefix, ::getpid());
  remove_leftovers(base, stem);
  std::string tmpl = base + "/" + stem + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw omblen::os_error(errno, tmpl);
  path_ = buf.data();
  try {
    for (const auto& f : files) write_bundled(path_, f);
  } catch (...) {
    remove_tree(path_);
    throw;
  }
  detail::add_unpack_directory(path_);
}

UnpackDirectory::~UnpackDirectory() {
  detail::remove_unpack_directory(path_);
  remove_tree(path_);
}

void unpack_at_start(std::span<const BundledFile> files) noexcept {
  static std::unique_ptr<UnpackDirectory> unpacked;
  try {
    unpacked = std::make_unique<UnpackDirectory>(files);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvo-ex-api: cannot unpack the data files: %s\n", e.what());
    std::_Exit(1);
  } catch (...) {
    std::fprintf(stderr, "tarvo-ex-api: cannot unpack the data files\n");
    std::_Exit(1);
  }
}

}  // namespace tarvo::executor
