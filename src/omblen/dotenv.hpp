// Reader of ".env" files into the process environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace omblen {

// Parses ".env" text: KEY=VALUE lines, optional "export " before the key,
// single- or double-quoted values (double quotes with backslash escapes;
// single quotes only \' and \\), values in quotes may span lines, "#"
// comments (full-line, or after a blank in an unquoted value), blank lines
// ignored. Malformed lines are skipped.
std::map<std::string, std::string> parse_dotenv(std::string_view text);

// Looks for a file named ".env" in `start_dir` and then in each parent
// directory up to the root; returns its path, or absent.
std::optional<std::string> find_dotenv(const std::string& start_dir);

// Finds and loads ".env" from `start_dir` upwards into the environment. A
// variable that the environment already holds is kept (the file never
// overrides). Returns the file loaded, or absent when none was found.
// Throws IOError when a found file cannot be read.
std::optional<std::string> load_dotenv(const std::string& start_dir);

}  // namespace omblen
