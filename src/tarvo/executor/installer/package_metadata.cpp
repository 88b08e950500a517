#include "tarvo/executor/installer/package_metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>

#include "omblen/errors.hpp"
#include "omblen/file_system.hpp"
#include "omblen/files.hpp"
#include "omblen/mutex.hpp"
#include "omblen/platform.hpp"

namespace tarvo::executor::installer {

namespace {

struct SearchPath {
  omblen::Mutex mutex;
  std::vector<std::string> dirs GUARDED_BY(mutex);
};

// pkg-config's separator: ";" on Windows, whose paths hold ":".
void append_list(std::vector<std::string>& out, std::string_view list, char separator) {
  while (!list.empty()) {
    std::size_t end = list.find(separator);
    std::string_view dir = list.substr(0, end);
    if (!dir.empty() && std::find(out.begin(), out.end(), dir) == out.end()) out.emplace_back(dir);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
}

SearchPath& search_path() {
  static SearchPath* sp = [] {
    auto* p = new SearchPath;  // never destroyed: used until the process ends
    omblen::MutexLock lock(p->mutex);
    if (const char* env = std::getenv("PKG_CONFIG_PATH"))
      append_list(p->dirs, env, omblen::IS_WINDOWS ? ';' : ':');
    append_list(p->dirs, TARVO_PKGCONFIG_DIRS, ':');
    return p;
  }();
  return *sp;
}

bool is_regular_file(const std::string& path) {
  omblen::FileStatus st;
  return omblen::FileSystem::posix().stat(omblen::FileSystem::CWD, path, st) == 0 && st.regular;
}

// "\r" is stripped as well, so files with CRLF line endings give the same keys and values.
std::string trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Makes one pass and does not rescan what it inserts; stored variables are already expanded. With
// prefix=/usr, "${prefix}/lib$$x" becomes "/usr/lib$x". A "$" before any other character, or at
// the end, is kept as it is.
std::string expand(const std::string& value, const std::map<std::string, std::string>& vars,
                   const std::string& file) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value.compare(i, 2, "$$") == 0) {
      out += '$';
      ++i;
    } else if (value.compare(i, 2, "${") == 0) {
      std::size_t end = value.find('}', i + 2);
      if (end == std::string::npos)
        throw omblen::ValueError(fmt::format("Unterminated variable in {}", file));
      std::string name = value.substr(i + 2, end - i - 2);
      auto it = vars.find(name);
      if (it == vars.end())
        throw omblen::ValueError(fmt::format("Undefined variable '{}' in {}", name, file));
      out += it->second;
      i = end;
    } else {
      out += value[i];
    }
  }
  return out;
}

// The Version: field of a .pc file, its variables expanded.
std::string version_from_pc(const std::string& file) {
  std::istringstream in(omblen::read_file(file));
  std::map<std::string, std::string> vars;
  for (std::string line; std::getline(in, line);) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    // Whichever of ":" and "=" comes first decides the kind of line: "a=b:c" defines a variable,
    // "Version: 1=2" is a field.
    std::size_t sep = line.find_first_of(":=");
    if (sep == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, sep));
    std::string value = trim(std::string_view(line).substr(sep + 1));
    // Reading stops at the first Version field, so a variable defined below it is unknown to it.
    if (line[sep] == '=')
      vars[key] = expand(value, vars, file);
    else if (key == "Version")
      return expand(value, vars, file);
  }
  throw omblen::ValueError(fmt::format("Package file {} has no Version: field", file));
}

// The spelling as given comes first, then the two lower-case forms without duplicates:
// "Velder_.Core" gives "Velder_.Core", "velder-core" and "velder_core", while "velder" gives just
// itself.
std::vector<std::string> file_names(std::string_view name) {
  std::vector<std::string> names{std::string(name)};
  std::string dash, under;
  bool in_run = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (!in_run) {
        dash += '-';
        under += '_';
      }
      in_run = true;
      continue;
    }
    in_run = false;
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    dash += l;
    under += l;
  }
  for (auto* n : {&dash, &under})
    if (std::find(names.begin(), names.end(), *n) == names.end()) names.push_back(*n);
  return names;
}

}  // namespace

std::string clean_package_name(std::string_view name) {
  std::string out;
  for (char c : name)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_') out += c;
  return out;
}

std::vector<std::string> package_search_path() {
  SearchPath& sp = search_path();
  omblen::MutexLock lock(sp.mutex);
  return sp.dirs;
}

void append_package_search_path(const std::string& dir) {
  SearchPath& sp = search_path();
  omblen::MutexLock lock(sp.mutex);
  // Search and append share one lock, so two threads adding the same folder cannot both append it.
  if (std::find(sp.dirs.begin(), sp.dirs.end(), dir) == sp.dirs.end()) sp.dirs.push_back(dir);
}

std::optional<std::string> installed_version(std::string_view name, const std::vector<std::string>& path) {
  // An empty or path-like name names no file on the path.
  if (!omblen::is_plain_component(omblen::Platform::Posix, name)) return std::nullopt;
  const std::vector<std::string> names = file_names(name);
  // Folder order outranks spelling: a lower-case match in an early folder beats the exact name in
  // a later one. Once a file is found, an error in reading it ends the lookup; later folders are
  // not tried.
  for (const auto& dir : path)
    for (const auto& n : names) {
      std::string file = omblen::path_join(omblen::Platform::Posix, dir, n + ".pc");
      if (is_regular_file(file)) return version_from_pc(file);
    }
  return std::nullopt;
}

std::optional<std::string> installed_version(std::string_view name) {
  return installed_version(name, package_search_path());
}

}  // namespace tarvo::executor::installer
