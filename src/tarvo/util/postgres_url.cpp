/*
 * Joins optional parts into one PostgreSQL URL: credentials, host and port, database, and a single
 * options parameter carrying settings as "-c name=value" words. Credentials and settings pass
 * through the same byte encoder, and a schema is turned into one more setting before the query is
 * built.
 */
#include "tarvo/util/postgres_url.hpp"

#include <fmt/format.h>

#include "omblen/errors.hpp"

namespace tarvo::util {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encoding of every byte but the unreserved ones; `plus_for_space`
// gives the form encoding of a query value.
std::string encode(const std::string& s, bool plus_for_space) {
  std::string out;
  // Unsigned, so that bytes above 0x7F format as two hex digits (0xC3 gives %C3) and not as a
  // negative number.
  for (unsigned char c : s) {
    if (unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ' && plus_for_space)
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

std::string postgres_url(const PostgresUrlParts& parts) {
  const auto& [hostname, port, database, schema, username, password, options] = parts;
  // Credentials are encoded so that ":", "@", "/" or "?" in them cannot change
  // where the URL points.
  std::string credentials;
  if (username) {
    credentials = encode(*username, false);
    if (password) credentials += ":" + encode(*password, false);
    credentials += "@";
  }

  std::string host = hostname.value_or("localhost");
  if (port) host += ":" + *port;

  std::vector<UrlOption> all = options;
  if (schema) {
    // Compared by name alone, so a search_path option without a value clashes too.
    for (const auto& [name, value] : options)
      if (name == "search_path")
        throw omblen::ValueError("Cannot specify both schema and search_path keyword arguments");
    all.emplace_back("search_path", *schema);
  }

  std::string url = "postgresql://" + credentials + host + "/" + database.value_or("postgres");
  if (!all.empty()) {
    std::string text;
    // Option lock_timeout=5 with schema s gives "?options=-c+lock_timeout%3D5+-c+search_path%3Ds";
    // when no option has a value, the URL ends in "?options=".
    for (const auto& [name, value] : all) {
      if (!value) continue;
      if (!text.empty()) text += ' ';
      text += "-c " + name + "=" + *value;
    }
    url += "?options=" + encode(text, true);
  }
  return url;
}

}  // namespace tarvo::util
