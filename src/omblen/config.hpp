// The configuration interface and the ini-file configuration source.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "omblen/ini.hpp"

namespace omblen {

// A configuration value as a defaults table or a caller holds it.
using ConfigValue = std::variant<std::string, std::int64_t, double, bool>;
using ConfigTable = std::map<std::string, ConfigValue, std::less<>>;

// Text of a value as `get` returns it: texts unchanged, integers in decimal,
// booleans "True"/"False", floats in their shortest round-trip form.
std::string config_value_text(const ConfigValue& v);

// The configuration interface. Every operation takes a key and an optional
// default; read-only after construction and safe to share between threads.
class Config {
 public:
  virtual ~Config() = default;

  // The raw value: text from the source, or the default unchanged.
  // The interface's own version throws NotImplementedError.
  virtual std::optional<ConfigValue> get_value(const std::string& key,
                                               std::optional<ConfigValue> def = std::nullopt) const;

  // Typed views. The interface's versions convert the result of get_value;
  // a value that does not convert throws ValueError naming the key and value.
  virtual std::optional<std::string> get(const std::string& key,
                                         std::optional<ConfigValue> def = std::nullopt) const;
  virtual std::optional<bool> get_bool(const std::string& key,
                                       std::optional<ConfigValue> def = std::nullopt) const;
  virtual std::optional<std::int64_t> get_int(const std::string& key,
                                              std::optional<ConfigValue> def = std::nullopt) const;
  virtual std::optional<double> get_float(const std::string& key,
                                          std::optional<ConfigValue> def = std::nullopt) const;
};

// Conversions used by the typed lookups; ValueError naming the value when it
// does not convert. Booleans: 1/yes/true/on and 0/no/false/off in any letter
// case; integers must fit in 64 bits.
bool to_bool(const ConfigValue& v);
std::int64_t to_int(const ConfigValue& v);
double to_float(const ConfigValue& v);

inline constexpr const char* DEFAULT_FILENAME = "/var/cache/kyx/config.ini";
inline constexpr const char* DEFAULT_SECTION = "config-default";

// Configuration from an ini file (section "config-default") searched under a
// list of key prefixes, most specific first, with a defaults table behind it.
class FileConfig : public Config {
 public:
  // An absent filename means DEFAULT_FILENAME. A missing or unreadable file
  // counts as empty, unless `must_exist`: then IOError "Cannot read
  // configuration file {name}: {reason}". One that does not parse throws the
  // parser's ValueError.
  FileConfig(std::optional<std::string> service_prefix = std::nullopt,
             std::optional<std::string> filename = std::nullopt,
             std::optional<ConfigTable> defaults = std::nullopt, bool must_exist = false);

  // The typed lookups, by name, for origin().
  enum class Lookup { Text, Boolean, Integer, Number };

  // The option (the prefix followed by `key`) whose value the lookup
  // of `key` returns; absent when the value is the default. Throws what the
  // lookup throws for a value that does not convert.
  std::optional<std::string> origin(const std::string& key, Lookup lookup) const;

  std::optional<ConfigValue> get_value(const std::string& key,
                                       std::optional<ConfigValue> def = std::nullopt) const override;
  std::optional<std::string> get(const std::string& key,
                                 std::optional<ConfigValue> def = std::nullopt) const override;
  std::optional<bool> get_bool(const std::string& key,
                               std::optional<ConfigValue> def = std::nullopt) const override;
  std::optional<std::int64_t> get_int(const std::string& key,
                                      std::optional<ConfigValue> def = std::nullopt) const override;
  std::optional<double> get_float(const std::string& key,
                                  std::optional<ConfigValue> def = std::nullopt) const override;

  // For "morva.tarvo.executor": "morva.tarvo.executor.", "morva.tarvo.", "morva.", "".
  const std::vector<std::string>& prefixes() const { return prefixes_; }
  const std::string& filename() const { return filename_; }
  const IniFile& ini() const { return ini_; }

 private:
  std::string filename_;
  IniFile ini_;
  std::vector<std::string> prefixes_;
  std::optional<ConfigTable> defaults_;
};

}  // namespace omblen
