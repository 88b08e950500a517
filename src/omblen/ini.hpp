// An ini reader for the configparser dialect (no interpolation): "=" and ":"
// delimiters, option names matched without regard to letter case, indented
// continuation lines, "#" and ";" full-line comments only (no inline comments),
// a default section whose options every section inherits, and a duplicate
// section or option as a parse error.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "omblen/errors.hpp"

namespace omblen {

// A parse failure; what() is the parser's message naming the source and line.
class IniParseError : public ValueError {
 public:
  // Which rule the source broke; the message wording follows the kind.
  enum class Kind {
    Parsing,               // lines without a delimiter or with an empty option name
    MissingSectionHeader,  // an option (or any content) before the first section header
    DuplicateSection,
    DuplicateOption,
    Decode,  // the source is not valid UTF-8
  };

  using ValueError::ValueError;
  IniParseError(Kind kind, std::string message, std::source_location where = std::source_location::current())
      : ValueError(std::move(message), where), kind_(kind) {}

  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_ = Kind::Parsing;
};

// A string literal of UTF-8 text as the parser quotes lines and names in its
// messages: single quotes unless the text holds one and no double quote,
// backslash escapes for quotes, backslashes and unprintable characters.
std::string repr_text(std::string_view text);

class IniFile {
 public:
  explicit IniFile(std::string default_section = "DEFAULT");

  // Parses `text`; `source` names it in error messages. Throws IniParseError
  // (a ValueError). May be called more than once (like reading several files):
  // a later source adds sections and replaces options. A source that fails
  // leaves the contents as they were. Lines end at "\n" only.
  void read_string(std::string_view text, const std::string& source = "<string>");

  // Reads a file; a file that does not exist or cannot be read counts as empty
  // and returns false, unless `must_exist`, when the read's IOError passes
  // through. "\r\n" and a lone "\r" end lines too.
  bool read_file(const std::string& filename, bool must_exist = false);

  // The value of `option` (any letter case) in `section`, falling back to the
  // default section. Absent when the section or the option does not exist.
  std::optional<std::string> get(std::string_view section, std::string_view option) const;

  // Option names (lower-cased) of `section` and those it inherits from the
  // default section, sorted; empty when the section does not exist.
  std::vector<std::string> options(std::string_view section) const;

  bool has_section(std::string_view section) const;
  std::vector<std::string> sections() const;  // excluding the default section
  const std::string& default_section() const { return default_section_; }

 private:
  std::string default_section_;
  // section name -> (lower-cased option -> value); insertion order kept in order_
  std::map<std::string, std::map<std::string, std::string>, std::less<>> data_;
  std::vector<std::string> order_;
};

}  // namespace omblen
