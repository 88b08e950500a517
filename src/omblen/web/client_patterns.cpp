/*
 * Turns a comma-separated list into name patterns and tests a peer's certificate names against
 * them. ClientPatterns::parse cuts, trims and checks each item; the NamePattern constructor then
 * splits it at its stars into runs, kept both as written and in lower case. For a check, allows
 * passes the names to matches, which picks one of the two sets, and match_pieces anchors the outer
 * runs and searches for the inner ones in order.
 */
#include "omblen/web/client_patterns.hpp"

#include <fmt/format.h>

#include <optional>

#include "omblen/errors.hpp"

namespace omblen::web {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Where `piece` first occurs in `text` at or after `from` (Knuth-Morris-Pratt:
// every character of `text` is looked at a bounded number of times, so a
// greedy left-to-right placement of the runs stays linear).
std::size_t find_piece(std::string_view text, const std::string& piece,
                       const std::vector<std::size_t>& border, std::size_t from, bool fold) {
  // k counts the characters of piece matched so far, ending at text[i]. The piece must not be
  // empty; match_pieces skips empty runs before calling.
  std::size_t k = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = fold ? ascii_lower(text[i]) : text[i];
    while (k > 0 && piece[k] != c) k = border[k - 1];
    if (piece[k] == c) ++k;
    // i is the last matched character, so "ab" in "xab" ends at i = 2 with k = 2 and gives 1.
    // Returning here also keeps piece[k] in range on the next round.
    if (k == piece.size()) return i + 1 - k;
  }
  return std::string_view::npos;
}

// Does no bounds check: the caller ensures that at + piece.size() fits in the text. Folding
// touches only the text, so piece must already be in lower case.
bool equal_at(std::string_view text, std::size_t at, const std::string& piece, bool fold) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = fold ? ascii_lower(text[at + i]) : text[at + i];
    if (c != piece[i]) return false;
  }
  return true;
}

// The code point of the UTF-8 sequence at `text[i]` and its length; nothing
// for an invalid, overlong or surrogate sequence.
std::optional<std::pair<char32_t, std::size_t>> utf8_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return std::pair<char32_t, std::size_t>{b, 1};
  std::size_t n = 0;
  char32_t cp = 0;
  if ((b & 0xE0) == 0xC0)
    n = 2, cp = b & 0x1F;
  else if ((b & 0xF0) == 0xE0)
    n = 3, cp = b & 0x0F;
  else if ((b & 0xF8) == 0xF0)
    n = 4, cp = b & 0x07;
  else
    return std::nullopt;
  // Must come before the loop, which would otherwise read past the end of a truncated sequence.
  if (i + n > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Indexed by sequence length: the least code point that needs n bytes. C0 80 decodes to 0, below
  // 0x80, and is refused as overlong.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, std::size_t>{cp, n};
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The text with control characters and bytes that are not UTF-8 written as
// \xNN, so that an error message stays one printable line.
std::string printable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = utf8_at(text, i);
    if (cp && !is_control(cp->first)) {
      out.append(text.substr(i, cp->second));
      i += cp->second;
      continue;
    }
    // An invalid byte is escaped alone, so decoding resumes at the very next byte; a control
    // character has all its bytes escaped, U+0085 giving \xc2\x85.
    const std::size_t n = cp ? cp->second : 1;
    for (std::size_t k = 0; k < n; ++k)
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
    i += n;
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// border[i] is the length of the longest proper prefix of the text that also ends at i: "abab"
// gives 0, 0, 1, 2.
NamePattern::Piece NamePattern::make_piece(std::string text) {
  Piece p{std::move(text), {}};
  p.border.assign(p.text.size(), 0);
  for (std::size_t i = 1, k = 0; i < p.text.size(); ++i) {
    while (k > 0 && p.text[i] != p.text[k]) k = p.border[k - 1];
    if (p.text[i] == p.text[k]) ++k;
    p.border[i] = k;
  }
  return p;
}

NamePattern::NamePattern(std::string_view text) : text_(text) {
  std::string_view rest = text;
  while (true) {
    const std::size_t star = rest.find('*');
    // n stars give n + 1 runs, some perhaps empty: "*" gives two empty ones. The vectors therefore
    // hold at least one run, which match_pieces relies on for front() and back().
    std::string run(rest.substr(0, star));
    std::string lower = run;
    for (char& c : lower) c = ascii_lower(c);
    exact_.push_back(make_piece(std::move(run)));
    folded_.push_back(make_piece(std::move(lower)));
    if (star == std::string_view::npos) break;
    has_star_ = true;
    rest.remove_prefix(star + 1);
  }
}

bool NamePattern::match_pieces(std::string_view name, const std::vector<Piece>& pieces, bool fold) const {
  const std::string& first = pieces.front().text;
  if (!has_star_) return name.size() == first.size() && equal_at(name, 0, first, fold);
  const std::string& last = pieces.back().text;
  // Keeps the two anchored runs from overlapping: "ab*ba" must not match "aba", as 3 < 4. It also
  // keeps the size subtractions below from wrapping.
  if (name.size() < first.size() + last.size()) return false;
  if (!equal_at(name, 0, first, fold) || !equal_at(name, name.size() - last.size(), last, fold)) return false;
  // The runs between the first and the last star, each at its leftmost place
  // after the one before: if any placement fits, this one does.
  const std::string_view middle = name.substr(first.size(), name.size() - first.size() - last.size());
  std::size_t at = 0;
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    // Adjacent stars leave an empty run, which fits anywhere.
    if (p.text.empty()) continue;
    const std::size_t found = find_piece(middle, p.text, p.border, at, fold);
    if (found == std::string_view::npos) return false;
    at = found + p.text.size();
  }
  return true;
}

bool NamePattern::matches(std::string_view name, bool ignore_case) const {
  return ignore_case ? match_pieces(name, folded_, true) : match_pieces(name, exact_, false);
}

ClientPatterns ClientPatterns::parse(std::string_view list) {
  ClientPatterns out;
  std::string_view rest = list;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && is_blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && is_blank(item.back())) item.remove_suffix(1);
    if (item.empty()) {
      // Only a list that is blank throughout gets this message; "a," or "," gets the one about
      // commas.
      if (comma == std::string_view::npos && out.patterns_.empty() &&
          list.find(',') == std::string_view::npos)
        throw ValueError("the list holds no pattern");
      throw ValueError(fmt::format(
          "\"{}\" holds an empty pattern (two commas in a row, or a comma at either end)", printable(list)));
    }
    // Trimming has already removed outer tabs and line breaks, so one found here lies inside the
    // pattern and is refused.
    for (std::size_t i = 0; i < item.size();) {
      auto cp = utf8_at(item, i);
      if (!cp) throw ValueError(fmt::format("pattern \"{}\" is not UTF-8 text", printable(item)));
      if (is_control(cp->first))
        throw ValueError(fmt::format(
            "pattern \"{}\" holds a control character, which no certificate name holds", printable(item)));
      i += cp->second;
    }
    out.patterns_.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool ClientPatterns::allows(const Peer* peer) const {
  if (!peer) return false;
  for (const NamePattern& p : patterns_) {
    // The empty name must be skipped because "*" matches it, which would admit a peer that has no
    // names.
    if (!peer->common_name.empty() && p.matches(peer->common_name)) return true;
    for (const std::string& dns : peer->dns_names)
      if (p.matches(dns, true)) return true;
    for (const std::string& uri : peer->uri_names)
      if (p.matches(uri)) return true;
  }
  return false;
}

std::string ClientPatterns::text() const {
  std::string out;
  for (const NamePattern& p : patterns_) {
    if (!out.empty()) out += ", ";
    out += p.text();
  }
  return out;
}

}  // namespace omblen::web
