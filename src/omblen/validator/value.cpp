#include "omblen/validator/value.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "omblen/errors.hpp"

namespace omblen::validator {

namespace {

std::string json_text(const Json& j) {
  if (j.is_string()) return j.get_ref<const std::string&>();
  if (j.is_number_float() && !std::isfinite(j.get<double>())) {
    double x = j.get<double>();
    return std::isnan(x) ? "nan" : x > 0 ? "inf" : "-inf";
  }
  try {
    return compact_json_str(j);
  } catch (const Error&) {
    // Messages must not fail on a value that has no JSON form (NaN, bytes
    // that are not UTF-8); the library writer has a form for each.
    return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  }
}

std::string duration_text(Duration d) {
  constexpr std::int64_t US_PER_DAY = 86'400'000'000;
  std::int64_t us = d.count();
  // Days are floored so that the clock part is never negative: -5 s is
  // "-1 day, 23:59:55".
  std::int64_t days = us / US_PER_DAY;
  std::int64_t rest = us % US_PER_DAY;
  if (rest < 0) {
    rest += US_PER_DAY;
    days -= 1;
  }
  std::string out;
  if (days != 0) out = fmt::format("{} day{}, ", days, std::llabs(days) == 1 ? "" : "s");
  out += fmt::format("{}:{:02d}:{:02d}", rest / 3'600'000'000, rest / 60'000'000 % 60, rest / 1'000'000 % 60);
  if (rest % 1'000'000 != 0) out += fmt::format(".{:06d}", rest % 1'000'000);
  return out;
}

}  // namespace

std::string Value::str() const {
  struct Visitor {
    std::string operator()(const Json& j) const { return json_text(j); }
    std::string operator()(DateTime t) const { return canonical_text(t); }
    std::string operator()(Duration d) const { return duration_text(d); }
    std::string operator()(const Object& o) const { return o.text(); }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace omblen::validator
