// Lists of patterns that name clients by the names in their certificates.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "omblen/web/http.hpp"

namespace omblen::web {

// One pattern matched against a whole name: "*" stands for any run of
// characters (the empty run included), every other character for itself.
// Matching takes time linear in the lengths of the name and the pattern,
// however many stars the pattern holds. Immutable; thread-safe.
class NamePattern {
 public:
  // Takes any text; ClientPatterns::parse decides which texts are patterns.
  explicit NamePattern(std::string_view text);

  // `ignore_case`: ASCII letters compare without regard to case (DNS names).
  bool matches(std::string_view name, bool ignore_case = false) const;
  const std::string& text() const { return text_; }

 private:
  // A run between stars, with its prefix function for a linear search.
  struct Piece {
    std::string text;
    std::vector<std::size_t> border;
  };
  static Piece make_piece(std::string text);
  bool match_pieces(std::string_view name, const std::vector<Piece>& pieces, bool fold) const;

  std::string text_;
  bool has_star_ = false;
  std::vector<Piece> exact_;   // the runs as written
  std::vector<Piece> folded_;  // the runs with ASCII letters in lower case
};

// A comma-separated list of NamePatterns. A client is allowed when one
// pattern matches its certificate's subject common name, one of its DNS
// subject alternative names (ASCII letter case ignored) or one of its URI
// subject alternative names; the common name and URIs compare case-
// sensitively. Immutable; thread-safe.
class ClientPatterns {
 public:
  // Parses "orchestrator, spiffe://fleet/*, *.ops.example". Blanks, tabs and
  // line breaks around a pattern are dropped; a blank inside one (a common
  // name may hold it) is kept. Throws omblen::ValueError, with a one-line
  // message, for a list without patterns, an empty pattern (two commas in a
  // row, or a comma at either end), a pattern holding a control character
  // (U+0000-U+001F, U+007F-U+009F), which no certificate name holds, or text
  // that is not UTF-8. A comma cannot be part of a pattern.
  static ClientPatterns parse(std::string_view list);

  // False for a null peer and for one without names (plain HTTP).
  bool allows(const Peer* peer) const;

  const std::vector<NamePattern>& patterns() const { return patterns_; }
  // The patterns joined by ", ".
  std::string text() const;

 private:
  std::vector<NamePattern> patterns_;
};

}  // namespace omblen::web
