// The YAML reader of logging configurations: plain mappings, lists and
// scalars with merge keys, as JSON.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "omblen/errors.hpp"
#include "omblen/log/config.hpp"

namespace omblen::log {

namespace {

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// True when every character of `s` is in `allowed` (and there is one).
bool all_in(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// [eE][-+][0-9]+ or nothing.
bool exponent_or_empty(std::string_view s) {
  return s.empty() || (s.size() >= 3 && (s[0] == 'e' || s[0] == 'E') && (s[1] == '-' || s[1] == '+') &&
                       all_in(s.substr(2), "0123456789"));
}

// Expects the text without its sign. "12.5e+3" splits into "12", "5" and "e+3". A dot is required
// and an exponent needs its sign, so "1e5" and "1.5e3" stay text; "5." and ".5" are numbers, a
// lone "." is not.
bool is_float_text(std::string_view s) {
  std::size_t dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view whole = s.substr(0, dot), rest = s.substr(dot + 1);
  std::size_t e = rest.find_first_of("eE");
  std::string_view fraction = rest.substr(0, e), exp = e == std::string_view::npos ? "" : rest.substr(e);
  if (!fraction.empty() && !all_in(fraction, "0123456789_")) return false;
  if (!exponent_or_empty(exp)) return false;
  if (whole.empty()) return !fraction.empty();
  return whole[0] >= '0' && whole[0] <= '9' && all_in(whole, "0123456789_");
}

// YAML 1.1 plain scalars as the common safe loaders resolve them.
Json plain_scalar(const std::string& text) {
  std::string_view s = text;
  // The empty string has to return here, because the sign test below reads s[0].
  if (one_of(s, {"~", "null", "Null", "NULL", ""})) return Json();
  if (one_of(s, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return true;
  if (one_of(s, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return false;
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return Json(std::nan(""));
  const bool negative = s[0] == '-';
  // From here on the checks see the text without its sign, which the results put back through
  // `negative`. The .nan words were compared before this, so a signed one stays text.
  std::string_view u = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  if (one_of(u, {".inf", ".Inf", ".INF"})) return Json(negative ? -HUGE_VAL : HUGE_VAL);
  auto integer = [&](std::string_view digits, int base) -> Json {
    std::string d;
    for (char c : digits)
      if (c != '_') d += c;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // value has to be wiped first.
    errno = 0;
    long long v = std::strtoll(d.c_str(), nullptr, base);
    // Digits that do not fit a long long, or that were nothing but underscores, leave the scalar
    // as its original text, sign and underscores included.
    if (d.empty() || errno == ERANGE) return Json(text);
    return Json(negative ? -v : v);
  };
  // A leading zero marks another base, so "0" alone needs its own test. "1_000" gives 1000.
  if (u == "0" || (!u.empty() && u[0] >= '1' && u[0] <= '9' && all_in(u, "0123456789_")))
    return integer(u, 10);
  // The prefix is cut off before conversion: "-0x1F" reads "1F" in base 16 and gives -31.
  if (u.size() > 2 && u.substr(0, 2) == "0x" && all_in(u.substr(2), "0123456789abcdefABCDEF_"))
    return integer(u.substr(2), 16);
  if (u.size() > 2 && u.substr(0, 2) == "0b" && all_in(u.substr(2), "01_")) return integer(u.substr(2), 2);
  // "010" gives 8. "08" is no octal number and has no dot, so it ends up as text.
  if (u.size() > 1 && u[0] == '0' && all_in(u.substr(1), "01234567_")) return integer(u.substr(1), 8);
  if (is_float_text(u)) {
    // strtod would stop at an underscore, so they are removed first: "1_0.5" gives 10.5.
    std::string d;
    for (char c : u)
      if (c != '_') d += c;
    double v = std::strtod(d.c_str(), nullptr);
    return Json(negative ? -v : v);
  }
  return Json(text);
}

Json to_json(const YAML::Node& node);

// A plain "<<" key (a quoted one is an ordinary key).
bool is_merge_key(const YAML::Node& key) {
  return key.IsScalar() && key.Scalar() == "<<" &&
         (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
}

[[noreturn]] void throw_bad_merge(const Json& found) {
  throw ValueError(
      fmt::format("expected a mapping or list of mappings for merging, but found {}", found.type_name()));
}

// Converts a node and, by recursion, everything below it. A tag that a node kind does not know is
// an error rather than being ignored, so a configuration cannot silently lose its meaning. An
// aliased node is converted again at each place that refers to it.
Json to_json(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      if (!tag.empty() && tag != "?" && tag != "!" && tag != "tag:yaml.org,2002:null")
        throw ValueError(fmt::format("could not determine a constructor for the tag '{}'", tag));
      return Json();
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      // yaml-cpp gives a quoted scalar the tag "!" and a plain one "?". So "yes" or "123" in
      // quotes stays text, while the plain forms become a boolean and a number.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Json(text);
      if (tag == "?" || tag.empty()) return plain_scalar(text);
      if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
          tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
        // An explicit tag does not force a conversion: the text is resolved as if plain, and the
        // result must fit the tag. "!!int 3" passes and "!!int 3.5" throws.
        Json v = plain_scalar(text);
        bool ok = (tag.ends_with(":int") && v.is_number_integer()) ||
                  (tag.ends_with(":float") && v.is_number()) || (tag.ends_with(":bool") && v.is_boolean()) ||
                  (tag.ends_with(":null") && v.is_null());
        if (!ok) throw ValueError(fmt::format("invalid value '{}' for the tag '{}'", text, tag));
        // An integer is accepted under the float tag but widened, so "!!float 3" gives 3.0.
        return tag.ends_with(":float") ? Json(v.get<double>()) : v;
      }
      throw ValueError(fmt::format("could not determine a constructor for the tag '{}'", tag));
    }
    case YAML::NodeType::Sequence: {
      if (tag != "?" && tag != "!" && !tag.empty() && tag != "tag:yaml.org,2002:seq")
        throw ValueError(fmt::format("could not determine a constructor for the tag '{}'", tag));
      Json out = Json::array();
      for (const auto& item : node) out.push_back(to_json(item));
      return out;
    }
    case YAML::NodeType::Map: {
      if (tag != "?" && tag != "!" && !tag.empty() && tag != "tag:yaml.org,2002:map")
        throw ValueError(fmt::format("could not determine a constructor for the tag '{}'", tag));
      // yaml-cpp leaves merge keys to the application: the merged entries
      // come first, so that the mapping's own keys replace them.
      Json merged = Json::object();
      bool merging = false;
      const auto merge = [&](const Json& from) {
        for (const auto& [k, v] : from.items()) merged[k] = v;
      };
      // Merge keys get a pass of their own, so that a "<<" written after the mapping's own keys
      // still yields to them.
      for (const auto& kv : node) {
        if (!is_merge_key(kv.first)) continue;
        merging = true;
        // The conversion resolves merge keys inside the merged mapping first, so chains of merges
        // work.
        Json value = to_json(kv.second);
        if (value.is_object()) {
          merge(value);
        } else if (value.is_array() && kv.second.IsSequence()) {
          // All items are checked before the first is merged. The list is then applied from its
          // end, later writes replacing earlier ones: for [{x: 1}, {x: 2, y: 3}] the result is x 1
          // and y 3.
          for (const Json& m : value)
            if (!m.is_object()) throw_bad_merge(m);
          // Of the mappings of a list, the first one wins.
          for (auto it = value.rbegin(); it != value.rend(); ++it) merge(*it);
        } else {
          throw_bad_merge(value);
        }
      }
      // Merging is shallow: an own key replaces the merged value whole, even when both are
      // mappings.
      Json out = merging ? std::move(merged) : Json::object();
      for (const auto& kv : node) {
        if (is_merge_key(kv.first)) continue;
        if (!kv.first.IsScalar() && !kv.first.IsNull())
          throw ValueError("found an unhashable key (a mapping or a list)");
        // JSON keys are strings, so the scalar's text is used unresolved: 1 and "1" are the same
        // key, and the later entry wins.
        std::string key = kv.first.IsNull() ? "null" : kv.first.Scalar();
        out[key] = to_json(kv.second);
      }
      return out;
    }
  }
  // Every node type above returns or throws; this return only covers a value outside the
  // enumeration.
  return Json();
}

}  // namespace

// Parser errors become ValueError, the type to_json itself throws for content it refuses. Empty
// text is no error and gives JSON null.
Json load_yaml(std::string_view text) {
  YAML::Node node;
  try {
    node = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw ValueError(e.what());
  }
  return to_json(node);
}

}  // namespace omblen::log
