// The names of the entry files in a filesystem queue's directory, made and read
// here alone; other processes read and write the same names:
//   queued-{guid}-ext      waiting
//   processing-{guid}-ext  taken
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velder::datasource::aqueue {

enum class EntryState { queued, processing };

// The entry file name of `guid` in `state`.
std::string entry_file_name(EntryState state, std::string_view guid);

// Whether `name` is an entry in `state`: it begins "queued-" or
// "processing-"; what follows is not checked, as other writers are trusted to
// name their entries.
bool is_entry_file(EntryState state, std::string_view name);

// The second "-"-separated field of the base name of a file name or path
// ("" when there is no "-").
std::string guid_of_entry_file(std::string_view name);

struct EntryFileName {
  EntryState state;
  std::string guid;
};

// The state and guid of an entry file name; absent for any other name (a
// leftover temporary file, say).
std::optional<EntryFileName> parse_entry_file_name(std::string_view name);

// Whether a caller's guid can only name an entry inside the queue directory.
bool is_entry_guid(std::string_view guid);

}  // namespace velder::datasource::aqueue
