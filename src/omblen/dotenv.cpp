/*
 * Finds a ".env" file, parses it and adds its variables to the environment. Scanner moves one
 * cursor through the text, and each call of next either yields a binding or drops a line; both
 * consume text, which is what ends the loop in parse_dotenv. load_dotenv chains the steps: search
 * upwards, read the file, parse all of it, then set the variables.
 */
#include "omblen/dotenv.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "omblen/errors.hpp"
#include "omblen/files.hpp"
#include "omblen/os.hpp"

namespace omblen {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Keys are defined by what they exclude, so dots, dashes and leading digits are accepted.
bool is_key_char(char c) {
  return !(is_blank(c) || c == '=' || c == '#' || c == '\n' || c == '\r' || c == '\'' || c == '"');
}

// Holds a view, so the text must outlive the scanner. The helpers that peek need the cursor to be
// before the end, hence the done() tests in front of them.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  bool done() const { return i_ >= s_.size(); }

  // One binding from the current line onwards; false when the line (or a
  // quoted value that started on it) is malformed or binds nothing.
  bool next(std::string& key, std::string& value) {
    skip_blanks();
    if (at_eol() || peek() == '#') return reject();
    // "export" is a prefix only when a blank follows: "exported=1" and "export=1" bind the keys
    // "exported" and "export".
    if (s_.compare(i_, 6, "export") == 0 && i_ + 6 < s_.size() && is_blank(s_[i_ + 6])) {
      i_ += 6;
      skip_blanks();
    }
    std::size_t start = i_;
    while (!done() && is_key_char(peek())) ++i_;
    key.assign(s_.substr(start, i_ - start));
    skip_blanks();
    if (key.empty() || done() || peek() != '=') return reject();
    ++i_;
    skip_blanks();
    if (!done() && (peek() == '\'' || peek() == '"')) {
      const std::size_t open = i_;
      if (!quoted(value)) {
        // The failed scan has run to the end of the text. Going back to the opening quote lets
        // reject() skip just this line, so the lines after it are still parsed.
        i_ = open;  // an unclosed quote spoils its own line only
        return reject();
      }
      // Only blanks or a comment may follow the closing quote.
      skip_blanks();
      if (!at_eol() && peek() != '#') return reject();
      skip_line();
      return true;
    }
    start = i_;
    while (!at_eol()) ++i_;
    std::string_view raw = s_.substr(start, i_ - start);
    // A "#" starts a comment only after a blank: "a#b" keeps its "#".
    for (std::size_t k = 1; k < raw.size(); ++k)
      if (raw[k] == '#' && is_blank(raw[k - 1])) {
        // For "a b # c" the cut leaves "a b ", and the loop below trims that to "a b".
        raw = raw.substr(0, k);
        break;
      }
    while (!raw.empty() && (is_blank(raw.back()) || raw.back() == '\r')) raw.remove_suffix(1);
    value.assign(raw);
    skip_line();
    return true;
  }

 private:
  char peek() const { return s_[i_]; }
  bool at_eol() const {
    // A "\r" ends the line only before "\n" or at the end of the text; elsewhere it is part of the
    // value.
    return done() || peek() == '\n' || (peek() == '\r' && (i_ + 1 >= s_.size() || s_[i_ + 1] == '\n'));
  }
  void skip_blanks() {
    while (!done() && is_blank(peek())) ++i_;
  }
  void skip_line() {
    while (!done() && peek() != '\n') ++i_;
    if (!done()) ++i_;
  }
  bool reject() {
    skip_line();
    return false;
  }

  // A quoted value, which may run over several lines. Single quotes take
  // only \' and \\ as escapes; double quotes the usual backslash escapes.
  bool quoted(std::string& value) {
    // Starts on the opening quote and, on success, leaves the cursor just after the closing one.
    const char q = s_[i_++];
    value.clear();
    while (!done()) {
      char c = s_[i_++];
      if (c == q) return true;
      if (q == '\'' && c == '\\' && !done() && (s_[i_] == '\'' || s_[i_] == '\\')) {
        value += s_[i_++];
        continue;
      }
      if (q == '"' && c == '\\' && !done()) {
        char e = s_[i_];
        switch (e) {
          case 'n':
            value += '\n';
            break;
          case 't':
            value += '\t';
            break;
          case 'r':
            value += '\r';
            break;
          case 'a':
            value += '\a';
            break;
          case 'b':
            value += '\b';
            break;
          case 'f':
            value += '\f';
            break;
          case 'v':
            value += '\v';
            break;
          case '\\':
          case '"':
          case '\'':
            value += e;
            break;
          default:
            // An unknown escape keeps its backslash, so "\d" stays two characters.
            value += '\\';
            value += e;
            break;
        }
        ++i_;
        continue;
      }
      value += c;
    }
    return false;  // no closing quote
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::map<std::string, std::string> parse_dotenv(std::string_view text) {
  std::map<std::string, std::string> out;
  Scanner sc(text);
  std::string key, value;
  while (!sc.done())
    if (sc.next(key, value)) out[key] = value;  // a later line wins
  return out;
}

std::optional<std::string> find_dotenv(const std::string& start_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = start_dir.empty() ? fs::current_path(ec) : fs::absolute(start_dir, ec);
  if (ec) return std::nullopt;
  // Resolves "." and ".." in the text of the path, since parent_path only strips the last
  // component and would not climb correctly from "a/..".
  dir = dir.lexically_normal();
  for (;;) {
    fs::path candidate = dir / ".env";
    // An error on one candidate counts as not found, and the search goes on upwards. A directory
    // named ".env" is passed over.
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
    fs::path parent = dir.parent_path();
    // The root is its own parent, which ends the climb.
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = parent;
  }
}

std::optional<std::string> load_dotenv(const std::string& start_dir) {
  std::optional<std::string> path = find_dotenv(start_dir);
  if (!path) return std::nullopt;
  const std::string text = read_file(*path);
  // Duplicates in the file are already settled in the map, where the last line wins. Setting
  // variables line by line without overwriting would keep the first instead.
  for (const auto& [key, value] : parse_dotenv(text)) os::set_env(key, value, false);
  return path;
}

}  // namespace omblen
