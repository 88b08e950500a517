// The names of the record files in a filesystem store's directory, made and
// read here alone; other processes read and write the same names:
//   raw-{guid}                          a raw record
//   workflow-{guid}-ext                 a workflow
//   jobspec-{guid}-{workflow guid}-ext  a jobspec ("None" for no workflow)
//   lease-jobspec-{jobspec guid}-{lease guid}-ext
//                                       a lease, its time the expiry
//   key-{32 hex digits}                 an idempotency key's binding; the digits
//                                       are a name-based UUID of the key, so
//                                       that no caller's text becomes a path
// Workers take only raw-* names as jobs and ignore the rest.
// Guids are matched literally: "*", "?" or "[" in a guid means only itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velder::datasource::store {

// What stands for an absent workflow guid in a jobspec file's name.
inline constexpr std::string_view NO_WORKFLOW = "None";

std::string raw_file_name(std::string_view guid);
std::string workflow_file_name(std::string_view workflow_guid);
std::string jobspec_file_name(std::string_view jobspec_guid, const std::optional<std::string>& workflow_guid);
std::string lease_file_name(std::string_view jobspec_guid, std::string_view lease_guid);
// The binding file of an idempotency key (any text, never part of the name).
std::string key_file_name(std::string_view key);
// Whether `name` is a key binding file: "key-" + 32 lowercase hex digits.
bool is_key_file(std::string_view name);
// The jobspec files of a guid as a pattern, for messages: jobspec-{guid}-*-ext.
std::string jobspec_file_pattern(std::string_view jobspec_guid);

// Whether `name` is a workflow file: "workflow-" + any text + "-ext".
bool is_workflow_file(std::string_view name);
// Whether `name` is a jobspec file of `jobspec_guid`, under any workflow.
bool is_jobspec_file_of(std::string_view name, std::string_view jobspec_guid);
// The jobspec guid of a jobspec file under `workflow_guid`, else absent.
std::optional<std::string_view> jobspec_of_workflow_file(std::string_view name,
                                                         std::string_view workflow_guid);
// The lease guid of a lease file of `jobspec_guid`, else absent. Lease guids
// never hold "-": a longer middle belongs to another jobspec whose guid
// begins with this one and a "-".
std::optional<std::string_view> lease_of_jobspec_file(std::string_view name, std::string_view jobspec_guid);

}  // namespace velder::datasource::store
