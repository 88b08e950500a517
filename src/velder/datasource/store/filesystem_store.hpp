// Stores kept as files in one directory, {path_prefix}/store, shared with other
// processes:
//   workflow-{workflow guid}-ext
//   jobspec-{jobspec guid}-{workflow guid}-ext
//   lease-jobspec-{jobspec guid}-{lease guid}-ext
//   raw-{guid}
// Any other file is ignored. Raw-data operations take no lock: each file
// becomes visible whole through an atomic rename.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "omblen/platform.hpp"
#include "velder/datasource/store/store.hpp"

namespace omblen {
class AccessControl;
}

namespace velder::datasource::store {

// The process-wide lock of the filesystem stores (not re-entrant).
inline std::mutex FS_LOCK;

class PosixFilesystemStore : public Store {
 public:
  // Throws omblen::ValueError "Cannot set up a store on %s, path doesn't exist",
  // "Can't create %s (%s)"; smart_chown's errors pass through.
  PosixFilesystemStore(std::optional<std::string> base_name, std::string path_prefix,
                       bool safe_to_reconnect_to_path = false, std::optional<std::string> file_owner = std::nullopt,
                       std::optional<std::string> file_group = std::nullopt);

  std::string set_raw_data(const std::string& data) override;
  void set_raw_data_by_guid(const std::string& guid, const std::string& data, bool force = false) override;
  // A guid holding a path separator names no record. Throws omblen::ValueError
  // "No such raw data element: %s" (full path), omblen::IOError
  // "Failed to read path %s (%s)", omblen::ValueError for text that is not UTF-8.
  std::string get_raw_data(const std::string& guid) override;
  // StorageFailure nesting omblen::IOError "Failed to remove %s".
  void destroy() override;

  std::string get_type() const override { return "posix"; }
  const std::optional<std::string>& name() const override { return base_name_; }

  // The store's atomic write; any IOError becomes StorageFailure carrying it.
  virtual void atomically_write_file(const std::string& filename, std::string_view data);

  const std::string& path_prefix() const { return path_prefix_; }
  const std::string& internal_path() const { return internal_path_; }
  const std::optional<std::string>& file_owner() const { return file_owner_; }
  const std::optional<std::string>& file_group() const { return file_group_; }

  static constexpr std::string_view internal_path_prefix = "store";
  static constexpr std::string_view workflow_format = "workflow-%s-ext";
  static constexpr std::string_view jobspec_format = "jobspec-%s-%s-ext";
  static constexpr std::string_view raw_format = "raw-%s";
  static constexpr std::string_view lease_format = "lease-jobspec-%s-%s-ext";

  // Full path of raw-{guid}.
  std::string raw_path(const std::string& guid) const;

 protected:
  struct NoOwnership {};
  PosixFilesystemStore(NoOwnership, std::optional<std::string> base_name, std::string path_prefix,
                       bool safe_to_reconnect_to_path, omblen::Platform platform);
  omblen::Platform platform() const { return platform_; }

 private:
  void set_up(bool safe_to_reconnect_to_path);

  std::optional<std::string> base_name_;
  std::string path_prefix_;
  std::string internal_path_;
  std::optional<std::string> file_owner_;
  std::optional<std::string> file_group_;
  omblen::Platform platform_ = omblen::Platform::Posix;
};

class LinuxExt4Store : public PosixFilesystemStore {
 public:
  using PosixFilesystemStore::PosixFilesystemStore;
  std::string get_type() const override { return "linux_ext4"; }
};

class WindowsStore : public PosixFilesystemStore {
 public:
  WindowsStore(std::optional<std::string> base_name, std::string path_prefix, bool safe_to_reconnect_to_path = false,
               std::optional<std::string> all_access_user = std::nullopt, omblen::AccessControl* acl = nullptr);

  std::string get_type() const override { return "windows"; }
  void atomically_write_file(const std::string& filename, std::string_view data) override;
  const std::optional<std::string>& all_access_user() const { return all_access_user_; }

 private:
  std::optional<std::string> all_access_user_;
  omblen::AccessControl* acl_;
};

}  // namespace velder::datasource::store
