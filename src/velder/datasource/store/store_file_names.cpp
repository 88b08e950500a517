/*
 * Builds the names of the store's record files and takes them apart again by prefix and suffix
 * checks, without touching the file system. Builders return new strings, while the functions that
 * extract a guid return views into the caller's `name`, which must outlive the result. Apart from
 * raw names, builders and readers share the constants below, so changing one alters both what is
 * written and what is recognised.
 */
#include "velder/datasource/store/store_file_names.hpp"

#include <fmt/format.h>

#include "omblen/uuid.hpp"

namespace velder::datasource::store {

namespace {

constexpr std::string_view WORKFLOW_PREFIX = "workflow-";
constexpr std::string_view JOBSPEC_PREFIX = "jobspec-";
constexpr std::string_view LEASE_PREFIX = "lease-jobspec-";
constexpr std::string_view EXT_SUFFIX = "-ext";
constexpr std::string_view KEY_PREFIX = "key-";
// The namespace of the name-based UUIDs of idempotency keys; fixed for good,
// since it names the files already on disk.
constexpr const char* KEY_NAMESPACE = "5b0c8a36-4e0f-4d43-9d57-0a8f1c2e7b61";

// prefix + any text (possibly empty) + suffix.
bool matches(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The size test keeps prefix and suffix from sharing characters: with "-" and "-ext", the bare
  // name "-ext" starts and ends rightly, but its 4 characters fall short of the 5 needed.
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

}  // namespace

std::string raw_file_name(std::string_view guid) { return fmt::format("raw-{}", guid); }

std::string key_file_name(std::string_view key) {
  return fmt::format("{}{}", KEY_PREFIX, omblen::uuid5_hex(KEY_NAMESPACE, key));
}

bool is_key_file(std::string_view name) {
  if (name.size() != KEY_PREFIX.size() + 32 || !name.starts_with(KEY_PREFIX)) return false;
  for (char c : name.substr(KEY_PREFIX.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string workflow_file_name(std::string_view workflow_guid) {
  return fmt::format("{}{}{}", WORKFLOW_PREFIX, workflow_guid, EXT_SUFFIX);
}

std::string jobspec_file_name(std::string_view jobspec_guid,
                              const std::optional<std::string>& workflow_guid) {
  // With no workflow, jobspec "a1" gives "jobspec-a1-None-ext", so jobspec_of_workflow_file finds
  // such files when asked for NO_WORKFLOW.
  return fmt::format("{}{}-{}{}", JOBSPEC_PREFIX, jobspec_guid,
                     workflow_guid ? std::string_view(*workflow_guid) : NO_WORKFLOW, EXT_SUFFIX);
}

std::string lease_file_name(std::string_view jobspec_guid, std::string_view lease_guid) {
  return fmt::format("{}{}-{}{}", LEASE_PREFIX, jobspec_guid, lease_guid, EXT_SUFFIX);
}

std::string jobspec_file_pattern(std::string_view jobspec_guid) {
  return fmt::format("{}{}-*{}", JOBSPEC_PREFIX, jobspec_guid, EXT_SUFFIX);
}

bool is_workflow_file(std::string_view name) { return matches(name, WORKFLOW_PREFIX, EXT_SUFFIX); }

// These run once per name of a listing, so they build no strings.

bool is_jobspec_file_of(std::string_view name, std::string_view jobspec_guid) {
  if (!name.starts_with(JOBSPEC_PREFIX)) return false;
  const std::string_view rest = name.substr(JOBSPEC_PREFIX.size());
  // The dash demanded after the guid keeps "a1" from claiming the files of "a12":
  // "jobspec-a12-w7-ext" leaves "2-w7-ext", which fails.
  return rest.starts_with(jobspec_guid) && matches(rest.substr(jobspec_guid.size()), "-", EXT_SUFFIX);
}

std::optional<std::string_view> jobspec_of_workflow_file(std::string_view name,
                                                         std::string_view workflow_guid) {
  // "-" + workflow guid + "-ext" at the end.
  const std::size_t tail = 1 + workflow_guid.size() + EXT_SUFFIX.size();
  // Must precede the subtractions below, which would wrap around on a shorter name.
  if (name.size() < JOBSPEC_PREFIX.size() + tail || !name.starts_with(JOBSPEC_PREFIX) ||
      !name.ends_with(EXT_SUFFIX))
    return std::nullopt;
  // Cutting from the end lets the jobspec guid hold dashes. For workflow "w7" the tail is 1 + 2 +
  // 4 = 7, so the 17 characters of "jobspec-a1-w7-ext" end in "-w7-ext" and leave 17 - 8 - 7 = 2,
  // "a1".
  const std::string_view end = name.substr(name.size() - tail);
  if (end[0] != '-' || end.substr(1, workflow_guid.size()) != workflow_guid) return std::nullopt;
  return name.substr(JOBSPEC_PREFIX.size(), name.size() - JOBSPEC_PREFIX.size() - tail);
}

std::optional<std::string_view> lease_of_jobspec_file(std::string_view name, std::string_view jobspec_guid) {
  if (!name.starts_with(LEASE_PREFIX)) return std::nullopt;
  std::string_view rest = name.substr(LEASE_PREFIX.size());
  if (!rest.starts_with(jobspec_guid) || !matches(rest.substr(jobspec_guid.size()), "-", EXT_SUFFIX))
    return std::nullopt;
  // The match above ensures a dash and a whole suffix after the guid, so neither cut can run past
  // the end.
  rest = rest.substr(jobspec_guid.size() + 1);
  const std::string_view lease_guid = rest.substr(0, rest.size() - EXT_SUFFIX.size());
  if (lease_guid.find('-') != std::string_view::npos) return std::nullopt;
  return lease_guid;
}

}  // namespace velder::datasource::store
