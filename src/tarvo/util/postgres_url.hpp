// PostgreSQL connection URLs as the factories build them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::util {

// One further named option; an absent value still makes the URL carry a query.
using UrlOption = std::pair<std::string, std::optional<std::string>>;

// postgresql://[user[:password]@]host[:port]/database[?options=...]. The hostname
// defaults to the loopback interface's name, the database to "postgres". A
// schema becomes the option search_path (passed last); both a schema and a
// search_path option: omblen::ValueError
// "Cannot specify both schema and search_path keyword arguments".
std::string postgres_url(std::optional<std::string> hostname = std::nullopt,
                         std::optional<std::string> port = std::nullopt,
                         std::optional<std::string> database = std::nullopt,
                         std::optional<std::string> schema = std::nullopt,
                         std::optional<std::string> username = std::nullopt,
                         std::optional<std::string> password = std::nullopt,
                         const std::vector<UrlOption>& options = {});

}  // namespace tarvo::util
