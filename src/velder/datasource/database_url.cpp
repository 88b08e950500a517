/*
 * Turns a database URL into libpq keyword/value pairs, and hides the password wherever such a URL
 * may be shown. Parsing cuts the raw text into parts first and decodes each piece afterwards, so
 * an escaped delimiter stays data; authority, path and query then feed one parameter list in that
 * order, which lets later pairs replace earlier ones. The check works separately from parsing: it
 * hands the validator one URL per host and rewrites its error text. Both report failures as
 * ValueError with the password masked, and no state is kept between calls.
 */
#include "velder/datasource/database_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/validator/validators.hpp"

namespace velder::datasource {

namespace {

// The raw pieces of one URL, still percent-encoded; parse_database_url decodes them field by
// field.
struct Parts {
  std::string scheme;
  std::string authority;  // between "//" and the path, query or fragment
  std::string path;       // from "/" on, without query and fragment
  std::string query;      // after "?", without the fragment
  bool has_query = false;
};

// Splits at the first "://". Nothing is decoded.
std::optional<Parts> split(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  Parts p;
  p.scheme = url.substr(0, sep);
  std::string rest = url.substr(sep + 3);
  // The fragment goes first, so that a "?" or "/" behind "#" cannot be taken for the start of a
  // query or path.
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
  const auto end = rest.find_first_of("/?");
  p.authority = rest.substr(0, end);
  // Without a path or query, both stay empty and has_query stays false.
  if (end == std::string::npos) return p;
  rest.erase(0, end);
  const auto q = rest.find('?');
  p.path = rest.substr(0, q);
  if (q != std::string::npos) {
    p.has_query = true;
    p.query = rest.substr(q + 1);
  }
  return p;
}

// The value of one hex digit in either case, or -1, which percent_decode turns into a failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// nullopt for a bad escape or a decoded NUL (libpq takes C strings).
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus_is_blank) {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
      // "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%3D" this is 3 * 16 + 13 = 61, the character "=".
      const char decoded = static_cast<char>(hi * 16 + lo);
      if (decoded == '\0') return std::nullopt;
      out += decoded;
      i += 2;
    } else if (c == '\0') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

// Replaces the value in place when the keyword is already there, so each keyword occurs once and
// keeps its first position while the last value wins.
void set_param(ConnectionParams& params, std::string keyword, std::string value) {
  for (auto& [k, v] : params)
    if (k == keyword) {
      v = std::move(value);
      return;
    }
  params.emplace_back(std::move(keyword), std::move(value));
}

// False for empty text, so the caller tests for an absent port before asking.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Applies authority, path and query in turn through set_param; the query comes last because its
// keywords override the others.
ConnectionParams parse_database_url(const std::string& url) {
  const auto fail = [&url](const std::string& reason) -> omblen::ValueError {
    return omblen::ValueError(fmt::format("Not a PostgreSQL URL: {} ({})", mask_password(url), reason));
  };
  const auto decode = [&fail](std::string_view s, bool plus_is_blank, const char* what) {
    auto d = percent_decode(s, plus_is_blank);
    if (!d) throw fail(fmt::format("bad percent-escape in the {}", what));
    return *d;
  };

  const std::optional<Parts> parts = split(url);
  if (!parts) throw fail("no scheme");
  if (parts->scheme != "postgresql" && parts->scheme != "postgres")
    throw fail(fmt::format("scheme {} is not postgresql", parts->scheme));

  ConnectionParams params;
  std::string hostports = parts->authority;
  // The last "@" ends the user part, so an unescaped "@" in a password survives: "u:p@ss@h" gives
  // password "p@ss" and host "h".
  if (auto at = hostports.rfind('@'); at != std::string::npos) {
    const std::string userinfo = hostports.substr(0, at);
    hostports.erase(0, at + 1);
    const auto colon = userinfo.find(':');
    const std::string user = decode(userinfo.substr(0, colon), false, "user name");
    // An empty user name sets no keyword, whereas a colon with nothing behind it does set an empty
    // password.
    if (!user.empty()) set_param(params, "user", user);
    if (colon != std::string::npos)
      set_param(params, "password", decode(userinfo.substr(colon + 1), false, "password"));
  }

  // One or more host[:port], separated by commas; a bracketed host is an IPv6
  // literal.
  std::string hosts, ports;
  // Hosts and ports grow in step, one entry per list item, because libpq pairs them by position:
  // "a:5432,b" gives "a,b" and "5432,", the empty entry meaning the default port.
  bool any_port = false;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const auto comma = hostports.find(',', start);
    std::string_view item = std::string_view(hostports).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string_view host = item, port;
    // The brackets are dropped here, and only ":port" or nothing may follow them; the colons
    // inside the literal are never searched for a port.
    if (!item.empty() && item.front() == '[') {
      const auto close = item.find(']');
      if (close == std::string_view::npos) throw fail("unclosed [ in the host");
      host = item.substr(1, close - 1);
      std::string_view after = item.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') throw fail("text after the bracketed host");
        port = after.substr(1);
      }
    } else if (auto colon = item.rfind(':'); colon != std::string_view::npos) {
      host = item.substr(0, colon);
      port = item.substr(colon + 1);
    }
    if (!port.empty() && !all_digits(port)) throw fail("the port is not a number");
    // The length test comes first, so std::stoi sees at most five digits and cannot overflow.
    if (!port.empty() &&
        (port.size() > 5 || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535))
      throw fail("the port is not from 1 to 65535");
    if (!first) {
      hosts += ',';
      ports += ',';
    }
    hosts += decode(host, false, "host");
    ports += std::string(port);
    any_port = any_port || !port.empty();
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // A list of nothing but commas names no host, so the keyword is left out; likewise the port
  // keyword is set only if some item gave one.
  if (!hosts.empty() && hosts.find_first_not_of(',') != std::string::npos) set_param(params, "host", hosts);
  if (any_port) set_param(params, "port", ports);

  // A path of just "/" sets no database name.
  if (parts->path.size() > 1)
    set_param(params, "dbname", decode(parts->path.substr(1), false, "database name"));

  if (parts->has_query && !parts->query.empty()) {
    std::size_t from = 0;
    // A trailing "&" leaves from equal to the query's size; the last pair is then empty and
    // skipped, as are those between doubled "&".
    while (from <= parts->query.size()) {
      const auto amp = parts->query.find('&', from);
      const std::string pair =
          parts->query.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
      if (!pair.empty()) {
        // Splitting at the first "=" before decoding keeps later ones in the value:
        // "options=-c+lock_timeout%3D5s" yields "-c lock_timeout=5s".
        const auto eq = pair.find('=');
        if (eq == std::string::npos) throw fail("a query pair without =");
        const std::string keyword = decode(pair.substr(0, eq), true, "query");
        if (keyword.empty()) throw fail("a query pair without a keyword");
        set_param(params, keyword, decode(pair.substr(eq + 1), true, "query"));
      }
      if (amp == std::string::npos) break;
      from = amp + 1;
    }
  }
  return params;
}

std::string mask_password(const std::string& url) {
  const auto sep = url.find("://");
  const std::size_t auth_start = sep == std::string::npos ? 0 : sep + 3;
  const auto auth_end = url.find_first_of("/?#", auth_start);
  const std::string_view authority = std::string_view(url).substr(
      auth_start, auth_end == std::string::npos ? std::string::npos : auth_end - auth_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return url;
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return url;
  std::string out = url;
  out.replace(auth_start + colon + 1, at - colon - 1, "***");
  return out;
}

void check_database_url(const std::string& url) {
  // A host list (libpq's failover form) is checked one host at a time: the
  // generic URL check knows one host only.
  std::vector<std::string> variants;
  const auto sep = url.find("://");
  if (sep != std::string::npos) {
    const std::size_t auth_start = sep + 3;
    const std::size_t auth_end = std::min(url.find_first_of("/?#", auth_start), url.size());
    const std::string authority = url.substr(auth_start, auth_end - auth_start);
    const auto at = authority.rfind('@');
    const std::size_t hosts_start = at == std::string::npos ? 0 : at + 1;
    if (authority.find(',', hosts_start) != std::string::npos) {
      const std::string head = url.substr(0, auth_start + hosts_start), tail = url.substr(auth_end);
      const std::string hosts = authority.substr(hosts_start);
      std::size_t from = 0;
      for (;;) {
        const auto comma = hosts.find(',', from);
        variants.push_back(head + hosts.substr(from, comma == std::string::npos ? comma : comma - from) +
                           tail);
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    }
  }
  if (variants.empty()) variants.push_back(url);
  for (const std::string& v : variants) {
    try {
      omblen::validator::check_argument(omblen::validator::url, omblen::validator::Value(v));
    } catch (const omblen::ValueError& e) {
      // The message may quote the single-host variant, which a search for the full URL would miss,
      // so both are redacted.
      throw omblen::ValueError(redact_url(redact_url(e.what(), v), url));
    }
  }
}

std::string redact_url(std::string text, const std::string& url) {
  const std::string masked = mask_password(url);
  // An empty URL would match at every position, and one without a password needs no change.
  if (url.empty() || masked == url) return text;
  // The search resumes behind the inserted text, so a replacement is not scanned again.
  for (auto pos = text.find(url); pos != std::string::npos; pos = text.find(url, pos + masked.size()))
    text.replace(pos, url.size(), masked);
  return text;
}

}  // namespace velder::datasource
