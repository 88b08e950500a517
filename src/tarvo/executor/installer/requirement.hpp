// Package requirements as the installer takes them: a name, optional extras
// in brackets and optional version constraints ("ops-sample[cli]>=1.0,<2").
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "omblen/errors.hpp"

namespace tarvo::executor::installer {

// A requirement text that does not parse.
class InvalidRequirement : public omblen::ValueError {
 public:
  using omblen::ValueError::ValueError;
};

struct VersionConstraint {
  std::string op;       // "==", "!=", "<=", ">=", "<", ">", "~=" or "==="
  std::string version;  // as written
  std::string str() const { return op + version; }
};

struct Requirement {
  std::string name;
  std::set<std::string> extras;
  std::vector<VersionConstraint> constraints;

  // The normalised text form: the name, the extras sorted and joined by ","
  // in brackets, the constraints sorted and joined by ","; no blanks.
  std::string str() const;
};

// Parses a requirement. Versions must be PEP 440 versions ("==" and "!=" also
// take a trailing ".*"; "===" takes any text). Markers and URLs are not
// accepted. Throws InvalidRequirement naming the text and the problem.
Requirement parse_requirement(std::string_view text);

}  // namespace tarvo::executor::installer
