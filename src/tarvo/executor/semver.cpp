/*
 * Turns version texts into SemVer values and orders them. Parsing peels the text from the right,
 * build part first, then pre-release, then the three numbers, and throws at the first piece that
 * breaks the rules. Comparison relies on those checks: numeric identifiers reach it without
 * leading zeros, so a SemVer filled in by hand must keep to that too.
 */
#include "tarvo/executor/semver.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarvo::executor {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2", and an empty text gives one empty piece;
// the callers' character checks then reject them. The views point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // No leading zeros, so the longer number is the larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // At equal length, text order is numeric order, so no conversion is needed and long numbers
    // cannot overflow.
    return a == b ? 0 : (a < b ? -1 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers come first
  return a == b ? 0 : (a < b ? -1 : 1);
}

}  // namespace

SemVer parse_semver(std::string_view text) {
  const auto invalid = [&] { return omblen::ValueError(fmt::format("{} is not valid SemVer string", text)); };
  std::string_view rest = text;
  SemVer v;
  // Cut before looking for "-", since build metadata may hold hyphens: "1.0.0+a-b" has no
  // pre-release.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto id : split_dots(build))
      if (!identifier_chars(id)) throw invalid();
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first hyphen separates; "1.0.0-a-b" has the single identifier "a-b".
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(dash + 1))) {
      if (!identifier_chars(id)) throw invalid();
      if (all_digits(id) && id.size() > 1 && id[0] == '0') throw invalid();
      v.prerelease.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3) throw invalid();
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view p = core[i];
    // Nineteen digits always fit in 64 bits, so std::stoull cannot go out of range.
    if (!all_digits(p) || (p.size() > 1 && p[0] == '0') || p.size() > 19) throw invalid();
    *fields[i] = std::stoull(std::string(p));
  }
  return v;
}

int semver_compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release comes before its release.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i)
    if (int c = compare_identifiers(a.prerelease[i], b.prerelease[i])) return c;
  // All shared identifiers are equal, so the shorter list comes first: "1.0.0-alpha" before
  // "1.0.0-alpha.1".
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

int semver_compare(std::string_view a, std::string_view b) {
  return semver_compare(parse_semver(a), parse_semver(b));
}

}  // namespace tarvo::executor
