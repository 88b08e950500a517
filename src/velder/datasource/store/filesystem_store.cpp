#include "velder/datasource/store/filesystem_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "omblen/access_control.hpp"
#include "omblen/errors.hpp"
#include "omblen/files.hpp"
#include "omblen/json.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/uuid.hpp"
#include "omblen/validator/value.hpp"
#include "velder/datasource/store/record_cache.hpp"
#include "velder/datasource/store/store_file_names.hpp"
#include "velder/errors.hpp"
#include "velder/utils/ownership.hpp"
#include "velder/utils/schemas.hpp"

namespace velder::datasource::store {

namespace {

omblen::log::Logger& logger() {
  static omblen::log::Logger& l = omblen::log::get_logger("velder.datasource.store.filesystem_store");
  return l;
}

// Every failure of stat counts as absent, a refused permission as much as a missing file.
bool path_exists(omblen::FileSystem& fs, const std::string& path) {
  omblen::FileStatus st;
  return fs.stat(omblen::FileSystem::CWD, path, st) == 0;
}

// Text read back the way a text-mode reader sees it: every line ending as "\n".
std::string normalise_newlines(const std::string& in) {
  std::string out;
  // Each input character yields at most one output character, so the result fits into this
  // reservation.
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out.push_back('\n');
      // Skipping the "\n" makes the pair one line ending: "a\r\nb\rc" becomes "a\nb\nc". Without
      // the skip an empty line would appear between a and b.
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

}  // namespace

// internal_path_ is joined from the member path_prefix_, because the parameter of that name has
// been moved from by then. The member must therefore stay declared ahead of internal_path_ in the
// class.
PosixFilesystemStore::PosixFilesystemStore(std::optional<std::string> base_name, std::string path_prefix,
                                           bool safe_to_reconnect_to_path,
                                           std::optional<std::string> file_owner,
                                           std::optional<std::string> file_group, omblen::FileSystem& fs,
                                           omblen::Clock clock)
    : Store(std::move(base_name), std::move(clock)),
      fs_(fs),
      path_prefix_(std::move(path_prefix)),
      internal_path_(omblen::path_join(path_prefix_, internal_path_prefix)),
      file_owner_(std::move(file_owner)),
      file_group_(std::move(file_group)) {
  set_up(safe_to_reconnect_to_path);
}

// Used by WindowsStore. The owner and group members keep their defaults, and `platform` decides by
// which rules plain_name and names_a_record judge a file name.
PosixFilesystemStore::PosixFilesystemStore(NoOwnership, std::optional<std::string> base_name,
                                           std::string path_prefix, bool safe_to_reconnect_to_path,
                                           omblen::Platform platform, omblen::FileSystem& fs,
                                           omblen::Clock clock)
    : Store(std::move(base_name), std::move(clock)),
      fs_(fs),
      path_prefix_(std::move(path_prefix)),
      internal_path_(omblen::path_join(path_prefix_, internal_path_prefix)),
      platform_(platform) {
  set_up(safe_to_reconnect_to_path);
}

void PosixFilesystemStore::set_up(bool safe_to_reconnect_to_path) {
  if (!path_exists(fs_, path_prefix_))
    throw omblen::ValueError(fmt::format("Cannot set up a store on {}, path doesn't exist", path_prefix_));

  const bool exists = path_exists(fs_, internal_path_);
  if (exists && safe_to_reconnect_to_path) {
    logger().debug("Re-connecting to existing store at {}", internal_path_);
    return;
  }

  // Another process creating it first is as good as finding it there.
  std::error_code made;
  if (!exists)
    std::filesystem::create_directory(
        std::filesystem::path(std::u8string(internal_path_.begin(), internal_path_.end())), made);
  if (made && made.value() != EEXIST) {
    const int err = made.value();
    throw omblen::ValueError(
        fmt::format("Can't create {} ({})", path_prefix_, omblen::os_error_text(err, internal_path_)));
  }

  utils::smart_chown(internal_path_, file_owner_, file_group_);
}

std::string PosixFilesystemStore::raw_path(const std::string& guid) const {
  return omblen::path_join(internal_path_, raw_file_name(guid));
}

namespace {

// A guid that is not one plain name inside the store names no record, so
// nothing outside the store directory is ever read or written.
bool names_a_record(omblen::Platform platform, const std::string& guid) {
  // System calls end a path at the first NUL, so a guid holding one could reach a file other than
  // the one named. The second test looks at the complete file name, not at the bare guid.
  return guid.find('\0') == std::string::npos && omblen::is_plain_component(platform, raw_file_name(guid));
}

}  // namespace

// The write path shared by raw data, records, new lease files and key bindings. Only an IOError is
// translated, with the original nested as the cause; any other exception passes unchanged.
void PosixFilesystemStore::atomically_write_file(const std::string& filename, std::string_view data) {
  try {
    omblen::atomically_write_file(filename, data, file_owner_, file_group_, fs_);
  } catch (const omblen::IOError& e) {
    std::throw_with_nested(StorageFailure(e.message()));
  }
}

// Relies on uuid1_hex giving a new guid each time: no look is taken at whether the file exists.
std::string PosixFilesystemStore::set_raw_data(const std::string& data) {
  std::string guid = omblen::uuid1_hex();
  atomically_write_file(raw_path(guid), data);
  return guid;
}

void PosixFilesystemStore::set_raw_data_by_guid(const std::string& guid, const std::string& data,
                                                bool force) {
  // Tested before `force` is considered, so forcing cannot write under a name that is not a plain
  // one.
  if (!names_a_record(platform_, guid)) throw omblen::ValueError("No such raw guid " + guid);
  const std::string path = raw_path(guid);
  // Without `force` only an element that exists can be replaced. set_raw_data_for_key passes true
  // because its guid may have no file yet.
  if (!force && !path_exists(fs_, path)) throw omblen::ValueError("No such raw guid " + guid);
  atomically_write_file(path, data);
}

namespace {

// Each thread's records read lately (an event loop answers the same record
// to callers that poll it): up to 256 of at most 16 KiB each and 512 KiB in
// all per thread.
RecordCache& thread_records() {
  thread_local RecordCache cache(256, 512 * 1024, 16 * 1024);
  return cache;
}

}  // namespace

std::string PosixFilesystemStore::get_raw_data(const std::string& guid) {
  const std::string path = raw_path(guid);
  if (!names_a_record(platform_, guid)) throw omblen::ValueError("No such raw data element: " + path);

  // A record read lately from the same file costs one stat; a missing file is
  // told by the open below.
  RecordCache& cache = thread_records();
  omblen::FileStatus st;
  std::optional<FileStamp> stamp;
  if (fs_.stat(omblen::FileSystem::CWD, path, st) == 0 && !st.directory) {
    stamp = FileStamp::of(st);
    if (const std::string* kept = cache.find(path, *stamp)) return *kept;
  }

  std::string bytes;
  try {
    bytes = omblen::read_file(path);
  } catch (const omblen::IOError& e) {
    // A name longer than the filesystem allows cannot have been written.
    if (e.error_number() == ENOENT || e.error_number() == ENOTDIR || e.error_number() == ENAMETOOLONG)
      throw omblen::ValueError("No such raw data element: " + path);
    std::throw_with_nested(
        omblen::IOError(fmt::format("Failed to read path {} ({})", path, e.message()), e.error_number()));
  }
  if (!omblen::is_valid_utf8(bytes))
    throw omblen::ValueError(fmt::format("Record {} is not valid UTF-8", path));
  std::string text = normalise_newlines(bytes);
  // Read after the stat: the text is at least as new as the stamp, and a
  // file replaced in between leaves an entry whose stamp no longer matches.
  if (stamp) cache.put(path, *stamp, text, std::chrono::system_clock::now());
  return text;
}

std::optional<std::size_t> PosixFilesystemStore::raw_data_size(const std::string& guid) noexcept {
  try {
    if (!names_a_record(platform_, guid)) return std::nullopt;
    omblen::FileStatus st;
    if (fs_.stat(omblen::FileSystem::CWD, raw_path(guid), st) != 0 || st.directory) return std::nullopt;
    return static_cast<std::size_t>(st.size);
  } catch (...) {
    return std::nullopt;  // no memory for the path
  }
}

// Removes the store's own directory and leaves path_prefix_ in place. Records, leases and key
// bindings all live in that directory and go together.
void PosixFilesystemStore::destroy() {
  try {
    omblen::rm_path(internal_path_);
  } catch (const omblen::IOError&) {
    std::throw_with_nested(StorageFailure("Failed to remove " + internal_path_));
  }
}

// --- record files ---------------------------------------------------------------------

namespace {

// A list of paths in messages: ['a', 'b'].
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

std::string text_of(const omblen::Json& data) { return omblen::validator::Value(data).str(); }

// Callers have located the file beforehand, so a missing file gets no treatment of its own: one
// that vanishes between look-up and read is an IOError carrying ENOENT, not the ValueError of an
// unknown guid. Errors from parsing pass unchanged.
omblen::Json read_record(const std::string& path) {
  std::string text;
  try {
    text = omblen::read_file(path);
  } catch (const omblen::IOError& e) {
    std::throw_with_nested(
        omblen::IOError(fmt::format("Failed to read path {} ({})", path, e.message()), e.error_number()));
  }
  return omblen::loads(text);
}

// Gives lease changes that call the omblen file helpers directly the same error translation as
// atomically_write_file. The result of `fn`, if it has one, is passed through.
template <class Fn>
auto as_storage_failure(Fn&& fn) {
  try {
    return fn();
  } catch (const omblen::IOError& e) {
    std::throw_with_nested(StorageFailure(e.message()));
  }
}

}  // namespace

const Store::ValidSorts& PosixFilesystemStore::valid_sorts() const {
  // The one order on offer is by the file's modification time, read in do_get_workflows; the
  // "modified" member inside the record is not consulted for it.
  static const ValidSorts sorts{{"workflows", {"modified", "-modified"}}};
  return sorts;
}

std::string PosixFilesystemStore::workflow_path(const std::string& workflow_guid) const {
  return omblen::path_join(internal_path_, workflow_file_name(workflow_guid));
}

std::string PosixFilesystemStore::lease_path(const std::string& jobspec_guid,
                                             const std::string& lease_guid) const {
  return omblen::path_join(internal_path_, lease_file_name(jobspec_guid, lease_guid));
}

// The name is judged first, so a guid that would lead out of the directory is answered with false
// and stat is not called on it.
bool PosixFilesystemStore::workflow_exists(const std::string& workflow_guid) const {
  return plain_name(workflow_file_name(workflow_guid)) && path_exists(fs_, workflow_path(workflow_guid));
}

bool PosixFilesystemStore::plain_name(const std::string& name) const {
  return name.find('\0') == std::string::npos && omblen::is_plain_component(platform_, name);
}

// For new records, whose guid may come from the caller. An unusable name is UnsupportedData here,
// whereas look-ups by such a guid report the record as not found.
std::string PosixFilesystemStore::new_record_path(const std::string& name) const {
  if (!plain_name(name))
    throw UnsupportedData(
        fmt::format("Cannot keep a record named {} in {}: not a plain file name", name, internal_path_));
  return omblen::path_join(internal_path_, name);
}

// Collects all names before the handle closes, so callers can open or remove files while they walk
// the result. The order is the directory's own, and every kind of file is included; each caller
// filters for its kind.
std::vector<std::string> PosixFilesystemStore::list_names() const {
  omblen::FileHandle dir(fs_);
  // On failure the handle is set back to -1, so that it does not pass for an open directory when
  // it is destroyed.
  if (int err = fs_.open(internal_path_, omblen::FileSystem::Open::directory, *dir.out()); err != 0) {
    *dir.out() = -1;
    throw omblen::os_error(err, internal_path_);
  }
  std::vector<std::string> names;
  if (int err = fs_.for_each_name(dir.get(), [&](std::string_view name) { names.emplace_back(name); });
      err != 0)
    throw omblen::os_error(err, internal_path_);
  return names;
}

// A jobspec's file name may also hold its workflow guid, which callers here do not know, so the
// path cannot be computed and the directory is searched. Callers require exactly one match.
std::vector<std::string> PosixFilesystemStore::jobspec_files(const std::string& jobspec_guid) const {
  std::vector<std::string> paths;
  for (const std::string& name : list_names())
    if (is_jobspec_file_of(name, jobspec_guid)) paths.push_back(omblen::path_join(internal_path_, name));
  return paths;
}

// The lease guid is taken from the file name; the file's content is not read.
std::vector<PosixFilesystemStore::LeaseFile> PosixFilesystemStore::lease_files(
    const std::string& jobspec_guid) const {
  std::vector<LeaseFile> leases;
  for (const std::string& name : list_names())
    if (const auto lease_guid = lease_of_jobspec_file(name, jobspec_guid))
      leases.push_back(LeaseFile{omblen::path_join(internal_path_, name), std::string(*lease_guid)});
  return leases;
}

omblen::Json PosixFilesystemStore::get_workflow(const std::string& workflow_guid) {
  const std::string path = workflow_path(workflow_guid);
  if (!workflow_exists(workflow_guid))
    throw omblen::ValueError(fmt::format("Workflow item not found {} ({})", workflow_guid, path));
  return read_record(path);
}

Store::WorkflowPage PosixFilesystemStore::do_get_workflows(const WorkflowQuery& query) {
  struct File {
    std::string path;
    std::int64_t mtime = 0;
  };
  std::vector<File> files;
  for (const std::string& name : list_names())
    if (is_workflow_file(name)) files.push_back(File{omblen::path_join(internal_path_, name)});

  // Runs before any modification time or record is read, so an unknown sort field costs no more
  // than the listing.
  validate_sort("workflows", query.sort);

  if (!query.sort.empty()) {
    // Times are taken once per file, so the comparisons work on fixed values even if a file is
    // rewritten during the sort.
    for (File& f : files) f.mtime = omblen::mtime_micros(f.path, fs_);
    for (const std::string& field : query.sort) {
      // Each field sorts the whole list again, and the stable sort keeps the earlier order among
      // equal times. The last field therefore decides: "modified" followed by "-modified" lists
      // the newest first.
      if (field.starts_with('-'))
        std::stable_sort(files.begin(), files.end(),
                         [](const File& a, const File& b) { return a.mtime > b.mtime; });
      else
        std::stable_sort(files.begin(), files.end(),
                         [](const File& a, const File& b) { return a.mtime < b.mtime; });
    }
  }

  WorkflowPage page;
  for (const File& f : files) {
    omblen::Json workflow = read_record(f.path);
    if (metadata_doesnt_match(workflow, query.filters)) continue;
    // The total counts every match and doubles as the match's position, starting at 1: the seventh
    // match is offered to in_page as 7. The loop cannot stop at the end of the page, because later
    // matches still belong in the total.
    ++page.total;
    if (in_page(page.total, query.offset, query.limit)) page.workflows.push_back(std::move(workflow));
  }
  return page;
}

void PosixFilesystemStore::do_update_workflow(const std::string& workflow_guid, omblen::Json& data) {
  const std::string path = workflow_path(workflow_guid);
  if (!workflow_exists(workflow_guid))
    throw omblen::ValueError(
        fmt::format("Failed to update workflow {}, doesn't exist ({})", workflow_guid, path));
  // Set in the caller's object and ahead of the schema check, so the check sees the final record
  // and the caller keeps the new time. The file is then replaced by `data` as a whole; nothing is
  // merged from the old record.
  data["modified"] = omblen::canonical_text(now());
  if (auto detail = utils::WORKFLOW_SCHEMA.problems(data))
    throw omblen::ValueError(fmt::format("Invalid workflow data: {} ({})", text_of(data), *detail));
  atomically_write_file(path, omblen::pretty_json_str(data));
}

std::string PosixFilesystemStore::do_create_new_workflow_from_data(const omblen::Json& data,
                                                                   const std::optional<std::string>& guid_) {
  omblen::Json record = _create_workflow_dict(data, guid_);
  // Read back from the finished record, since `guid_` may be absent. The same value then names the
  // file and is returned.
  std::string guid = record["guid"].get<std::string>();
  const std::string path = new_record_path(workflow_file_name(guid));
  atomically_write_file(path, omblen::pretty_json_str(record));
  return guid;
}

std::vector<std::string> PosixFilesystemStore::get_jobspec_ids_for_workflow(
    const std::string& workflow_guid) {
  // Tells an unknown workflow, which throws, from one without jobspecs, which gives an empty list.
  // The ids come from the file names in directory order, and no record is opened.
  if (!workflow_exists(workflow_guid)) throw omblen::ValueError("No such workflow " + workflow_guid);
  std::vector<std::string> ids;
  for (const std::string& name : list_names())
    if (const auto id = jobspec_of_workflow_file(name, workflow_guid)) ids.emplace_back(*id);
  return ids;
}

omblen::Json PosixFilesystemStore::get_jobspec(const std::string& jobspec_guid) {
  const std::vector<std::string> found = jobspec_files(jobspec_guid);
  // Two files for one guid, for instance under two workflows, are reported like none at all,
  // because nothing says which of them is meant.
  if (found.size() != 1)
    throw omblen::ValueError(
        fmt::format("Jobspec item not found {} ({})", jobspec_guid,
                    omblen::path_join(internal_path_, jobspec_file_pattern(jobspec_guid))));
  return read_record(found.front());
}

void PosixFilesystemStore::do_update_jobspec(const std::string& jobspec_guid, const omblen::Json& data) {
  const std::vector<std::string> found = jobspec_files(jobspec_guid);
  if (found.size() != 1)
    throw omblen::ValueError(
        fmt::format("Failed to update jobspec {}, doesn't exist ({})", jobspec_guid, list_text(found)));
  if (auto detail = utils::JOBSPEC_SCHEMA.problems(data))
    throw omblen::ValueError(fmt::format("Invalid jobspec data: {} ({})", text_of(data), *detail));
  // Written to the path that was found, so the workflow guid in the file name stays as it was at
  // creation, whatever `data` holds.
  atomically_write_file(found.front(), omblen::pretty_json_str(data));
}

std::string PosixFilesystemStore::do_create_new_jobspec_from_data(
    const std::optional<std::string>& workflow_guid, const omblen::Json& data,
    const std::optional<std::string>& guid_) {
  omblen::Json record = _create_jobspec_dict(workflow_guid, data, guid_);
  std::string guid = record["guid"].get<std::string>();
  // The workflow guid goes into the file name as well, which is what lets
  // get_jobspec_ids_for_workflow work from names alone.
  const std::string path = new_record_path(jobspec_file_name(guid, workflow_guid));
  atomically_write_file(path, omblen::pretty_json_str(record));
  return guid;
}

// --- leases ------------------------------------------------------------------------------

namespace {

[[noreturn]] void throw_multiple_leases(const std::string& jobspec_guid,
                                        const std::vector<std::string>& paths) {
  throw omblen::ValueError(
      fmt::format("Multiple leases for jobspec {}; invalid state, something failed, bailing ({})",
                  jobspec_guid, list_text(paths)));
}

// An empty list passes: whether having no lease is an error is for the caller to decide. Renewing
// and unleasing test for it themselves, leasing does not mind.
template <class LeaseFiles>
void check_single(const std::string& jobspec_guid, const LeaseFiles& leases) {
  if (leases.size() <= 1) return;
  std::vector<std::string> paths;
  for (const auto& l : leases) paths.push_back(l.path);
  throw_multiple_leases(jobspec_guid, paths);
}

// An exclusive flock on the store directory itself, held by a lease
// operation from collecting the lease files to its last change: FS_LOCK
// serialises the threads of one process, this the processes that share the
// directory, so that two workers are never both handed a lease. Nothing is
// created on disk. Where the file system has no such locks the operation goes
// on under FS_LOCK alone.
class LeaseLock {
 public:
  LeaseLock(omblen::FileSystem& fs, const std::string& dir) : fd_(fs) {
    // A directory that cannot be opened leaves the handle empty and the object without a lock; the
    // constructor does not throw.
    if (fs.open(dir, omblen::FileSystem::Open::directory, *fd_.out()) != 0) {
      *fd_.out() = -1;
      return;
    }
    // The result is not examined, which is how an operation carries on where the file system has
    // no such locks.
    fs.lock(fd_.get());
  }

 private:
  omblen::FileHandle fd_;  // closing it releases the lock
};

}  // namespace

// A lease operation from collecting the jobspec's lease files to its last
// change. The jobspec must exist (ValueError "No jobspec found for %s",
// checked before the locks); there is at most one lease file (the
// multiple-leases ValueError); with `refused_without_lease` ("re-leasing")
// there must be one (IOError "jobspec %s found to have no previous lease;
// re-leasing is invalid").
class SCOPED_CAPABILITY PosixFilesystemStore::LeaseSection {
 public:
  LeaseSection(const PosixFilesystemStore& store, const std::string& jobspec_guid,
               const char* refused_without_lease = nullptr) ACQUIRE(FS_LOCK) NO_THREAD_SAFETY_ANALYSIS
      : lock_(existing_jobspec(store, jobspec_guid)),
        across_processes_(store.fs_, store.internal_path_),
        leases_(store.lease_files(jobspec_guid)) {
    if (leases_.empty() && refused_without_lease)
      throw omblen::IOError(fmt::format("jobspec {} found to have no previous lease; {} is invalid",
                                        jobspec_guid, refused_without_lease));
    check_single(jobspec_guid, leases_);
  }
  ~LeaseSection() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}

  const std::vector<LeaseFile>& leases() const { return leases_; }

 private:
  // FS_LOCK, once the jobspec is known to exist.
  static omblen::Mutex& existing_jobspec(const PosixFilesystemStore& store, const std::string& jobspec_guid) {
    if (store.jobspec_files(jobspec_guid).size() != 1)
      throw omblen::ValueError("No jobspec found for " + jobspec_guid);
    return FS_LOCK;
  }

  omblen::MutexLock lock_;
  LeaseLock across_processes_;
  std::vector<LeaseFile> leases_;
};

// The comparison is strict, so a lease is still valid at the very instant of its expiry: one set
// to 12:00:00 is valid at 12:00:00 and expired a microsecond later. A lease file that is gone
// becomes a ValueError; other failures pass as they are.
bool PosixFilesystemStore::lease_expired(const std::string& path) const {
  std::int64_t micros = 0;
  try {
    micros = omblen::mtime_micros(path, fs_);
  } catch (const omblen::IOError& e) {
    if (e.error_number() == ENOENT) std::throw_with_nested(omblen::ValueError("No lease file found " + path));
    throw;
  }
  return now() > omblen::DateTime(std::chrono::microseconds(micros));
}

// Stores the expiry as the file's time in whole seconds, so a fraction of a second in `expiry` is
// not kept.
void PosixFilesystemStore::set_lease_expiry(const std::string& path, omblen::DateTime expiry) {
  const std::int64_t seconds = omblen::datetime_to_epoch_seconds(expiry);
  as_storage_failure([&] { omblen::touch(path, std::pair(seconds, seconds), fs_); });
}

std::string PosixFilesystemStore::do_lease_jobspec(const std::string& jobspec_guid,
                                                   omblen::DateTime expiration_to_set) {
  const LeaseSection section(*this, jobspec_guid);
  const std::vector<LeaseFile>& leases = section.leases();
  if (leases.size() == 1) {
    const std::string& old = leases.front().path;
    if (!lease_expired(old))
      throw omblen::IOError(fmt::format("jobspec {} is validly leased ({})", jobspec_guid, old));
    as_storage_failure([&] { omblen::rm_file(old, fs_); });
  }

  std::string lease_guid = omblen::uuid1_hex();
  const std::string path = lease_path(jobspec_guid, lease_guid);
  if (!path_exists(fs_, path)) atomically_write_file(path, "1");
  set_lease_expiry(path, expiration_to_set);
  return lease_guid;
}

void PosixFilesystemStore::do_renew_lease_jobspec(const std::string& jobspec_guid,
                                                  const std::string& lease_guid,
                                                  omblen::DateTime expiration_to_set) {
  const LeaseSection section(*this, jobspec_guid, "re-leasing");
  const LeaseFile& lease = section.leases().front();
  if (lease.lease_guid != lease_guid)
    throw omblen::ValueError(fmt::format("jobspec {} lease guids don't match: {}, {}", jobspec_guid,
                                         lease_guid, lease.lease_guid));
  set_lease_expiry(lease.path, expiration_to_set);
}

std::optional<std::string> PosixFilesystemStore::unlease_jobspec(const std::string& jobspec_guid,
                                                                 const std::string& lease_guid) {
  const LeaseSection section(*this, jobspec_guid, "unleaseing");
  const LeaseFile& lease = section.leases().front();
  if (lease.lease_guid != lease_guid && !lease_expired(lease.path))
    throw omblen::ValueError(fmt::format("Fail to unlease jobspec {} owned by someone else ({}, {})",
                                         jobspec_guid, lease_guid, lease.lease_guid));
  as_storage_failure([&] { omblen::rm_file(lease.path, fs_); });
  return std::nullopt;
}

// --- idempotency keys ------------------------------------------------------------------

namespace {

// The key itself is written along with the rest, so that readers can check that a file really
// belongs to the key they asked for. parse_binding needs these same four members.
std::string binding_text(const KeyBinding& b) {
  const omblen::Json j{{"created", omblen::canonical_text(b.created)},
                       {"digest", b.request_digest},
                       {"job_id", b.guid},
                       {"key", b.key}};
  return omblen::pretty_json_str(j);
}

// Absent for a file that is no binding (not JSON, members missing).
std::optional<KeyBinding> parse_binding(const std::string& text) {
  try {
    const omblen::Json j = omblen::loads(text);
    return KeyBinding{j.at("key").get<std::string>(), j.at("job_id").get<std::string>(),
                      j.at("digest").get<std::string>(),
                      omblen::parse_canonical(j.at("created").get<std::string>())};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string PosixFilesystemStore::key_path(const std::string& key) const {
  return omblen::path_join(internal_path_, key_file_name(key));
}

std::optional<KeyBinding> PosixFilesystemStore::get_key_binding(const std::string& key) {
  const std::string path = key_path(key);
  std::string text;
  try {
    text = omblen::read_file(path);
  } catch (const omblen::IOError& e) {
    // Only a missing file means that the key is unbound. Other read errors are raised, since
    // reporting them as absent would make a bound key look free.
    if (e.error_number() == ENOENT) return std::nullopt;
    std::throw_with_nested(
        omblen::IOError(fmt::format("Failed to read path {} ({})", path, e.message()), e.error_number()));
  }
  auto binding = parse_binding(text);
  // Another key of the same digest is no binding of this one.
  if (binding && binding->key != key) return std::nullopt;
  return binding;
}

// Writes the raw element and nothing about the key, whose file appears only with bind_key. Neither
// time is used here, and the result is always absent, which means that no earlier binding was
// found to win.
std::optional<KeyBinding> PosixFilesystemStore::set_raw_data_for_key(const KeyBinding& binding,
                                                                     const std::string& data,
                                                                     omblen::DateTime, omblen::DateTime) {
  set_raw_data_by_guid(binding.guid, data, true);
  return std::nullopt;
}

// Writes the complete binding under the key's own path, so a later call for the same key takes the
// place of the earlier binding.
void PosixFilesystemStore::bind_key(const KeyBinding& binding) {
  atomically_write_file(key_path(binding.key), binding_text(binding));
}

bool PosixFilesystemStore::remove_key_binding(const std::string& key,
                                              std::optional<omblen::DateTime> created_before) {
  // With a limit, only a readable binding strictly older than it is removed; one created exactly
  // at the limit stays. Without a limit the file goes whatever it contains.
  if (created_before) {
    const auto binding = get_key_binding(key);
    if (!binding || binding->created >= *created_before) return false;
  }
  const std::string path = key_path(key);
  try {
    omblen::rm_file(path, fs_);
  } catch (const omblen::IOError& e) {
    // Asked only after the removal has failed: if the file is gone, it was not there or someone
    // else removed it, and the answer is false. A file still in place makes it a StorageFailure.
    if (!path_exists(fs_, path)) return false;
    std::throw_with_nested(StorageFailure(e.message()));
  }
  return true;
}

std::vector<KeyBinding> PosixFilesystemStore::key_bindings_created_before(omblen::DateTime cutoff) {
  std::vector<KeyBinding> found;
  for (const std::string& name : list_names()) {
    if (!is_key_file(name)) continue;
    std::string text;
    try {
      text = omblen::read_file(omblen::path_join(internal_path_, name));
    } catch (const omblen::IOError& e) {
      if (e.error_number() == ENOENT) continue;  // removed meanwhile
      throw;
    }
    auto binding = parse_binding(text);
    // The last test drops a file whose content names a key that belongs under another file name;
    // remove_key_binding given that key would not reach this file. As there, a binding created
    // exactly at the cutoff is left out.
    if (binding && binding->created < cutoff && key_file_name(binding->key) == name)
      found.push_back(std::move(*binding));
  }
  return found;
}

// The base constructor runs set_up before all_access_user_ and acl_ exist, so set_up must not come
// to depend on either. A null `acl` selects the default access control; one passed in is kept by
// address and must outlive the store.
WindowsStore::WindowsStore(std::optional<std::string> base_name, std::string path_prefix,
                           bool safe_to_reconnect_to_path, std::optional<std::string> all_access_user,
                           omblen::AccessControl* acl, omblen::FileSystem& fs, omblen::Clock clock)
    : PosixFilesystemStore(NoOwnership{}, std::move(base_name), std::move(path_prefix),
                           safe_to_reconnect_to_path, omblen::Platform::Windows, fs, std::move(clock)),
      all_access_user_(std::move(all_access_user)),
      acl_(acl ? acl : &omblen::default_access_control()) {}

// Hands over all_access_user_ and the access control where the base version hands over owner and
// group. The error translation must stay the same, as callers expect StorageFailure from either.
void WindowsStore::atomically_write_file(const std::string& filename, std::string_view data) {
  try {
    omblen::win_atomically_write_file(filename, data, all_access_user_, *acl_, file_system());
  } catch (const omblen::IOError& e) {
    std::throw_with_nested(StorageFailure(e.message()));
  }
}

}  // namespace velder::datasource::store
