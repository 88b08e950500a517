// The settings the executor reads: one row per configuration key with its
// kind, its range, its built-in default and the environment variable that
// replaces it. The defaults table, the typed readers below, --check-config,
// the warning about unknown keys and the manual's table of keys (a test
// compares them) all come from this table, so a new setting is one new row.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "omblen/config.hpp"

namespace tarvo::executor {

using Lookup = omblen::FileConfig::Lookup;

// How long an idempotency key's binding lasts unless server.idempotency_ttl
// says otherwise: that row's default.
inline constexpr std::chrono::seconds DEFAULT_IDEMPOTENCY_TTL{86400};

// What a key's value is, and so the lookup that reads it.
enum class Kind {
  Text,
  Path,
  // Read as text so that "false" counts (a boolean lookup skips it as unset).
  Boolean,
  Integer,  // a whole number from 1 to the row's max; zero counts as unset
  Port,     // 0 to 65535
  Seconds,  // a number of seconds (fractions allowed) above 0, at most the row's max
};

// How a row's default text becomes a value of the defaults table.
enum class DefaultForm {
  AsKind,         // the text, or for Integer, Port and Boolean rows its value
  UnderWorkPath,  // the work path joined with the default text
  Cores,          // the machine's thread count (the default text is ignored)
};

struct Setting {
  // A dotted key. "{name}" stands for one or more characters and a trailing
  // "*" for any ending: such a row names a family of keys.
  const char* key;
  Kind kind = Kind::Text;
  // The entry of the defaults table; nullptr: the key has none there.
  const char* posix = nullptr;
  const char* windows = nullptr;  // nullptr: as posix
  DefaultForm form = DefaultForm::AsKind;
  // The variable whose value, when set, replaces the default.
  const char* posix_env = nullptr;
  const char* windows_env = nullptr;  // nullptr: as posix_env
  // For keys without an entry in the defaults table, what the daemon takes
  // when nothing sets the key: a number row's `fallback` (0: its reader's
  // caller works the value out, as `otherwise` describes), a text row's
  // `otherwise`. Both null and 0: the daemon goes without.
  double fallback = 0;
  const char* otherwise = nullptr;
  // Integer and Seconds rows: the largest value.
  std::int64_t max = 0;
  // The error's wording of what a value must be, {} standing for `max`;
  // nullptr: the kind's ("a whole number from 1 to {}", "a port number", "a
  // number of seconds").
  const char* must = nullptr;
  // Integer and Seconds rows read as the file writes the value: zero is a
  // value (out of range) rather than unset, and a text that is no number
  // fails with the row's wording too, the value quoted.
  bool as_written = false;
  bool secret = false;  // shown as *** wherever it is printed
};

// The lookup that reads a row's key.
Lookup lookup_of(const Setting& row);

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

// The built-in default as the manual and --check-config show it, for POSIX:
// "{WORK_PATH}/executor", "number of cores", a number, a text or the
// description of a worked-out value; absent when the daemon goes without.
std::optional<std::string> default_text(const Setting& row);

// The typed readers: the one place a key is parsed and checked. Each throws
// std::out_of_range for a key no row names or of another kind, and
// omblen::ValueError "{key} must be ..., not {value}" for a value out of the
// row's range (or what the lookup throws for one that does not convert).

// Integer and Port rows; unset: the defaults table's entry, else the row's
// default (0: none, or the machine's cores for server.threads).
std::int64_t read_int(const omblen::Config& config, const char* key);
// Seconds rows; unset: the row's fallback (0: none).
std::chrono::milliseconds read_seconds(const omblen::Config& config, const char* key);
// Boolean rows; unset: the default.
bool read_bool(const omblen::Config& config, const char* key);
// Text and Path rows; unset: the defaults table's entry, else the row's
// default.
std::optional<std::string> read_text(const omblen::Config& config, const char* key);

}  // namespace tarvo::executor
