// Stores kept as files in one directory, {path_prefix}/store, shared with other
// processes:
//   workflow-{workflow guid}-ext                  a workflow record
//   jobspec-{jobspec guid}-{workflow guid}-ext    a jobspec record ("None" stands
//                                                 for an absent workflow guid)
//   lease-jobspec-{jobspec guid}-{lease guid}-ext the lease on a jobspec: the text
//                                                 "1", its modification time the
//                                                 expiry in whole seconds
//   raw-{guid}                                    a raw data element
//   key-{32 hex digits}                           an idempotency key's binding:
//                                                 {"created","digest","job_id",
//                                                 "key"} as sorted JSON text
// Records are JSON text with keys sorted at every level, no blanks, pure ASCII.
// Any other file is ignored.
//
// A workflow is found by its exact file name; a jobspec by the pattern
// jobspec-{jobspec guid}-*-ext, and it exists only when exactly one file
// matches (none, or the same guid under two workflows, count as not found). A
// guid holding a path separator ("/", on Windows also "\") names no record:
// nothing outside the store directory is ever read or written, and creating a
// record under such a guid fails with UnsupportedData.
//
// Thread-safety: instances may be shared between threads. Reads, creates and
// updates take no lock: every write is an atomic rename, readers see a whole
// old or a whole new file, and of two concurrent writers the last rename wins.
// The three lease operations hold FS_LOCK (shared by all filesystem stores of
// the process, not re-entrant) from collecting the lease files to their last
// change, so two threads of one process never both hold a valid lease on one
// jobspec. Nothing locks between processes: two processes leasing one jobspec
// at the same moment can both write a lease file, after which every lease
// operation on it fails with the multiple-leases ValueError.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "omblen/file_system.hpp"
#include "omblen/mutex.hpp"
#include "omblen/platform.hpp"
#include "velder/datasource/store/store.hpp"

namespace omblen {
class AccessControl;
}

namespace velder::datasource::store {

// The process-wide lock of the filesystem stores (not re-entrant).
inline omblen::Mutex FS_LOCK;

class PosixFilesystemStore : public Store {
 public:
  // Throws omblen::ValueError "Cannot set up a store on %s, path doesn't exist",
  // "Can't create %s (%s)"; smart_chown's errors pass through. Records and
  // leases are written, listed, timed and removed through `fs`, which must
  // outlive the store.
  PosixFilesystemStore(std::optional<std::string> base_name, std::string path_prefix,
                       bool safe_to_reconnect_to_path = false,
                       std::optional<std::string> file_owner = std::nullopt,
                       std::optional<std::string> file_group = std::nullopt,
                       omblen::FileSystem& fs = omblen::FileSystem::posix(), omblen::Clock clock = {});

  std::optional<std::string> store_type() const override { return "posix"; }
  // "modified" and "-modified" for "workflows".
  const ValidSorts& valid_sorts() const override;

  // omblen::ValueError "Workflow item not found %s (%s)" (guid, path); read
  // errors (IOError "Failed to read path %s (%s)") and parse errors (ValueError)
  // unchanged.
  omblen::Json get_workflow(const std::string& workflow_guid) override;
  // omblen::ValueError "No such workflow %s". Directory listing order.
  std::vector<std::string> get_jobspec_ids_for_workflow(const std::string& workflow_guid) override;
  // omblen::ValueError "Jobspec item not found %s (%s)" (guid, the search
  // pattern as a path); read and parse errors unchanged.
  omblen::Json get_jobspec(const std::string& jobspec_guid) override;

  // omblen::ValueError "No jobspec found for %s"; IOError "jobspec %s found to
  // have no previous lease; unleaseing is invalid"; ValueError "Multiple leases
  // for jobspec %s; invalid state, something failed, bailing (%s)"; ValueError
  // "Fail to unlease jobspec %s owned by someone else (%s, %s)" for another guid
  // while the lease is valid (anyone may release an expired lease);
  // StorageFailure when the lease file cannot be removed.
  std::optional<std::string> unlease_jobspec(const std::string& jobspec_guid,
                                             const std::string& lease_guid) override;

  std::string set_raw_data(const std::string& data) override;
  void set_raw_data_by_guid(const std::string& guid, const std::string& data, bool force = false) override;
  // A guid holding a path separator, or too long for a file name, names no
  // record. Throws omblen::ValueError
  // "No such raw data element: %s" (full path), omblen::IOError
  // "Failed to read path %s (%s)", omblen::ValueError for text that is not UTF-8.
  std::string get_raw_data(const std::string& guid) override;
  // The size of the record's file (one stat).
  std::optional<std::size_t> raw_data_size(const std::string& guid) noexcept override;
  // StorageFailure nesting omblen::IOError "Failed to remove %s".
  void destroy() override;

  // Bindings are files beside the records, named by a digest of the key
  // (store_file_names.hpp) and written with the store's atomic write once
  // the element and the caller's queue entry exist (bind_key): a crash before
  // that leaves an element without a binding, never a binding without its
  // element. Of two processes binding one key at once the last rename wins;
  // callers serialise the requests of one key within their process.
  std::optional<KeyBinding> get_key_binding(const std::string& key) override;
  // Writes the element only; never finds a binding.
  std::optional<KeyBinding> set_raw_data_for_key(const KeyBinding& binding, const std::string& data,
                                                 omblen::DateTime expired_before,
                                                 omblen::DateTime abandoned_before) override;
  void bind_key(const KeyBinding& binding) override;
  // With `created_before`, reads the binding first; the read and the removal
  // are not one step, so callers hold their lock of the key around it.
  bool remove_key_binding(const std::string& key,
                          std::optional<omblen::DateTime> created_before = std::nullopt) override;
  // Lists the store directory once and reads the binding files; a file that
  // does not read is left alone.
  std::vector<KeyBinding> key_bindings_created_before(omblen::DateTime cutoff) override;

  // The store's atomic write; any IOError becomes StorageFailure carrying it.
  virtual void atomically_write_file(const std::string& filename, std::string_view data);

  const std::string& path_prefix() const { return path_prefix_; }
  const std::string& internal_path() const { return internal_path_; }
  const std::optional<std::string>& file_owner() const { return file_owner_; }
  const std::optional<std::string>& file_group() const { return file_group_; }

  static constexpr std::string_view internal_path_prefix = "store";
  // Full paths of the files named in store_file_names.hpp.
  std::string raw_path(const std::string& guid) const;
  std::string workflow_path(const std::string& workflow_guid) const;
  std::string lease_path(const std::string& jobspec_guid, const std::string& lease_guid) const;
  std::string key_path(const std::string& key) const;

 protected:
  struct NoOwnership {};
  PosixFilesystemStore(NoOwnership, std::optional<std::string> base_name, std::string path_prefix,
                       bool safe_to_reconnect_to_path, omblen::Platform platform, omblen::FileSystem& fs,
                       omblen::Clock clock);
  omblen::Platform platform() const { return platform_; }
  omblen::FileSystem& file_system() const { return fs_; }

  // Sorts by file modification time, one stable sort per sort field in turn;
  // reads every workflow file.
  WorkflowPage do_get_workflows(const WorkflowQuery& query) override;
  // ValueError "Failed to update workflow %s, doesn't exist (%s)" (guid, path),
  // then "modified" = now written into `data`, then ValueError "Invalid workflow
  // data: %s (%s)"; StorageFailure. The file keeps its name whatever the data's
  // own guid says.
  void do_update_workflow(const std::string& workflow_guid, omblen::Json& data) override;
  // Replaces a workflow file of the same guid.
  std::string do_create_new_workflow_from_data(const omblen::Json& data,
                                               const std::optional<std::string>& guid_) override;
  // ValueError "Failed to update jobspec %s, doesn't exist (%s)" (guid, the list
  // of matching paths); ValueError "Invalid jobspec data: %s (%s)";
  // StorageFailure. The file keeps its name, so a changed workflow guid in the
  // data does not move the jobspec.
  void do_update_jobspec(const std::string& jobspec_guid, const omblen::Json& data) override;
  // Checks neither that the workflow exists nor that the jobspec guid is stored
  // under another workflow guid.
  std::string do_create_new_jobspec_from_data(const std::optional<std::string>& workflow_guid,
                                              const omblen::Json& data,
                                              const std::optional<std::string>& guid_) override;
  // ValueError "No jobspec found for %s"; the multiple-leases ValueError;
  // IOError "jobspec %s is validly leased (%s)" (jobspec guid, lease file path);
  // ValueError "No lease file found %s" when the lease file vanishes while it is
  // tested; StorageFailure carrying any input/output failure of removing the
  // expired lease file, writing the new one or setting its times.
  std::string do_lease_jobspec(const std::string& jobspec_guid, omblen::DateTime expiration_to_set) override;
  // ValueError "No jobspec found for %s"; IOError "jobspec %s found to have no
  // previous lease; re-leasing is invalid"; the multiple-leases ValueError;
  // ValueError "jobspec %s lease guids don't match: %s, %s"; StorageFailure.
  void do_renew_lease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid,
                              omblen::DateTime expiration_to_set) override;

 private:
  struct LeaseFile {
    std::string path;
    std::string lease_guid;
  };
  // The start of every lease operation, held to its end; see the .cpp.
  class LeaseSection;

  void set_up(bool safe_to_reconnect_to_path);
  // One plain file name inside the store directory.
  bool plain_name(const std::string& name) const;
  bool workflow_exists(const std::string& workflow_guid) const;
  // Names in the store directory, in listing order. IOError when it cannot be
  // listed.
  std::vector<std::string> list_names() const;
  // Full paths of the files that match "jobspec-{guid}-*-ext".
  std::vector<std::string> jobspec_files(const std::string& jobspec_guid) const;
  std::vector<LeaseFile> lease_files(const std::string& jobspec_guid) const REQUIRES(FS_LOCK);
  // The store directory joined with a file name that must be plain
  // (UnsupportedData otherwise).
  std::string new_record_path(const std::string& name) const;
  // Whether the lease in `path` has expired: now is later than its time.
  bool lease_expired(const std::string& path) const REQUIRES(FS_LOCK);
  void set_lease_expiry(const std::string& path, omblen::DateTime expiry) REQUIRES(FS_LOCK);

  omblen::FileSystem& fs_;
  std::string path_prefix_;
  std::string internal_path_;
  std::optional<std::string> file_owner_;
  std::optional<std::string> file_group_;
  omblen::Platform platform_ = omblen::Platform::Posix;
};

class LinuxExt4Store : public PosixFilesystemStore {
 public:
  using PosixFilesystemStore::PosixFilesystemStore;
  std::optional<std::string> store_type() const override { return "linux_ext4"; }
};

class WindowsStore : public PosixFilesystemStore {
 public:
  WindowsStore(std::optional<std::string> base_name, std::string path_prefix,
               bool safe_to_reconnect_to_path = false,
               std::optional<std::string> all_access_user = std::nullopt,
               omblen::AccessControl* acl = nullptr, omblen::FileSystem& fs = omblen::FileSystem::posix(),
               omblen::Clock clock = {});

  std::optional<std::string> store_type() const override { return "windows"; }
  void atomically_write_file(const std::string& filename, std::string_view data) override;
  const std::optional<std::string>& all_access_user() const { return all_access_user_; }

 private:
  std::optional<std::string> all_access_user_;
  omblen::AccessControl* acl_;
};

}  // namespace velder::datasource::store
