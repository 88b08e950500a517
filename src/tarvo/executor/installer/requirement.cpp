/*
 * Turns a requirement text into its parts and those parts back into one normalised text. The
 * parser goes through the text once from left to right, with the position as its only changing
 * state: name, extras, constraints, then the end of the text. Its reading helpers start at the
 * position and leave it behind what they consumed. A version is first cut out by its characters
 * and then matched whole against a pattern chosen by the operator.
 */
#include "tarvo/executor/installer/requirement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <regex>

namespace tarvo::executor::installer {

namespace {

// An optional "v", an optional epoch and dotted numbers: "v1!2.0" matches in full.
const std::string RELEASE = R"(v?(?:[0-9]+!)?[0-9]+(?:\.[0-9]+)*)";
// Pre-release, post-release and dev parts, each optional but in this order: "1.0rc1.post2.dev3"
// has all three, and in "1.0-1" the "-1" is a post-release.
const std::string QUALIFIERS = R"((?:[-_.]?(?:alpha|a|beta|b|preview|pre|c|rc)[-_.]?[0-9]*)?)"
                               R"((?:-[0-9]+|[-_.]?(?:post|rev|r)[-_.]?[0-9]*)?)"
                               R"((?:[-_.]?dev[-_.]?[0-9]*)?)";
const std::string LOCAL = R"((?:\+[a-z0-9]+(?:[-_.][a-z0-9]+)*)?)";

// Compiled on the first call and kept. Ignoring case lets "1.0RC1" through although the patterns
// are in lower case.
const std::regex& version_with_local() {
  static const std::regex re(RELEASE + QUALIFIERS + LOCAL, std::regex::icase);
  return re;
}
const std::regex& version_without_local() {
  static const std::regex re(RELEASE + QUALIFIERS, std::regex::icase);
  return re;
}
// "~=" needs a release of at least two parts.
const std::regex& compatible_version() {
  static const std::regex re(R"(v?(?:[0-9]+!)?[0-9]+(?:\.[0-9]+)+)" + QUALIFIERS, std::regex::icase);
  return re;
}
// The ".*" has to follow the plain release: "1.2.*" matches, "1.2rc1.*" does not.
const std::regex& prefix_match() {
  static const std::regex re(R"(v?(?:[0-9]+!)?[0-9]+(?:\.[0-9]+)*\.\*)", std::regex::icase);
  return re;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_name_char(char c) { return is_alnum(c) || c == '-' || c == '_' || c == '.'; }
bool is_version_char(char c) {
  return is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '*' || c == '+' || c == '!';
}
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Holds a view, so the text must outlive the parser. parse() moves the position and does not reset
// it, so a Parser serves one call.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Requirement parse() {
    Requirement r;
    skip_blanks();
    r.name = identifier("package name");
    skip_blanks();
    if (peek('[')) {
      ++pos_;
      skip_blanks();
      // Empty brackets are accepted, but a comma must be followed by another name, so "a[x,]"
      // fails. The set drops repeated extras.
      if (!peek(']')) {
        while (true) {
          r.extras.insert(identifier("extra name"));
          skip_blanks();
          if (!peek(',')) break;
          ++pos_;
          skip_blanks();
        }
      }
      expect(']');
      skip_blanks();
    }
    const bool parenthesised = peek('(');
    if (parenthesised) {
      ++pos_;
      skip_blanks();
    }
    // Constraints are optional, so "a" and "a()" both parse. After a comma, constraint() itself
    // insists on an operator.
    if (at_operator()) {
      while (true) {
        r.constraints.push_back(constraint());
        skip_blanks();
        if (!peek(',')) break;
        ++pos_;
        skip_blanks();
      }
    }
    if (parenthesised) {
      expect(')');
      skip_blanks();
    }
    if (pos_ != text_.size()) fail("unexpected text after the requirement");
    return r;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw InvalidRequirement(fmt::format("Invalid requirement '{}': {} at position {}", text_, what, pos_));
  }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  void expect(char c) {
    if (!peek(c)) fail(fmt::format("expected '{}'", c));
    ++pos_;
  }
  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }

  // A name starts and ends with a letter or digit.
  std::string identifier(const char* what) {
    // Trailing punctuation is handed back: for "a-" the name is "a" and the position returns to
    // the "-", which parse() then rejects as unexpected text.
    std::size_t start = pos_;
    if (pos_ >= text_.size() || !is_alnum(text_[pos_])) fail(fmt::format("expected a {}", what));
    while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
    while (pos_ > start + 1 && !is_alnum(text_[pos_ - 1])) --pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  bool at_operator() const {
    return pos_ < text_.size() && std::string_view("<>=!~").find(text_[pos_]) != std::string_view::npos;
  }

  VersionConstraint constraint() {
    // Longer operators stand before their own prefixes. If "<" came before "<=", "<=1" would be
    // read as "<" and then fail for want of a version, since "=" is no version character.
    static const char* const OPS[] = {"===", "==", "!=", "<=", ">=", "~=", "<", ">"};
    VersionConstraint c;
    for (const char* op : OPS)
      if (text_.substr(pos_).starts_with(op)) {
        c.op = op;
        break;
      }
    // Reached by a lone "=", as in "a=1": at_operator() lets it in, but no entry of the table
    // matches.
    if (c.op.empty()) fail("expected a version operator");
    pos_ += c.op.size();
    skip_blanks();
    std::size_t start = pos_;
    while (pos_ < text_.size() && is_version_char(text_[pos_])) ++pos_;
    c.version = std::string(text_.substr(start, pos_ - start));
    if (c.version.empty()) fail("expected a version");
    bool ok;
    if (c.op == "===")
      ok = true;
    else if (c.op == "==" || c.op == "!=")
      ok = std::regex_match(c.version, version_with_local()) || std::regex_match(c.version, prefix_match());
    else if (c.op == "~=")
      ok = std::regex_match(c.version, compatible_version());
    else
      ok = std::regex_match(c.version, version_without_local());
    if (!ok) {
      // Moves back so that the message points at the version: for "a>=1.x" it reports position 3,
      // not 6.
      pos_ = start;
      fail(fmt::format("invalid version '{}' for '{}'", c.version, c.op));
    }
    return c;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string Requirement::str() const {
  std::string s = name;
  if (!extras.empty()) {
    s += '[';
    bool first = true;
    for (const auto& e : extras) {
      if (!first) s += ',';
      s += e;
      first = false;
    }
    s += ']';
  }
  std::vector<std::string> parts;
  for (const auto& c : constraints) parts.push_back(c.str());
  // Sorts by text, not by version, so "a>=1, <2" and "a<2,>=1" both give "a<2,>=1". Repeated
  // constraints are kept.
  std::sort(parts.begin(), parts.end());
  for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? "," : "") + parts[i];
  return s;
}

Requirement parse_requirement(std::string_view text) { return Parser(text).parse(); }

}  // namespace tarvo::executor::installer
