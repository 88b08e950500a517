#include "velder/datasource/store/filesystem_store.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "omblen/access_control.hpp"
#include "omblen/errors.hpp"
#include "omblen/files.hpp"
#include "omblen/json.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/uuid.hpp"
#include "velder/errors.hpp"
#include "velder/utils/ownership.hpp"

namespace velder::datasource::store {

namespace {

omblen::log::Logger& logger() {
  static omblen::log::Logger& l = omblen::log::get_logger("velder.datasource.store.filesystem_store");
  return l;
}

bool path_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Text read back the way a text-mode reader sees it: every line ending as "\n".
std::string normalise_newlines(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

}  // namespace

PosixFilesystemStore::PosixFilesystemStore(std::optional<std::string> base_name, std::string path_prefix,
                                           bool safe_to_reconnect_to_path, std::optional<std::string> file_owner,
                                           std::optional<std::string> file_group)
    : base_name_(std::move(base_name)),
      path_prefix_(std::move(path_prefix)),
      internal_path_(omblen::path_join(path_prefix_, internal_path_prefix)),
      file_owner_(std::move(file_owner)),
      file_group_(std::move(file_group)) {
  set_up(safe_to_reconnect_to_path);
}

PosixFilesystemStore::PosixFilesystemStore(NoOwnership, std::optional<std::string> base_name,
                                           std::string path_prefix, bool safe_to_reconnect_to_path,
                                           omblen::Platform platform)
    : base_name_(std::move(base_name)),
      path_prefix_(std::move(path_prefix)),
      internal_path_(omblen::path_join(path_prefix_, internal_path_prefix)),
      platform_(platform) {
  set_up(safe_to_reconnect_to_path);
}

void PosixFilesystemStore::set_up(bool safe_to_reconnect_to_path) {
  if (!path_exists(path_prefix_))
    throw omblen::ValueError(fmt::format("Cannot set up a store on {}, path doesn't exist", path_prefix_));

  const bool exists = path_exists(internal_path_);
  if (exists && safe_to_reconnect_to_path) {
    logger().debug("Re-connecting to existing store at {}", internal_path_);
    return;
  }

  // Another process creating it first is as good as finding it there.
  if (!exists && ::mkdir(internal_path_.c_str(), 0777) != 0 && errno != EEXIST) {
    int err = errno;
    throw omblen::ValueError(
        fmt::format("Can't create {} ({})", path_prefix_, omblen::os_error_text(err, internal_path_)));
  }

  utils::smart_chown(internal_path_, file_owner_, file_group_);
}

std::string PosixFilesystemStore::raw_path(const std::string& guid) const {
  return omblen::path_join(internal_path_, fmt::format("raw-{}", guid));
}

namespace {

// A guid that is not one plain name inside the store names no record, so
// nothing outside the store directory is ever read or written.
bool names_a_record(omblen::Platform platform, const std::string& guid) {
  return guid.find('\0') == std::string::npos && omblen::is_plain_component(platform, "raw-" + guid);
}

}  // namespace

void PosixFilesystemStore::atomically_write_file(const std::string& filename, std::string_view data) {
  try {
    omblen::atomically_write_file(filename, data, file_owner_, file_group_);
  } catch (const omblen::IOError& e) {
    std::throw_with_nested(StorageFailure(e.message()));
  }
}

std::string PosixFilesystemStore::set_raw_data(const std::string& data) {
  std::string guid = omblen::uuid1_hex();
  atomically_write_file(raw_path(guid), data);
  return guid;
}

void PosixFilesystemStore::set_raw_data_by_guid(const std::string& guid, const std::string& data, bool force) {
  if (!names_a_record(platform_, guid)) throw omblen::ValueError("No such raw guid " + guid);
  const std::string path = raw_path(guid);
  if (!force && !path_exists(path)) throw omblen::ValueError("No such raw guid " + guid);
  atomically_write_file(path, data);
}

std::string PosixFilesystemStore::get_raw_data(const std::string& guid) {
  const std::string path = raw_path(guid);
  if (!names_a_record(platform_, guid) || !path_exists(path))
    throw omblen::ValueError("No such raw data element: " + path);

  std::string bytes;
  try {
    bytes = omblen::read_file(path);
  } catch (const omblen::IOError& e) {
    std::throw_with_nested(
        omblen::IOError(fmt::format("Failed to read path {} ({})", path, e.message()), e.error_number()));
  }
  if (!omblen::is_valid_utf8(bytes)) throw omblen::ValueError(fmt::format("Record {} is not valid UTF-8", path));
  return normalise_newlines(bytes);
}

void PosixFilesystemStore::destroy() {
  try {
    omblen::rm_path(internal_path_);
  } catch (const omblen::IOError&) {
    std::throw_with_nested(StorageFailure("Failed to remove " + internal_path_));
  }
}

WindowsStore::WindowsStore(std::optional<std::string> base_name, std::string path_prefix,
                           bool safe_to_reconnect_to_path, std::optional<std::string> all_access_user,
                           omblen::AccessControl* acl)
    : PosixFilesystemStore(NoOwnership{}, std::move(base_name), std::move(path_prefix), safe_to_reconnect_to_path,
                           omblen::Platform::Windows),
      all_access_user_(std::move(all_access_user)),
      acl_(acl ? acl : &omblen::default_access_control()) {}

void WindowsStore::atomically_write_file(const std::string& filename, std::string_view data) {
  try {
    omblen::win_atomically_write_file(filename, data, all_access_user_, *acl_);
  } catch (const omblen::IOError& e) {
    std::throw_with_nested(StorageFailure(e.message()));
  }
}

}  // namespace velder::datasource::store
