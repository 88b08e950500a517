/*
 * Holds the checks and conversions that validator specifications are built from, with hand-written
 * parsers for URLs, UUIDs, whole numbers and names beneath them. The helpers report failure by a
 * bool, an empty optional or a problem text. The functions in `checks` turn that into a ValueError
 * that includes the value's text. The `is_` checks and `url` return their argument unchanged,
 * while the `to_` functions may return a new value, which callers see only when coercion is on.
 * Nothing is modified in place.
 */
#include "omblen/validator/validators.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "omblen/errors.hpp"
#include "omblen/time.hpp"

namespace omblen::validator {

namespace {

// These tests cover ASCII only and do not depend on the locale; bytes of multi-byte characters
// fail them all, even where char is signed.
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) noexcept {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) noexcept {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// True for empty text, so callers settle the length first.
bool all_hex(std::string_view s) noexcept {
  for (char c : s)
    if (!is_hex(c)) return false;
  return true;
}

// --- URL syntax (RFC 3986) ---

// Checks that `part` (starting at `offset` in the whole text) holds only
// characters that `allowed` admits or valid percent-escapes.
template <class Allowed>
std::optional<std::string> check_chars(std::string_view part, std::size_t offset, Allowed allowed) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c == '%') {
      // Both hex digits must lie inside `part`: "%41" passes, while "%4" at the end is refused
      // even if hex digits follow in the next URL component.
      if (i + 2 >= part.size() || !is_hex(part[i + 1]) || !is_hex(part[i + 2]))
        return fmt::format("invalid percent-encoding at position {}", offset + i);
      // Steps over the two digits; the loop's own increment steps over the last of the three
      // characters.
      i += 2;
    } else if (!allowed(c)) {
      // Adding `offset` makes the reported position count from the start of the whole URL, in
      // bytes.
      return fmt::format("invalid character at position {}", offset + i);
    }
  }
  return std::nullopt;
}

bool is_pchar(char c) noexcept { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; }

bool is_ipv4(std::string_view s) noexcept {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    std::size_t len = i - start;
    // The length limit refuses empty parts, as in "1..2.3" or after a trailing dot, and keeps v at
    // 999 or less.
    if (len == 0 || len > 3) return false;
    if (len > 1 && s[start] == '0') return false;  // dec-octet has no leading zeros
    int v = 0;
    for (std::size_t k = start; k < i; ++k) v = v * 10 + (s[k] - '0');
    if (v > 255) return false;
    ++parts;
    if (i == s.size()) break;
    // A dot after the fourth part is refused here, so "1.2.3.4.5" ends without reading the fifth.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

bool is_ipv6(std::string_view s) noexcept {
  // Up to eight 16-bit groups of 1..4 hex digits, at most one "::" standing for
  // one or more zero groups, and optionally an IPv4 address as the last 32 bits.
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
    // "::" alone is the all-zero address.
    if (i == s.size()) return true;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && is_hex(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
      if (!is_ipv4(s.substr(start))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    std::size_t len = i - start;
    // A length of zero means a colon where a group should start, as in ":::".
    if (len == 0 || len > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // A second "::" would leave open how many zero groups each one stands for.
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a single trailing ':'
    }
  }
  // With "::" at most seven groups may be written, since it must stand for at least one; without
  // it there must be exactly eight.
  return compressed ? groups < 8 : groups == 8;
}

bool is_ip_future(std::string_view s) noexcept {
  // "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  std::size_t dot = s.find('.', 1);
  // A dot at index 1 means no version digits, which all_hex would let through as empty text.
  if (dot == std::string_view::npos || dot == 1 || !all_hex(s.substr(1, dot - 1))) return false;
  std::string_view rest = s.substr(dot + 1);
  if (rest.empty()) return false;
  for (char c : rest)
    if (!(is_unreserved(c) || is_sub_delim(c) || c == ':')) return false;
  return true;
}

// Returns the first problem found from left to right, or nothing when the text is an absolute URL
// with a host. Positions in the messages are byte offsets into `s`.
std::optional<std::string> url_problem(std::string_view s) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
  std::size_t colon = s.find(':');
  // A colon index above zero also proves the text is not empty before s[0] is read.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(s[0])) return std::string("no scheme");
  for (std::size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::string("no scheme");
  }
  std::size_t pos = colon + 1;
  // Forms without an authority, such as "mailto:x", end here.
  if (s.substr(pos, 2) != "//") return std::string("no host");
  pos += 2;

  std::size_t auth_end = s.find_first_of("/?#", pos);
  if (auth_end == std::string_view::npos) auth_end = s.size();
  std::string_view authority = s.substr(pos, auth_end - pos);

  std::size_t host_start = pos;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    auto bad = check_chars(authority.substr(0, at), pos,
                           [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
    if (bad) return bad;
    host_start = pos + at + 1;
  }
  std::string_view host_port = s.substr(host_start, auth_end - host_start);
  std::string_view host;
  std::string_view port;
  // An IP literal is handled apart because its own colons would be mistaken for the port
  // separator.
  if (!host_port.empty() && host_port[0] == '[') {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return fmt::format("invalid IP literal at position {}", host_start);
    std::string_view literal = host_port.substr(1, close - 1);
    if (!is_ipv6(literal) && !is_ip_future(literal))
      return fmt::format("invalid IP literal at position {}", host_start);
    // The brackets stay in `host`, so the empty-host test below concerns only the unbracketed
    // form.
    host = host_port.substr(0, close + 1);
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fmt::format("invalid character at position {}", host_start + close + 1);
      port = after.substr(1);
    }
  } else {
    // When there is no colon, port_colon is npos and the substr takes everything as host. An extra
    // colon stays in the host and is refused there, so an IPv6 address needs its brackets.
    std::size_t port_colon = host_port.rfind(':');
    host = host_port.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port = host_port.substr(port_colon + 1);
    auto bad = check_chars(host, host_start, [](char c) { return is_unreserved(c) || is_sub_delim(c); });
    if (bad) return bad;
  }
  if (host.empty()) return std::string("no host");
  for (std::size_t i = 0; i < port.size(); ++i)
    if (!is_digit(port[i])) return fmt::format("invalid port at position {}", auth_end - port.size() + i);

  // path-abempty, then "?" query, then "#" fragment.
  std::size_t query = s.find('?', auth_end);
  std::size_t fragment = s.find('#', auth_end);
  if (query != std::string_view::npos && fragment != std::string_view::npos && query > fragment)
    query = std::string_view::npos;  // a '?' inside the fragment belongs to it
  // npos is the largest size_t, so min picks whichever mark exists and yields npos only when both
  // are missing.
  std::size_t path_end = std::min(query, fragment);
  if (path_end == std::string_view::npos) path_end = s.size();
  // The authority stopped at '/', '?', '#' or the end, so the path is empty or starts with '/'.
  auto bad = check_chars(s.substr(auth_end, path_end - auth_end), auth_end,
                         [](char c) { return is_pchar(c) || c == '/'; });
  if (bad) return bad;
  auto query_or_fragment = [](char c) { return is_pchar(c) || c == '/' || c == '?'; };
  if (query != std::string_view::npos) {
    std::size_t end = fragment == std::string_view::npos ? s.size() : fragment;
    bad = check_chars(s.substr(query + 1, end - query - 1), query + 1, query_or_fragment);
    if (bad) return bad;
  }
  if (fragment != std::string_view::npos) {
    // Starts after the first '#'; a second one is not in the allowed set and is reported as an
    // invalid character.
    bad = check_chars(s.substr(fragment + 1), fragment + 1, query_or_fragment);
    if (bad) return bad;
  }
  return std::nullopt;
}

// --- Conversions ---

std::string kind_name(const Value& value) {
  if (const Json* j = value.json()) {
    switch (j->type()) {
      case Json::value_t::null:
        return "null";
      case Json::value_t::boolean:
        return "boolean";
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        return "number";
      case Json::value_t::string:
        return "text";
      case Json::value_t::array:
        return "sequence";
      case Json::value_t::object:
        return "mapping";
      default:
        return "binary data";
    }
  }
  if (value.datetime()) return "date-time";
  if (value.duration()) return "time span";
  return "object";
}

// One character per UTF-8 code point; a byte that starts no valid sequence is a
// character of its own.
std::size_t utf8_length(std::string_view s, std::size_t pos) noexcept {
  // `pos` must lie inside the text. The result is at least 1 and never reaches past the end, so
  // the loop in to_list finishes exactly at the text's size.
  auto b = static_cast<unsigned char>(s[pos]);
  // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (pos + len > s.size()) return 1;
  for (std::size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(s[pos + i]) & 0xC0) != 0x80) return 1;
  return len;
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) noexcept {
  constexpr std::string_view BLANKS = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return std::nullopt;
  // Blanks are trimmed at both ends only; one inside, as in "1 2" or "- 5", fails the digit test.
  text = text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A sign with no digits after it is no number.
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  std::int64_t v = 0;
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    int d = c - '0';
    // Tests before multiplying, because signed overflow is undefined. Division truncates towards
    // zero, which makes the limit exact: with v = -922337203685477580, a next digit of 8 reaches
    // the minimum and is accepted, while 9 is refused.
    if (v < (MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so "9223372036854775808" is refused although the
    // same digits with a minus sign are accepted.
    if (v == MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

// POSTGRES_NAME_REGEX over the whole text. Matched by hand: std::regex of
// GCC 12 trips -Wmaybe-uninitialized in sanitizer builds.
bool matches_postgres_name(std::string_view s) noexcept {
  auto lower_or_underscore = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  // "_a1" passes; "1a", "Ab" and empty text do not. The emptiness test must come first because
  // s[0] is read next.
  if (s.empty() || !lower_or_underscore(s[0])) return false;
  for (char c : s.substr(1))
    if (!lower_or_underscore(c) && !is_digit(c)) return false;
  return true;
}

}  // namespace

std::optional<std::string> UrlSchema::problem(const Value& value) const {
  const std::string* text = value.text();
  if (!text) return std::string("not text");
  return url_problem(*text);
}

bool parseable_datetime(const Value& value) noexcept {
  const std::string* text = value.text();
  if (!text) return false;
  // Only success matters here and the parsed moment is dropped. The function is noexcept, so an
  // exception that got out would end the program.
  try {
    parse_canonical(*text);
    return true;
  } catch (...) {
    return false;
  }
}

bool is_uuid(const Value& value) noexcept {
  const std::string* text = value.text();
  if (!text) return false;
  std::string_view s = *text;
  constexpr std::string_view URN = "urn:uuid:";
  if (s.size() >= URN.size()) {
    bool urn = true;
    for (std::size_t i = 0; i < URN.size(); ++i)
      if ((s[i] | 0x20) != URN[i]) urn = false;  // letters in either case
    if (urn) s.remove_prefix(URN.size());
  }
  // The prefix is already gone, so braces are accepted after it as well as on their own. The size
  // test also protects front() and back() from empty text.
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  if (s.size() == 32) return all_hex(s);
  if (s.size() == 36) {
    // The hyphens divide the digits into groups of 8, 4, 4, 4 and 12, each tested below so that a
    // hyphen elsewhere fails.
    for (std::size_t dash : {8u, 13u, 18u, 23u})
      if (s[dash] != '-') return false;
    return all_hex(s.substr(0, 8)) && all_hex(s.substr(9, 4)) && all_hex(s.substr(14, 4)) &&
           all_hex(s.substr(19, 4)) && all_hex(s.substr(24, 12));
  }
  return false;
}

namespace checks {

Value url(const Value& value) {
  if (auto problem = URL_SCHEMA.problem(value))
    throw ValueError(fmt::format("Not a url: {} ({})", value.str(), *problem));
  return value;
}

Value is_datetime(const Value& value) {
  // Canonical text is accepted as it stands and returned as text, not converted to a date-time,
  // even with coercion on.
  if (value.datetime() || parseable_datetime(value)) return value;
  throw ValueError(fmt::format("Not a datetime: {}", value.str()));
}

Value is_timedelta(const Value& value) {
  if (value.duration()) return value;
  throw ValueError(fmt::format("Not a timedelta: {}", value.str()));
}

Value is_non_empty_dict(const Value& value) {
  const Json* j = value.json();
  if (j && j->is_object() && !j->empty()) return value;
  throw ValueError(fmt::format("Not a non-empty dict: {}", value.str()));
}

Value is_mapping(const Value& value) {
  const Json* j = value.json();
  if (j && j->is_object()) return value;
  throw ValueError("Not a mapping: " + value.str());
}

Value is_postgres_name(const Value& value) {
  const std::string* text = value.text();
  if (text && matches_postgres_name(*text)) return value;
  throw ValueError(fmt::format("Not a valid Postgres name ({}): {}", POSTGRES_NAME_REGEX, value.str()));
}

// Makes no test of its own, so in a list of alternatives null_marker has to stand before it to
// keep null as null.
Value to_text(const Value& value) { return Value(value.str()); }

Value to_mapping(const Value& value) {
  const Json* j = value.json();
  if (j && j->is_object()) return value;
  // Empty text counts as an empty mapping; any other text falls through to the error below.
  if (const std::string* text = value.text(); text && text->empty()) return Value(Json::object());
  if (!j || !j->is_array())
    throw ValueError(fmt::format("cannot convert {} to a mapping: {}", kind_name(value), value.str()));
  Json out = Json::object();
  for (std::size_t i = 0; i < j->size(); ++i) {
    const Json& pair = (*j)[i];
    if (!pair.is_array() || pair.size() != 2)
      throw ValueError(fmt::format("mapping element #{} is not a key/value pair: {}", i, Value(pair).str()));
    const Json& key = pair[0];
    if (key.is_array() || key.is_object())
      throw ValueError(
          fmt::format("mapping element #{} has a key that is not a scalar: {}", i, Value(key).str()));
    // A later pair replaces an earlier one with the same key text: [["a",1],["a",2]] becomes
    // {"a":2}. Scalar keys that are not text are stored under their text form, since JSON object
    // keys are strings.
    out[Value(key).str()] = pair[1];
  }
  return Value(std::move(out));
}

Value to_list(const Value& value) {
  const Json* j = value.json();
  if (j && j->is_array()) return value;
  if (const std::string* text = value.text()) {
    Json out = Json::array();
    // Splits by character, not by byte: "aé" is three bytes and gives two elements. Empty text
    // gives an empty list.
    for (std::size_t i = 0; i < text->size();) {
      std::size_t n = utf8_length(*text, i);
      out.push_back(text->substr(i, n));
      i += n;
    }
    return Value(std::move(out));
  }
  if (j && j->is_object()) {
    // Only the keys go into the list; the values are dropped.
    Json out = Json::array();
    for (auto it = j->begin(); it != j->end(); ++it) out.push_back(it.key());
    return Value(std::move(out));
  }
  throw ValueError(fmt::format("cannot convert {} to a list: {}", kind_name(value), value.str()));
}

// Converts booleans, numbers and whole-number text to a signed 64-bit integer. Kinds or magnitudes
// that do not fit leave the switch and share the error at the end, while bad text has a message of
// its own.
Value to_integer(const Value& value) {
  if (const Json* j = value.json()) {
    switch (j->type()) {
      case Json::value_t::boolean:
        return Value(j->get<bool>() ? 1 : 0);
      case Json::value_t::number_integer:
        return value;
      case Json::value_t::number_unsigned:
        // The comparison is made in unsigned arithmetic, before the cast, so a value above the
        // signed maximum is refused and does not turn negative.
        if (j->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return Value(static_cast<std::int64_t>(j->get<std::uint64_t>()));
        break;
      case Json::value_t::number_float: {
        // Drops the fraction towards zero, so -2.7 gives -2. The upper bound below is strict
        // because 2^63 is exact as a double but one more than the largest int64.
        double x = std::trunc(j->get<double>());
        // The range check also refuses NaN and the infinities.
        if (x >= -9223372036854775808.0 && x < 9223372036854775808.0)
          return Value(static_cast<std::int64_t>(x));
        break;
      }
      case Json::value_t::string:
        // Text must already be whole: "1.5" is refused, while the number 1.5 gives 1.
        if (auto n = parse_whole_number(j->get_ref<const std::string&>())) return Value(*n);
        throw ValueError(fmt::format("invalid literal for a whole number: '{}'", value.str()));
      default:
        break;
    }
  }
  throw ValueError(fmt::format("cannot convert {} to a whole number: {}", kind_name(value), value.str()));
}

}  // namespace checks

}  // namespace omblen::validator
