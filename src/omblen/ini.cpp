#include "omblen/ini.hpp"

#include <fmt/format.h>

#include <set>

#include "omblen/errors.hpp"
#include "omblen/files.hpp"
#include "omblen/os.hpp"
#include "omblen/unicode.hpp"

namespace omblen {

namespace {

// The parser works on code points: indentation is counted in characters and
// whitespace includes the non-ASCII blanks, as the reference dialect does.
using U32 = std::u32string;
using U32View = std::u32string_view;

bool is_space(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x1c:
    case 0x1d:
    case 0x1e:
    case 0x1f:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// The result is a view into the caller's characters, so it must not outlive them. Text made up of
// blanks alone comes back empty.
U32View strip(U32View s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

U32View rstrip(U32View s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string to_utf8(U32View s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

U32 decode_strict(std::string_view s) {
  U32 out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, n, reason] = decode_utf8(s, i);
    if (n == 0)
      throw IniParseError(IniParseError::Kind::Decode,
                          fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
                                      static_cast<unsigned char>(s[i]), i, reason));
    out += cp;
    i += n;
  }
  return out;
}

// Bytes that are not UTF-8 become lone surrogates (U+DC80..U+DCFF), the way
// file names that do not decode are shown.
U32 decode_lenient(std::string_view s) {
  U32 out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, n, reason] = decode_utf8(s, i);
    if (n == 0) {
      out += static_cast<char32_t>(0xdc00 + static_cast<unsigned char>(s[i]));
      ++i;
    } else {
      out += cp;
      i += n;
    }
  }
  return out;
}

U32 lower(U32View s) {
  U32 out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? c + 32 : c;
    } else if (c == 0x130) {
      out += U"i\u0307";  // the one lower-case mapping that takes two characters
    } else {
      out += os::to_lower(c);
    }
  }
  return out;
}

std::string lower_utf8(std::string_view s) { return to_utf8(lower(decode_lenient(s))); }

bool printable(char32_t c) noexcept {
  if (c < 0x20 || c == 0x7f) return false;
  // Returning here keeps the plain space printable, since the is_space test below would reject it.
  if (c < 0x7f) return true;
  if (c <= 0xa0 || c == 0xad) return false;
  if (is_space(c)) return false;
  if ((c >= 0x600 && c <= 0x605) || c == 0x61c || c == 0x6dd || c == 0x70f || c == 0x180e) return false;
  if ((c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e)) return false;
  if ((c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206f)) return false;
  if (c >= 0xd800 && c <= 0xf8ff) return false;  // surrogates and private use
  if ((c >= 0xfdd0 && c <= 0xfdef) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb)) return false;
  // Matches the last two code points of every plane, for example 0x1FFFF & 0xFFFE == 0xFFFE.
  if ((c & 0xfffe) == 0xfffe) return false;
  if (c >= 0xf0000) return false;
  return true;
}

std::string repr(U32View s) {
  bool single = s.find(U'\'') != U32View::npos;
  bool dbl = s.find(U'"') != U32View::npos;
  char32_t quote = (single && !dbl) ? U'"' : U'\'';
  std::string out;
  out += static_cast<char>(quote);
  for (char32_t c : s) {
    if (c == quote || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (printable(c)) {
      append_utf8(out, c);
    } else if (c < 0x100) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
  }
  out += static_cast<char>(quote);
  return out;
}

// configparser's read(): a file that cannot be read is passed over.
bool read_whole_file(const std::string& filename, std::string& out) {
  try {
    out = omblen::read_file(filename);
    return true;
  } catch (const IOError&) {
    return false;
  }
}

}  // namespace

std::string repr_text(std::string_view text) { return repr(decode_lenient(text)); }

IniFile::IniFile(std::string default_section) : default_section_(std::move(default_section)) {}

void IniFile::read_string(std::string_view text, const std::string& source) {
  using Kind = IniParseError::Kind;
  const U32 input = decode_strict(text);
  const std::string src = repr_text(source);

  // Work on copies so that a source that fails changes nothing.
  auto data = data_;
  auto order = order_;
  // Both sets start empty on each call, so duplicates are judged within one source; a later source
  // may reopen a section and replace its options.
  std::set<std::string> added_sections;
  std::set<std::pair<std::string, std::string>> added_options;
  std::set<std::pair<std::string, std::string>> multiline;  // values to trim at the end
  // Points into the local map. Inserting into a std::map does not move existing elements, so the
  // pointer stays valid as sections are added.
  std::map<std::string, std::string>* cursect = nullptr;
  std::string sectname;
  std::string optname;  // empty: no option open for continuation lines
  std::size_t indent_level = 0;
  std::string parse_errors;

  std::size_t lineno = 0;
  for (std::size_t pos = 0; pos < input.size();) {
    std::size_t end = input.find(U'\n', pos);
    // The line keeps its "\n", and a last line without one ends at the end of the input.
    end = end == U32::npos ? input.size() : end + 1;
    const U32View line(input.data() + pos, end - pos);
    pos = end;
    ++lineno;

    const U32View stripped = strip(line);
    const bool comment = !stripped.empty() && (stripped.front() == U'#' || stripped.front() == U';');
    if (comment || stripped.empty()) {
      // Blank lines belong to an open value (trimmed again if trailing); comment
      // lines are dropped, even between continuation lines.
      if (!comment && cursect && !optname.empty()) (*cursect)[optname] += '\n';
      continue;
    }
    const U32View value = stripped;

    // The count needs no bounds check, because a line that reaches this point holds at least one
    // character that is not blank.
    std::size_t indent = 0;
    while (is_space(line[indent])) ++indent;

    // This test comes before those for headers and delimiters, so a deeper line is value text even
    // if it reads "[x]" or "a=b". Under an option indented by 2, a line at 4 continues it and a
    // line at 2 does not.
    if (cursect && !optname.empty() && indent > indent_level) {
      (*cursect)[optname] += '\n';
      (*cursect)[optname] += to_utf8(value);
      continue;
    }
    // Continuation lines never get here, so they are all measured against the line that opened the
    // option, not against each other.
    indent_level = indent;

    // "[name]" at the start; the name runs to the last "]" and text after it is ignored.
    std::size_t close = value.front() == U'[' ? value.rfind(U']') : U32View::npos;
    // "[a]" has its "]" at index 2 and names section "a". "[]" has it at 1, so it is no header and
    // is treated like any other line.
    if (close != U32View::npos && close >= 2) {
      std::string name = to_utf8(value.substr(1, close - 1));
      if (name != default_section_ && data.count(name)) {
        if (added_sections.count(name))
          throw IniParseError(Kind::DuplicateSection,
                              fmt::format("While reading from {} [line {:2d}]: section {} already exists",
                                          src, lineno, repr_text(name)));
        // The section came from an earlier source, so it is already listed in order_ and is not
        // added again.
        cursect = &data.find(name)->second;
        added_sections.insert(name);
      } else if (name == default_section_) {
        // The default section may be opened more than once; its options may not repeat.
        cursect = &data[name];
      } else {
        cursect = &data[name];
        order.push_back(name);
        added_sections.insert(name);
      }
      sectname = std::move(name);
      // With no option open, an indented line right after a header is read as an option and not as
      // a continuation.
      optname.clear();
      continue;
    }

    if (!cursect)
      throw IniParseError(
          Kind::MissingSectionHeader,
          fmt::format("File contains no section headers.\nfile: {}, line: {}\n{}", src, lineno, repr(line)));

    // The first "=" or ":" separates the name from the value.
    std::size_t delim = value.find_first_of(U"=:");
    if (delim == U32View::npos) {
      // Collected instead of thrown, so one exception can list all such lines. The other kinds of
      // error throw at once.
      parse_errors += fmt::format("\n\t[line {:2d}]: {}", lineno, repr(line));
      continue;
    }
    U32View name = rstrip(value.substr(0, delim));
    // An empty name is an error reported at the end, but the option still
    // counts (a second one is a duplicate).
    if (name.empty()) parse_errors += fmt::format("\n\t[line {:2d}]: {}", lineno, repr(line));
    std::string opt = to_utf8(lower(name));
    if (added_options.count({sectname, opt}))
      throw IniParseError(
          Kind::DuplicateOption,
          fmt::format("While reading from {} [line {:2d}]: option {} in section {} already exists", src,
                      lineno, repr_text(opt), repr_text(sectname)));
    added_options.insert({sectname, opt});
    (*cursect)[opt] = to_utf8(strip(value.substr(delim + 1)));
    multiline.insert({sectname, opt});
    // An empty name leaves no option open, so deeper lines after it are parsed on their own.
    optname = std::move(opt);
  }

  // Blank lines at the end of a value are not part of it.
  for (const auto& [sect, opt] : multiline) {
    // Trimming waits until the end because a blank line may still turn out to be inside a value:
    // "a", a blank line, an indented "b" and a blank line build "a\n\nb\n", which is cut to
    // "a\n\nb".
    std::string& v = data[sect][opt];
    while (!v.empty() && v.back() == '\n') v.pop_back();
  }
  if (!parse_errors.empty())
    throw IniParseError(Kind::Parsing, "Source contains parsing errors: " + src + parse_errors);

  // Every throw lies above this point, so the members change only for a source that parsed
  // completely.
  data_ = std::move(data);
  order_ = std::move(order);
}

bool IniFile::read_file(const std::string& filename, bool must_exist) {
  std::string raw;
  // The free function needs its namespace here, as the member of the same name would hide it.
  if (must_exist)
    raw = omblen::read_file(filename);
  else if (!read_whole_file(filename, raw))
    return false;
  // Files are read with universal newlines: "\r\n" and "\r" both end a line.
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text += '\n';
      // The "\n" of a "\r\n" pair is skipped so that the pair counts as one line end; otherwise
      // line numbers would double and values would gain blank lines.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text += raw[i];
    }
  }
  read_string(text, filename);
  return true;
}

std::optional<std::string> IniFile::get(std::string_view section, std::string_view option) const {
  auto sect = data_.find(section);
  // The default section counts as existing even before a source has opened it; the lookup below
  // then finds nothing.
  if (sect == data_.end() && section != default_section_) return std::nullopt;
  const std::string key = lower_utf8(option);
  if (sect != data_.end()) {
    auto it = sect->second.find(key);
    if (it != sect->second.end()) return it->second;
  }
  auto def = data_.find(default_section_);
  if (def == data_.end()) return std::nullopt;
  auto it = def->second.find(key);
  if (it == def->second.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> IniFile::options(std::string_view section) const {
  // The set sorts the names by byte and lists an option once when the section overrides an
  // inherited one.
  std::set<std::string> names;
  auto sect = data_.find(section);
  if (sect == data_.end() && section != default_section_) return {};
  if (sect != data_.end())
    for (const auto& kv : sect->second) names.insert(kv.first);
  auto def = data_.find(default_section_);
  if (def != data_.end())
    for (const auto& kv : def->second) names.insert(kv.first);
  return {names.begin(), names.end()};
}

bool IniFile::has_section(std::string_view section) const {
  return section != default_section_ && data_.find(section) != data_.end();
}

// Sections come in the order they first appeared, across all sources read.
std::vector<std::string> IniFile::sections() const { return order_; }

}  // namespace omblen
