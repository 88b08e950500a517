/*
 * Converts configuration values between text, booleans, integers and floats, and looks keys up in
 * an ini file under a list of prefixes. The conversions take the key only to name it in errors;
 * to_bool, to_int and to_float pass an empty one. Config's typed getters convert whatever
 * get_value returns, while FileConfig hands the conversion to one shared search. That search
 * treats an empty, false or zero result as unset and goes on to the next prefix, then to the
 * default. The FileConfig constructor reads the file and builds the prefix list, and the lookups
 * only read them.
 */
#include "omblen/config.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "omblen/errors.hpp"
#include "omblen/os.hpp"

namespace omblen {

namespace {

// Compares fixed characters rather than calling isspace, so the process locale has no say. The
// control characters 0x1c to 0x1f count as space too.
bool is_num_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
         (c >= 0x1c && c <= 0x1f);
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_num_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_num_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, starting at s[i]; appends the
// digits to `out` and returns how many characters it took (0: none).
std::size_t scan_digits(std::string_view s, std::size_t i, std::string& out) {
  std::size_t start = i;
  if (i >= s.size() || !is_digit(s[i])) return 0;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      // An underscore is dropped only when a digit follows. "1_000" appends "1000" and returns 5;
      // "1__0" stops after the "1" and returns 1, so a caller that compares the count with the
      // length rejects it.
      ++i;
    } else {
      break;
    }
  }
  return i - start;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// A conversion that fails names the key when it has one, and the value.
[[noreturn]] void not_a(std::string_view kind, std::string_view key, const std::string& shown) {
  if (key.empty()) throw ValueError(fmt::format("Not {}: {}", kind, shown));
  throw ValueError(fmt::format("Configuration key {} is not {}: {}", key, kind, shown));
}

std::int64_t parse_int(const std::string& text, std::string_view key) {
  std::string_view s = trim(text);
  bool negative = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  std::size_t n = scan_digits(s, i, digits);
  // The digits must reach the end of the trimmed text: "12ab" gives n = 2 of 4 characters and
  // fails, as does a sign alone.
  if (n == 0 || i + n != s.size()) not_a("an integer", key, repr_text(text));
  // Accumulate negatively so that the most negative value fits.
  std::int64_t v = 0;
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. The division rounds towards
    // zero, so the bound is exact: with v at -922337203685477580, a last digit 8 passes and gives
    // the minimum, while for 9 the bound is -922337203685477579 and the number is refused.
    if (v < (lo + d) / 10) not_a("a 64-bit integer", key, repr_text(text));
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 is refused without a minus
    // sign and accepted with one.
    if (v == lo) not_a("a 64-bit integer", key, repr_text(text));
    v = -v;
  }
  return v;
}

// Checks the syntax itself and builds a copy without underscores for strtod_c, so "1_0.5e3" is
// converted as "10.5e3". Forms that strtod would take but this scan does not, such as hexadecimal,
// are refused.
double parse_float(const std::string& text, std::string_view key) {
  auto fail = [&]() -> double { not_a("a number", key, repr_text(text)); };
  std::string_view s = trim(text);
  std::string clean;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  std::string word = ascii_lower(s.substr(i));
  // `clean` holds at most the sign at this point.
  if (word == "inf" || word == "infinity") return clean == "-" ? -HUGE_VAL : HUGE_VAL;
  if (word == "nan") return clean == "-" ? -std::nan("") : std::nan("");
  std::size_t whole = scan_digits(s, i, clean);
  i += whole;
  std::size_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    clean += s[i++];
    frac = scan_digits(s, i, clean);
    i += frac;
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
  if (whole == 0 && frac == 0) return fail();
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    std::size_t exp = scan_digits(s, i, clean);
    // An exponent mark needs digits, so "1e" and "1e+" fail.
    if (exp == 0) return fail();
    i += exp;
  }
  if (i != s.size()) return fail();
  // The C locale's decimal point, whatever the process locale is.
  return os::strtod_c(clean.c_str());  // overflow gives inf, underflow 0, as wanted
}

std::int64_t float_to_int(double d, std::string_view key) {
  if (std::isnan(d) || std::isinf(d)) not_a("an integer", key, config_value_text(d));
  // The fraction is dropped towards zero: 2.9 gives 2 and -2.9 gives -2.
  double t = std::trunc(d);
  // The limits are -2^63 and 2^63, which a double holds exactly. The largest 64-bit integer has no
  // exact double, so the upper test is >= 2^63. Casting a value outside this range would be
  // undefined.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0)
    not_a("a 64-bit integer", key, config_value_text(d));
  return static_cast<std::int64_t>(t);
}

}  // namespace

std::string config_value_text(const ConfigValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(double d) const {
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
      std::string s = fmt::format("{}", d);
      // A whole number printed as "3" becomes "3.0", so its text still reads as a float. "1e+20"
      // already shows that by its "e" and stays.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return s;
    }
  };
  return std::visit(Visitor{}, v);
}

namespace {

bool bool_for(std::string_view key, const ConfigValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  // Values that are not booleans are judged by their text, so the integer 1 is true, while the
  // integer 2 and the float 1.0 ("1.0") are errors. Blanks are not trimmed here, unlike in the
  // number parsers.
  const std::string text = config_value_text(v);
  const std::string word = ascii_lower(text);
  if (word == "1" || word == "yes" || word == "true" || word == "on") return true;
  if (word == "0" || word == "no" || word == "false" || word == "off") return false;
  not_a("a boolean", key, text);
}

std::int64_t int_for(std::string_view key, const ConfigValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  // A float is truncated but text is not: the float 3.7 gives 3, the text "3.7" throws.
  if (const double* d = std::get_if<double>(&v)) return float_to_int(*d, key);
  return parse_int(std::get<std::string>(v), key);
}

double float_for(std::string_view key, const ConfigValue& v) {
  if (const double* d = std::get_if<double>(&v)) return *d;
  // Integers beyond 2^53 in size may be rounded here, as a double has no room for all their
  // digits.
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  return parse_float(std::get<std::string>(v), key);
}

}  // namespace

bool to_bool(const ConfigValue& v) { return bool_for({}, v); }
std::int64_t to_int(const ConfigValue& v) { return int_for({}, v); }
double to_float(const ConfigValue& v) { return float_for({}, v); }

// ---- Config ----

std::optional<ConfigValue> Config::get_value(const std::string&, std::optional<ConfigValue>) const {
  throw NotImplementedError("Config.get_value is not implemented");
}

// This getter and the three below convert the default as well, since get_value may return it. Only
// an absent value gives an absent result; zero, false and empty text are returned as found.
std::optional<std::string> Config::get(const std::string& key, std::optional<ConfigValue> def) const {
  auto v = get_value(key, std::move(def));
  if (!v) return std::nullopt;
  return config_value_text(*v);
}

std::optional<bool> Config::get_bool(const std::string& key, std::optional<ConfigValue> def) const {
  auto v = get_value(key, std::move(def));
  if (!v) return std::nullopt;
  return bool_for(key, *v);
}

std::optional<std::int64_t> Config::get_int(const std::string& key, std::optional<ConfigValue> def) const {
  auto v = get_value(key, std::move(def));
  if (!v) return std::nullopt;
  return int_for(key, *v);
}

std::optional<double> Config::get_float(const std::string& key, std::optional<ConfigValue> def) const {
  auto v = get_value(key, std::move(def));
  if (!v) return std::nullopt;
  return float_for(key, *v);
}

// ---- FileConfig ----

FileConfig::FileConfig(std::optional<std::string> service_prefix, std::optional<std::string> filename,
                       std::optional<ConfigTable> defaults, bool must_exist)
    : filename_(filename ? std::move(*filename) : std::string(DEFAULT_FILENAME)),
      ini_(DEFAULT_SECTION),
      defaults_(std::move(defaults)) {
  try {
    ini_.read_file(filename_, must_exist);
  } catch (const IOError& e) {
    // Prefers the system's text for the errno and falls back on the error's own message. The errno
    // is passed on, so callers can still tell the failures apart.
    const std::string reason = e.error_number() ? std::strerror(*e.error_number()) : e.message();
    throw IOError(fmt::format("Cannot read configuration file {}: {}", filename_, reason), e.error_number());
  }
  if (service_prefix && !service_prefix->empty()) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      std::size_t dot = service_prefix->find('.', start);
      parts.push_back(
          service_prefix->substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // Joins the first n parts with n falling, so the longest prefix comes first: "a.b" gives
    // "a.b." and then "a.". The search depends on this order.
    for (std::size_t n = parts.size(); n > 0; --n) {
      std::string p;
      for (std::size_t k = 0; k < n; ++k) p += parts[k] + ".";
      prefixes_.push_back(std::move(p));
    }
  }
  // The empty prefix comes last, so the bare key is tried even when there is no service prefix.
  prefixes_.emplace_back();
}

namespace {

// The shared search: the first prefixed value that converts to something set
// wins; one that does not convert fails at once; otherwise the default.
// `winner`, when given, receives the option that won (untouched for the default).
template <typename T, typename Convert, typename IsSet>
std::optional<T> lookup(const IniFile& ini, const std::vector<std::string>& prefixes,
                        const std::optional<ConfigTable>& table, const std::string& key,
                        std::optional<ConfigValue> def, Convert convert, IsSet is_set,
                        std::optional<std::string>* winner = nullptr) {
  // The caller's default takes precedence over the table, which is consulted only when none was
  // passed.
  if (!def && table && !table->empty()) {
    auto it = table->find(key);
    if (it != table->end()) def = it->second;
  }
  for (const auto& prefix : prefixes) {
    std::optional<std::string> raw = ini.get(DEFAULT_SECTION, prefix + key);
    if (!raw) continue;
    // Conversion comes before the test for "set", so a malformed value under a specific prefix
    // throws even if a broader one holds a good value.
    T value = convert(ConfigValue(std::move(*raw)));
    // With "a.b.n" = 0 and "n" = 7, an integer lookup of "n" under "a.b" passes over the 0 and
    // returns 7.
    if (is_set(value)) {
      if (winner) *winner = prefix + key;
      return value;
    }
  }
  if (!def) return std::nullopt;
  // The default is converted but not tested with is_set, so a default of 0 or false is returned as
  // it is.
  return convert(*def);
}

}  // namespace

// Runs the same search as the getters and keeps only the winner. `how` has to match the getter in
// question: the text "0" is set for Text but not for Integer. The table's default is still
// converted, so a bad one throws here too.
std::optional<std::string> FileConfig::origin(const std::string& key, Lookup how) const {
  std::optional<std::string> winner;
  switch (how) {
    case Lookup::Text:
      lookup<std::string>(
          ini_, prefixes_, defaults_, key, std::nullopt,
          [](const ConfigValue& v) { return config_value_text(v); },
          [](const std::string& s) { return !s.empty(); }, &winner);
      break;
    case Lookup::Boolean:
      lookup<bool>(
          ini_, prefixes_, defaults_, key, std::nullopt,
          [&](const ConfigValue& v) { return bool_for(key, v); }, [](bool b) { return b; }, &winner);
      break;
    case Lookup::Integer:
      lookup<std::int64_t>(
          ini_, prefixes_, defaults_, key, std::nullopt,
          [&](const ConfigValue& v) { return int_for(key, v); }, [](std::int64_t i) { return i != 0; },
          &winner);
      break;
    case Lookup::Number:
      lookup<double>(
          ini_, prefixes_, defaults_, key, std::nullopt,
          [&](const ConfigValue& v) { return float_for(key, v); }, [](double d) { return d != 0.0; },
          &winner);
      break;
  }
  return winner;
}

std::optional<ConfigValue> FileConfig::get_value(const std::string& key,
                                                 std::optional<ConfigValue> def) const {
  // The std::get holds because the search tests only values from the ini file, which are wrapped
  // as text; a default of another type does not reach it.
  return lookup<ConfigValue>(
      ini_, prefixes_, defaults_, key, std::move(def), [](ConfigValue v) { return v; },
      [](const ConfigValue& v) { return !std::get<std::string>(v).empty(); });
}

std::optional<std::string> FileConfig::get(const std::string& key, std::optional<ConfigValue> def) const {
  return lookup<std::string>(
      ini_, prefixes_, defaults_, key, std::move(def),
      [](const ConfigValue& v) { return config_value_text(v); },
      [](const std::string& s) { return !s.empty(); });
}

// Only true counts as set. A "no" under a specific prefix therefore yields to a "yes" under a
// broader one, or to the default.
std::optional<bool> FileConfig::get_bool(const std::string& key, std::optional<ConfigValue> def) const {
  return lookup<bool>(
      ini_, prefixes_, defaults_, key, std::move(def), [&](const ConfigValue& v) { return bool_for(key, v); },
      [](bool b) { return b; });
}

std::optional<std::int64_t> FileConfig::get_int(const std::string& key,
                                                std::optional<ConfigValue> def) const {
  return lookup<std::int64_t>(
      ini_, prefixes_, defaults_, key, std::move(def), [&](const ConfigValue& v) { return int_for(key, v); },
      [](std::int64_t i) { return i != 0; });
}

std::optional<double> FileConfig::get_float(const std::string& key, std::optional<ConfigValue> def) const {
  // NaN differs from 0.0 and so counts as set; -0.0 equals it and does not.
  return lookup<double>(
      ini_, prefixes_, defaults_, key, std::move(def),
      [&](const ConfigValue& v) { return float_for(key, v); }, [](double d) { return d != 0.0; });
}

}  // namespace omblen
