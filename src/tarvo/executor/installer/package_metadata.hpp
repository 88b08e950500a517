// Installed package metadata: a package's version is the "Version:" line of
// its pkg-config file ({name}.pc), looked up by name on the package search
// path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::executor::installer {

// The name with every character removed that is not an ASCII letter, "-" or
// "_" ("velder 2.x" gives "velderx", "tarvo==1.4.0" gives "tarvo").
std::string clean_package_name(std::string_view name);

// The process's package search path: the directories of PKG_CONFIG_PATH (";"
// between them on Windows, ":" elsewhere; read once, on first use), then the
// install prefix's pkgconfig directories, then the folders appended at run
// time (an extension folder holds its packages' .pc files at its top level).
// Thread-safe.
std::vector<std::string> package_search_path();

// Appends `dir` to the process's package search path unless it is on it
// already. Thread-safe.
void append_package_search_path(const std::string& dir);

// The version of the package `name` from the first directory of `path` that
// holds its .pc file: {name}.pc, else the name in lower case with runs of
// "-", "_" and "." written as "-" or as "_". Absent when no directory holds
// one. Throws omblen::IOError when a file exists but cannot be read, and
// omblen::ValueError when it has no "Version:" line or uses an undefined
// variable.
std::optional<std::string> installed_version(std::string_view name, const std::vector<std::string>& path);
std::optional<std::string> installed_version(std::string_view name);

}  // namespace tarvo::executor::installer
