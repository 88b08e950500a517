// The settings the executor reads: one row per configuration key with the
// lookup the daemon makes, its built-in default and the environment variable
// that replaces it. The defaults table, --check-config and the warning about
// unknown keys all come from this table, so a new setting is one new row.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "omblen/config.hpp"

namespace tarvo::executor {

using Lookup = omblen::FileConfig::Lookup;

// How a row's default text becomes a value of the defaults table.
enum class DefaultForm {
  Text,
  Integer,
  Boolean,
  UnderWorkPath,  // the work path joined with the default text
  Cores,          // the machine's thread count (the default text is ignored)
};

struct Setting {
  // A dotted key. "{name}" stands for one or more characters and a trailing
  // "*" for any ending: such a row names a family of keys.
  const char* key;
  // The lookup the daemon makes, and so the conversion a value must pass.
  Lookup lookup = Lookup::Text;
  // The entry of the defaults table; nullptr: the key has none there.
  const char* posix = nullptr;
  const char* windows = nullptr;  // nullptr: as posix
  DefaultForm form = DefaultForm::Text;
  // The variable whose value, when set, replaces the default.
  const char* posix_env = nullptr;
  const char* windows_env = nullptr;  // nullptr: as posix_env
  // What the daemon does when nothing gives the key a value, for keys that
  // have no entry in the defaults table; nullptr: it goes without.
  const char* otherwise = nullptr;
  bool secret = false;  // shown as *** wherever it is printed
};

std::span<const Setting> SETTINGS();

// True for a row that names a family of keys.
bool is_family(const Setting& row);

// True when `key` is a row's key or a member of a row's family.
bool key_matches(std::string_view pattern, std::string_view key);

// The row that names `key` (an exact row before a family); null when none.
const Setting* find_setting(std::string_view key);

// The options of the ini file under the executor's own prefix that no row
// names, as the file names them (lower case, with the prefix).
std::vector<std::string> unknown_keys(const omblen::FileConfig& config);

}  // namespace tarvo::executor
