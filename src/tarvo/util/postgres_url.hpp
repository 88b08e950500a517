// PostgreSQL connection URLs as the factories build them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::util {

// One further named option; an absent value still makes the URL carry a query.
using UrlOption = std::pair<std::string, std::optional<std::string>>;

// What a URL is built from; each part may be absent. (The initialisers let
// callers name only the parts they give without a warning.)
struct PostgresUrlParts {
  std::optional<std::string> hostname{};  // absent: the loopback interface's name
  std::optional<std::string> port{};
  std::optional<std::string> database{};  // absent: "postgres"
  std::optional<std::string> schema{};    // becomes the option search_path, passed last
  std::optional<std::string> username{};
  std::optional<std::string> password{};  // used only with a username
  std::vector<UrlOption> options{};       // further named options, in this order
};

// postgresql://[user[:password]@]host[:port]/database[?options=...]. The user
// name, the password and the database are percent-encoded; in each option's
// value blanks and backslashes are escaped with a backslash, so that libpq
// takes it as one setting. Host and port go in as given (db_url checks them).
// omblen::ValueError when both a schema and a search_path option are given.
std::string postgres_url(const PostgresUrlParts& parts = {});

}  // namespace tarvo::util
