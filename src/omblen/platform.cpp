/*
 * Joins paths and checks file names by their text alone, without asking the file system. The rules
 * share is_separator(), so a backslash separates only on Windows and is an ordinary character on
 * POSIX.
 */
#include "omblen/platform.hpp"

namespace omblen {

namespace {

bool is_separator(Platform platform, char c) noexcept {
  return c == '/' || (platform == Platform::Windows && c == '\\');
}

bool has_drive(std::string_view p) noexcept {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

bool is_absolute(Platform platform, std::string_view p) noexcept {
  if (p.empty()) return false;
  if (platform == Platform::Posix) return p.front() == '/';
  // A drive prefix is enough: even "C:x" replaces the left side in path_join().
  return is_separator(platform, p.front()) || has_drive(p);
}

}  // namespace

std::string path_join(Platform platform, std::string_view a, std::string_view b) {
  if (a.empty() || is_absolute(platform, b)) return std::string(b);
  std::string out(a);
  // A bare drive ("C:") names that drive's current directory; no separator.
  bool bare_drive = platform == Platform::Windows && a.size() == 2 && has_drive(a);
  // On Windows "C:\a" and "x" give "C:\a\x", but "C:" and "x" give "C:x". An empty b still gets
  // the separator: "a" becomes "a/" on POSIX.
  if (!is_separator(platform, a.back()) && !bare_drive) out += platform == Platform::Windows ? '\\' : '/';
  out += b;
  return out;
}

bool is_plain_component(Platform platform, std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '\0' || is_separator(platform, c)) return false;
  return true;
}

}  // namespace omblen
