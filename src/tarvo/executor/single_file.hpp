// The single-file executable: the data files it carries, unpacked at start
// into a private temporary directory (the unpack directory) that is removed
// at exit.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvo::executor {

// One data file carried inside the executable; `name` is relative to the
// unpack directory, with "/" between its parts.
struct BundledFile {
  std::string_view name;
  std::string_view data;
};

// What the running program reports about itself.
struct FrozenRuntime {
  bool frozen = false;                    // built as the single-file executable
  std::optional<std::string> unpack_dir;  // where it unpacked its data files
  bool single_file() const { return frozen && unpack_dir.has_value(); }
};

// The process's: `frozen` from the build, `unpack_dir` from the live
// UnpackDirectory (the one made last). Thread-safe.
FrozenRuntime frozen_runtime();

namespace detail {
// The live unpack directories, for UnpackDirectory.
void add_unpack_directory(const std::string& path);
void remove_unpack_directory(const std::string& path);
}  // namespace detail

// Owns an unpack directory: "{prefix}-{pid}-XXXXXX" under $TMPDIR (or /tmp),
// mode 0700, its files mode 0600. While it lives it is the process's unpack
// directory. Not copyable, not movable. POSIX only (single_file_posix.cpp):
// Windows builds have no single-file executable.
class UnpackDirectory {
 public:
  // Removes directories of this name pattern that an earlier image of this
  // process left behind (a re-executed program keeps its pid and runs no
  // destructors), then creates the directory and writes `files`.
  // Throws omblen::ValueError for a name that is not a relative path of plain
  // parts, omblen::IOError when a directory or file cannot be made (the
  // partial directory is removed).
  explicit UnpackDirectory(std::span<const BundledFile> files, const std::string& prefix = "tarvo-ex-api");
  ~UnpackDirectory();  // removes the directory and everything in it; never throws
  UnpackDirectory(const UnpackDirectory&) = delete;
  UnpackDirectory& operator=(const UnpackDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The single-file executable's start-up (run before main, from the bundle
// that cmake/TarvoEmbedFiles.cmake generates): unpacks `files`
// for the life of the process, or reports the failure on stderr and ends the
// process with exit code 1.
void unpack_at_start(std::span<const BundledFile> files) noexcept;

}  // namespace tarvo::executor
