#include "tarvo/util/postgres_url.hpp"

#include <fmt/format.h>

#include <cctype>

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
    for (const auto& [name, value] : options)
      if (name == "search_path")
        throw omblen::ValueError("Cannot specify both schema and search_path keyword arguments");
    all.emplace_back("search_path", *schema);
  }

  // Encoded too, so that "?" or "/" in a name cannot start the query.
  std::string url = "postgresql://" + credentials + host + "/" + encode(database.value_or("postgres"), false);
  if (!all.empty()) {
    std::string text;
    for (const auto& [name, value] : all) {
      if (!value) continue;
      if (!text.empty()) text += ' ';
      // libpq splits the options at blanks unless a backslash escapes them:
      // escaped, a value stays one setting whatever it holds.
      text += "-c " + name + "=";
      for (char c : *value) {
        if (c == '\\' || std::isspace(static_cast<unsigned char>(c))) text += '\\';
        text += c;
      }
    }
    url += "?options=" + encode(text, true);
  }
  return url;
}

}  // namespace tarvo::util
