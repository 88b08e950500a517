/*
 * Builds entry file names from a state and a guid, and reads both back from a name. The prefix
 * alone carries the state, so parsing tests the prefixes first and then cuts the guid out of the
 * matching name.
 */
#include "velder/datasource/aqueue/queue_file_names.hpp"

#include "omblen/platform.hpp"

namespace velder::datasource::aqueue {

namespace {

constexpr std::string_view QUEUED = "queued-";
constexpr std::string_view PROCESSING = "processing-";
constexpr std::string_view EXT = "-ext";

}  // namespace

std::string entry_file_name(EntryState state, std::string_view guid) {
  const std::string_view head = state == EntryState::queued ? QUEUED : PROCESSING;
  std::string name;
  name.reserve(head.size() + guid.size() + EXT.size());
  return name.append(head).append(guid).append(EXT);
}

bool is_entry_file(EntryState state, std::string_view name) {
  return name.starts_with(state == EntryState::queued ? QUEUED : PROCESSING);
}

std::string guid_of_entry_file(std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // For "dir/queued-ab12-ext" the base is "queued-ab12-ext", the first dash is at 6, and the field
  // after it is "ab12".
  auto first = base.find('-');
  if (first == std::string_view::npos) return {};
  std::string_view rest = base.substr(first + 1);
  // Without a second dash, find gives npos and the whole rest is returned.
  return std::string(rest.substr(0, rest.find('-')));
}

std::optional<EntryFileName> parse_entry_file_name(std::string_view name) {
  for (EntryState state : {EntryState::queued, EntryState::processing})
    if (is_entry_file(state, name)) return EntryFileName{state, guid_of_entry_file(name)};
  return std::nullopt;
}

bool is_entry_guid(std::string_view guid) {
  if (guid.find('/') != std::string_view::npos || guid.find('\0') != std::string_view::npos) return false;
  // A backslash separates folders on Windows only; elsewhere it is an ordinary file name
  // character.
  if (omblen::IS_WINDOWS && guid.find('\\') != std::string_view::npos) return false;
  return true;
}

}  // namespace velder::datasource::aqueue
