// Semantic Versioning 2.0.0 texts and their precedence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "omblen/errors.hpp"

namespace tarvo::executor {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
  std::string build;                    // ignored by precedence
};

// Parses "MAJOR.MINOR.PATCH[-prerelease][+build]". Throws omblen::ValueError
// naming the text for anything else (leading zeros, empty identifiers, a "v"
// prefix, missing parts).
SemVer parse_semver(std::string_view text);

// -1, 0 or 1 by precedence (build metadata ignored); parses both texts.
int semver_compare(std::string_view a, std::string_view b);
int semver_compare(const SemVer& a, const SemVer& b);

}  // namespace tarvo::executor
