/*
 * Turns a logging configuration into live formatters, filters, handlers and loggers. load_yaml
 * converts YAML text to Json, the form dict_config takes, and dict_config builds the parts in
 * order of dependence: formatters and filters first, then the handlers that name them, then the
 * loggers and the root. Each part is made by a factory looked up by name in a shared registry; the
 * factory takes its settings out of a FactorySettings and ends with finish(), which refuses
 * leftovers. One mutex guards the registry and another lets a single configuration run at a time.
 * Bad input surfaces as ValueError or TypeError.
 */
#include "omblen/log/config.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/log/formatters.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/log/syslog_handler.hpp"

namespace omblen::log {

// ---- settings --------------------------------------------------------------

FactorySettings::FactorySettings(std::string factory, Json settings)
    : factory_(std::move(factory)), settings_(settings.is_object() ? std::move(settings) : Json::object()) {}

// Removes the setting as it hands it over, so what is left when finish() runs is what no one asked
// for. An explicit null comes back as a Json null, not as nullopt; only an absent key, or one
// taken before, gives nullopt.
std::optional<Json> FactorySettings::take(std::string_view key) {
  auto it = settings_.find(std::string(key));
  if (it == settings_.end()) return std::nullopt;
  Json v = std::move(*it);
  settings_.erase(std::string(key));
  return v;
}

// A null counts as absent here, but its key is still consumed, so finish() does not complain about
// it.
std::optional<std::string> FactorySettings::take_string(std::string_view key) {
  auto v = take(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw TypeError(fmt::format("{}: setting '{}' must be text", factory_, key));
  return v->get<std::string>();
}

std::string FactorySettings::take_string(std::string_view key, std::string def) {
  auto v = take_string(key);
  return v ? *v : std::move(def);
}

// Only a real boolean passes: 0, 1 or the text "true" throws TypeError rather than being
// converted.
bool FactorySettings::take_bool(std::string_view key, bool def) {
  auto v = take(key);
  if (!v || v->is_null()) return def;
  if (!v->is_boolean()) throw TypeError(fmt::format("{}: setting '{}' must be a boolean", factory_, key));
  return v->get<bool>();
}

// Both spellings are taken even when both are present, and "fmt" then wins over "format".
// "validate" has no effect on the result, but it must be taken or finish() would refuse it, and it
// must still be a boolean or null.
FormatterOptions FactorySettings::take_formatter_options() {
  FormatterOptions o;
  o.format = take_string("format");
  if (auto fmt_ = take_string("fmt")) o.format = fmt_;
  o.datefmt = take_string("datefmt");
  o.style = take_string("style", "%");
  take_bool("validate", true);  // patterns are always checked
  return o;
}

// Factories call this after their last take and before constructing, so a misspelt setting stops
// the object from being made. Only the first leftover, in insertion order, is named.
void FactorySettings::finish() const {
  if (!settings_.empty())
    throw TypeError(
        fmt::format("{}() got an unexpected keyword argument '{}'", factory_, settings_.begin().key()));
}

// ---- registry --------------------------------------------------------------

namespace {

std::shared_ptr<Handler> make_stream_handler(FactorySettings& s) {
  std::string stream = s.take_string("stream", "ext://sys.stderr");
  std::FILE* f;
  if (stream == "ext://sys.stderr")
    f = stderr;
  else if (stream == "ext://sys.stdout")
    f = stdout;
  else
    throw ValueError(fmt::format("Cannot resolve '{}': only ext://sys.stderr and ext://sys.stdout", stream));
  s.finish();
  return std::make_shared<StreamHandler>(f);
}

std::shared_ptr<Handler> make_file_handler(FactorySettings& s) {
  // A missing and a null filename are the same error, since take_string returns nullopt for both.
  auto filename = s.take_string("filename");
  if (!filename) throw TypeError(fmt::format("{}() missing required argument: 'filename'", s.factory()));
  std::string mode = s.take_string("mode", "a");
  if (auto enc = s.take_string("encoding")) {
    std::string e = *enc;
    // Only a lower-cased copy is compared, so "UTF-8" is accepted while the error message quotes
    // the text as it was given.
    std::transform(e.begin(), e.end(), e.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (e != "utf-8" && e != "utf8") throw ValueError(fmt::format("unsupported encoding: '{}'", *enc));
  }
  bool delay = s.take_bool("delay", false);
  s.finish();
  return std::make_shared<WatchedFileHandler>(*filename, mode, delay);
}

std::shared_ptr<Handler> make_syslog_handler(FactorySettings& s) {
  std::optional<std::string> ident = s.take_string("ident");
  SyslogAddress address;
  // The address must be a two-item list such as ["loghost", 514]; a socket path given as text is
  // refused. An explicit null is refused too, because take returns it as a value; leaving the key
  // out keeps the default SyslogAddress.
  if (auto a = s.take("address")) {
    if (!a->is_array() || a->size() != 2 || !(*a)[0].is_string() || !(*a)[1].is_number_integer())
      throw TypeError("KYXSyslogHandler only supports TCP and UDP AF_INET sockets");
    address.host = (*a)[0].get<std::string>();
    address.port = (*a)[1].get<int>();
  }
  int facility = 1;
  if (auto f = s.take("facility")) facility = KYXSyslogHandler::facility_number(*f);
  SocketType type = SocketType::UDP;
  if (auto t = s.take("socktype"); t && !t->is_null()) type = KYXSyslogHandler::socket_type(*t);
  s.finish();
  return std::make_shared<KYXSyslogHandler>(ident, address, facility, type);
}

// The one mutex covers all three tables; hold it for any read or write of them.
struct Registry {
  std::mutex mutex;
  std::map<std::string, FormatterFactory, std::less<>> formatters;
  std::map<std::string, FilterFactory, std::less<>> filters;
  std::map<std::string, HandlerFactory, std::less<>> handlers;
};

Registry& registry() {
  // The first call fills in the built-in factories, and the language makes that initialisation
  // happen once even with several threads. The object is never freed, so the tables stay usable
  // while other statics are destroyed at exit.
  static Registry* r = [] {
    auto* g = new Registry;
    g->formatters["omblen.log.Formatter"] = [](FactorySettings& s) {
      auto o = s.take_formatter_options();
      s.finish();
      return std::make_shared<Formatter>(std::move(o));
    };
    g->formatters["omblen.log.TesselServiceSystemdFormatter"] = [](FactorySettings& s) {
      auto o = s.take_formatter_options();
      s.finish();
      return std::make_shared<TesselServiceSystemdFormatter>(std::move(o));
    };
    g->formatters["omblen.log.TesselServiceStructuredFormatter"] = [](FactorySettings& s) {
      auto o = s.take_formatter_options();
      // value_or applies only when the key is absent: "log_type: null" passes a Json null on to
      // the formatter, unlike the settings read through take_string, where null means the default.
      Json log_type = s.take("log_type").value_or(Json("kyx"));
      Json log_sub_type = s.take("log_sub_type").value_or(Json("vkyx"));
      Json datacenter = s.take("datacenter").value_or(Json("local"));
      Json environment = s.take("environment").value_or(Json("LOCAL"));
      s.finish();
      return std::make_shared<TesselServiceStructuredFormatter>(std::move(o), log_type, log_sub_type,
                                                                datacenter, environment);
    };
    g->filters["omblen.log.NameFilter"] = [](FactorySettings& s) {
      std::string name = s.take_string("name", "");
      s.finish();
      return std::make_shared<NameFilter>(name);
    };
    g->filters["omblen.log.TesselServiceRequestLoggingFilter"] = [](FactorySettings& s) {
      s.finish();
      return std::make_shared<TesselServiceRequestLoggingFilter>();
    };
    g->handlers["omblen.log.StreamHandler"] = make_stream_handler;
    g->handlers["omblen.log.WatchedFileHandler"] = make_file_handler;
    g->handlers["omblen.log.KYXSyslogHandler"] = make_syslog_handler;
    return g;
  }();
  return *r;
}

// `table` must be one of the registry's own maps, as it is their mutex that is locked. The factory
// is returned by copy and runs after the lock is released, so a factory may itself register or
// look up others without deadlock, and replacing the entry meanwhile does not disturb the call.
template <typename Map>
typename Map::mapped_type find_factory(Map& table, const std::string& name) {
  std::lock_guard<std::mutex> g(registry().mutex);
  auto it = table.find(name);
  if (it == table.end()) throw ValueError(fmt::format("Cannot resolve '{}': no factory of that name", name));
  return it->second;
}

}  // namespace

// A name already present is replaced, built-ins included, because registry() has filled those in
// first. Only later lookups see the change; formatters already made stay as they are.
void register_formatter_factory(std::string name, FormatterFactory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  r.formatters[std::move(name)] = std::move(factory);
}

void register_filter_factory(std::string name, FilterFactory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  r.filters[std::move(name)] = std::move(factory);
}

void register_handler_factory(std::string name, HandlerFactory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  r.handlers[std::move(name)] = std::move(factory);
}

// ---- YAML ------------------------------------------------------------------

namespace {

// The match is exact, so the callers list each accepted casing: "yes", "Yes" and "YES" are
// booleans but "yEs" stays text.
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

// Expects the sign already stripped. A dot is required and an exponent must carry a sign, so
// "1.5e+3" is a float while "1e5" and "1.5e3" stay text. Either side of the dot may be empty, as
// in "1." and ".5", but not both.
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
  // The empty text must be caught here: the sign test below reads s[0].
  if (one_of(s, {"~", "null", "Null", "NULL", ""})) return Json();
  if (one_of(s, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return true;
  if (one_of(s, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return false;
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return Json(std::nan(""));
  const bool negative = s[0] == '-';
  // The number tests see the text without its sign, which is put back at the end. A lone "-"
  // leaves `u` empty, fails them all and stays text.
  std::string_view u = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  if (one_of(u, {".inf", ".Inf", ".INF"})) return Json(negative ? -HUGE_VAL : HUGE_VAL);
  // Underscores are dropped before parsing. strtoll sees only the magnitude, so one above
  // 9223372036854775807 reports ERANGE whatever its sign, and the scalar then stays the original
  // text instead of being clamped. The same happens when nothing but underscores follows a prefix,
  // as in "0x_".
  auto integer = [&](std::string_view digits, int base) -> Json {
    std::string d;
    for (char c : digits)
      if (c != '_') d += c;
    errno = 0;
    long long v = std::strtoll(d.c_str(), nullptr, base);
    if (d.empty() || errno == ERANGE) return Json(text);
    return Json(negative ? -v : v);
  };
  // The first digit picks the base, so these tests depend on each other: "1_000" is decimal 1000,
  // "0x1F" is 31, "0b101" is 5, and a leading zero means octal, making "010" the number 8. "08"
  // has a digit octal lacks and no dot, so it falls through to text.
  if (u == "0" || (!u.empty() && u[0] >= '1' && u[0] <= '9' && all_in(u, "0123456789_")))
    return integer(u, 10);
  if (u.size() > 2 && u.substr(0, 2) == "0x" && all_in(u.substr(2), "0123456789abcdefABCDEF_"))
    return integer(u.substr(2), 16);
  if (u.size() > 2 && u.substr(0, 2) == "0b" && all_in(u.substr(2), "01_")) return integer(u.substr(2), 2);
  if (u.size() > 1 && u[0] == '0' && all_in(u.substr(1), "01234567_")) return integer(u.substr(1), 8);
  if (is_float_text(u)) {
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
  return key.IsScalar() && key.Scalar() == "<<" && (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
}

[[noreturn]] void throw_bad_merge(const Json& found) {
  throw ValueError(
      fmt::format("expected a mapping or list of mappings for merging, but found {}", found.type_name()));
}

// Converts a node and everything below it by recursion. yaml-cpp marks an unquoted scalar with the
// tag "?" and a quoted one with "!", which is how a quoted "yes" stays text while a plain one
// becomes true. A tag outside the standard set is an error, not ignored.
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
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Json(text);
      if (tag == "?" || tag.empty()) return plain_scalar(text);
      if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
          tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
        // An explicit tag does not force a conversion: the text is resolved as a plain scalar and
        // the outcome must fit the tag. "!!int 1.5" therefore fails, while "!!float 3" is accepted
        // as a number and returned as 3.0.
        Json v = plain_scalar(text);
        bool ok = (tag.ends_with(":int") && v.is_number_integer()) ||
                  (tag.ends_with(":float") && v.is_number()) || (tag.ends_with(":bool") && v.is_boolean()) ||
                  (tag.ends_with(":null") && v.is_null());
        if (!ok) throw ValueError(fmt::format("invalid value '{}' for the tag '{}'", text, tag));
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
      // A later call overwrites keys set by an earlier one, so the order of calls decides which
      // mapping wins. Given "<<: [{a: 1}, {a: 2, b: 3}]" and "b: 4", the list is walked backwards:
      // a=2 and b=3 go in, then a=1 replaces a, and the own key makes b=4. The result is a=1, b=4.
      const auto merge = [&](const Json& from) {
        for (const auto& [k, v] : from.items()) merged[k] = v;
      };
      for (const auto& kv : node) {
        if (!is_merge_key(kv.first)) continue;
        merging = true;
        // The recursion has already resolved any merge keys inside the merged mapping, so only
        // finished objects are combined here.
        Json value = to_json(kv.second);
        if (value.is_object()) {
          merge(value);
        } else if (value.is_array() && kv.second.IsSequence()) {
          for (const Json& m : value)
            if (!m.is_object()) throw_bad_merge(m);
          // Of the mappings of a list, the first one wins.
          for (auto it = value.rbegin(); it != value.rend(); ++it) merge(*it);
        } else {
          throw_bad_merge(value);
        }
      }
      Json out = merging ? std::move(merged) : Json::object();
      for (const auto& kv : node) {
        if (is_merge_key(kv.first)) continue;
        if (!kv.first.IsScalar() && !kv.first.IsNull())
          throw ValueError("found an unhashable key (a mapping or a list)");
        // Keys keep their written text and are not resolved as values are: 1 becomes "1" and yes
        // becomes "yes". A null key becomes "null". Two keys that end up as the same text collapse
        // into one, with the later value kept.
        std::string key = kv.first.IsNull() ? "null" : kv.first.Scalar();
        out[key] = to_json(kv.second);
      }
      return out;
    }
  }
  return Json();
}

}  // namespace

// Only the parser's own exceptions need translating; to_json throws ValueError by itself. Empty
// text gives a Json null, which dict_config refuses because it is not a mapping.
Json load_yaml(std::string_view text) {
  YAML::Node node;
  try {
    node = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw ValueError(e.what());
  }
  return to_json(node);
}

// ---- dict_config -----------------------------------------------------------

namespace {

// dict_config holds this lock while factories run. It is not the registry's mutex, so a factory
// may register others, but it is not recursive either: a factory must not call dict_config. Locks
// are taken in the order configuration, then registry.
std::mutex& config_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// The handlers of the configuration in force; the next one closes them.
std::vector<std::shared_ptr<Handler>>& configured_handlers() {
  // Touch this only under config_mutex(). Loggers share ownership of these handlers, so clearing
  // the list does not by itself end a handler; that is why dict_config calls close() on each
  // first.
  static auto* v = new std::vector<std::shared_ptr<Handler>>;
  return *v;
}

// Treats a missing or null section as an empty one. The reference points into `config` or at a
// shared static, so it must not outlive `config`.
const Json& section(const Json& config, const char* key) {
  static const Json empty = Json::object();
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return empty;
  if (!it->is_object()) throw ValueError(fmt::format("'{}' must be a mapping", key));
  return *it;
}

// Order and duplicates are kept as written; whether the names exist is left to the caller.
std::vector<std::string> names_list(const Json& entry, const char* key) {
  std::vector<std::string> out;
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return out;
  if (!it->is_array()) throw ValueError(fmt::format("'{}' must be a list of names", key));
  for (const auto& n : *it) {
    if (!n.is_string()) throw ValueError(fmt::format("'{}' must be a list of names", key));
    out.push_back(n.get<std::string>());
  }
  return out;
}

// Call this only from inside a catch block: the bare throw re-raises the exception being handled
// to read its text, and with none active the program would terminate. The original is then nested
// in the new ValueError, so callers can still unwrap its type.
[[noreturn]] void configure_failed(const char* kind, const std::string& name) {
  std::string cause;
  try {
    throw;
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
    cause = "unknown failure";
  }
  std::throw_with_nested(ValueError(fmt::format("Unable to configure {} '{}': {}", kind, name, cause)));
}

// Two forms with different strictness. With "()" every other key is passed to the factory, so an
// unknown one reaches its finish() and is refused. With "class", or with neither, only the four
// keys listed below are passed and others are silently ignored.
std::shared_ptr<Formatter> build_formatter(const Json& entry) {
  if (!entry.is_object()) throw ValueError("a formatter must be a mapping");
  if (entry.contains("()")) {
    Json settings = entry;
    std::string factory =
        settings["()"].is_string() ? settings["()"].get<std::string>() : settings["()"].dump();
    settings.erase("()");
    FactorySettings s(factory, settings);
    return find_factory(registry().formatters, factory)(s);
  }
  std::string factory = "omblen.log.Formatter";
  if (auto c = entry.find("class"); c != entry.end() && !c->is_null()) {
    if (!c->is_string()) throw ValueError("'class' must be a factory name");
    factory = c->get<std::string>();
  }
  Json settings = Json::object();
  // `entry` is const, and operator[] on a const object requires the key to exist, hence the
  // contains test.
  for (const char* key : {"format", "datefmt", "style", "validate"})
    if (entry.contains(key)) settings[key] = entry[key];
  FactorySettings s(factory, settings);
  return find_factory(registry().formatters, factory)(s);
}

// Without "()" the entry always becomes a NameFilter and only "name" is kept; with it, all other
// keys go to the named factory.
std::shared_ptr<Filter> build_filter(const Json& entry) {
  if (!entry.is_object()) throw ValueError("a filter must be a mapping");
  std::string factory = "omblen.log.NameFilter";
  Json settings = entry;
  if (entry.contains("()")) {
    factory = entry["()"].is_string() ? entry["()"].get<std::string>() : entry["()"].dump();
    settings.erase("()");
  } else {
    Json only = Json::object();
    if (entry.contains("name")) only["name"] = entry["name"];
    settings = only;
  }
  FactorySettings s(factory, settings);
  return find_factory(registry().filters, factory)(s);
}

// The callback lets a handler receive filters directly while configure_logger first collects them
// in a list. Names are resolved one at a time, so those before an unknown one have already been
// passed to `add`.
void set_filters(const std::vector<std::string>& names,
                 const std::map<std::string, std::shared_ptr<Filter>>& filters,
                 const std::function<void(std::shared_ptr<Filter>)>& add) {
  for (const auto& n : names) {
    auto it = filters.find(n);
    if (it == filters.end()) throw ValueError(fmt::format("Unable to add filter '{}'", n));
    add(it->second);
  }
}

std::shared_ptr<Handler> build_handler(const std::string& name, const Json& entry,
                                       const std::map<std::string, std::shared_ptr<Formatter>>& formatters,
                                       const std::map<std::string, std::shared_ptr<Filter>>& filters) {
  if (!entry.is_object()) throw ValueError("a handler must be a mapping");
  // Works on a copy from which the keys handled here ("formatter", "level", "filters") are erased.
  // Any left behind would reach the factory, and the built-in ones would refuse it as an
  // unexpected argument.
  Json settings = entry;
  std::string factory;
  // "()" takes precedence. The loop stops at the first key found, so with both present "class"
  // stays in the settings and is passed to the factory like any other key.
  for (const char* key : {"()", "class"}) {
    if (!settings.contains(key)) continue;
    if (!settings[key].is_string()) throw ValueError(fmt::format("'{}' must be a factory name", key));
    factory = settings[key].get<std::string>();
    settings.erase(key);
    break;
  }
  if (factory.empty()) throw ValueError("no factory named ('()' or 'class')");
  std::shared_ptr<Formatter> formatter;
  if (auto f = settings.find("formatter"); f != settings.end()) {
    if (!f->is_null()) {
      std::string fname = f->is_string() ? f->get<std::string>() : f->dump();
      auto it = formatters.find(fname);
      if (it == formatters.end()) throw ValueError(fmt::format("Unable to set formatter '{}'", fname));
      formatter = it->second;
    }
    settings.erase("formatter");
  }
  std::optional<Level> level;
  if (auto l = settings.find("level"); l != settings.end()) {
    if (!l->is_null()) level = check_level(*l);
    settings.erase("level");
  }
  // The formatter, level and shape of the filter list are checked before the factory runs, so an
  // error in them creates no handler. The filter names themselves are looked up only once the
  // handler exists.
  std::vector<std::string> filter_names = names_list(settings, "filters");
  settings.erase("filters");
  FactorySettings s(factory, settings);
  std::shared_ptr<Handler> h = find_factory(registry().handlers, factory)(s);
  // Registered factories may come from outside this code, so a null result is turned into an error
  // before it is used.
  if (!h) throw ValueError(fmt::format("{} made no handler", factory));
  h->set_name(name);
  if (formatter) h->set_formatter(formatter);
  if (level) h->set_level(*level);
  set_filters(filter_names, filters, [&h](std::shared_ptr<Filter> f) { h->add_filter(std::move(f)); });
  return h;
}

void configure_logger(Logger& logger, const Json& entry,
                      const std::map<std::string, std::shared_ptr<Handler>>& handlers,
                      const std::map<std::string, std::shared_ptr<Filter>>& filters, bool is_root) {
  if (!entry.is_object()) throw ValueError("a logger must be a mapping");
  if (auto l = entry.find("level"); l != entry.end() && !l->is_null()) logger.set_level(check_level(*l));
  // Names are resolved into local lists first, so an unknown handler or filter throws while the
  // logger still has its present ones. The level has already been changed by then.
  std::vector<std::shared_ptr<Handler>> hs;
  for (const auto& n : names_list(entry, "handlers")) {
    auto it = handlers.find(n);
    if (it == handlers.end()) throw ValueError(fmt::format("Unable to add handler '{}'", n));
    hs.push_back(it->second);
  }
  std::vector<std::shared_ptr<Filter>> fs;
  set_filters(names_list(entry, "filters"), filters,
              [&fs](std::shared_ptr<Filter> f) { fs.push_back(std::move(f)); });
  // The old handlers and filters go even when the entry lists none: a logger named without
  // "handlers" ends up with no handlers of its own.
  for (const auto& h : logger.handlers()) logger.remove_handler(h);
  for (const auto& f : logger.filters()) logger.remove_filter(f);
  for (auto& h : hs) logger.add_handler(h);
  for (auto& f : fs) logger.add_filter(f);
  if (!is_root) {
    // Being named re-enables a logger that an earlier configuration disabled. Without a
    // "propagate" key its present setting is kept.
    logger.set_disabled(false);
    if (auto p = entry.find("propagate"); p != entry.end() && !p->is_null()) {
      if (!p->is_boolean()) throw ValueError("'propagate' must be a boolean");
      logger.set_propagate(p->get<bool>());
    }
  }
}

// Builds and removes nothing: it adjusts the levels of existing handlers, and the level and
// propagate flag of loggers. Changes are applied as they are read, so an unknown handler name
// leaves the earlier ones in effect.
void apply_incremental(const Json& config) {
  for (const auto& [name, entry] : section(config, "handlers").items()) {
    auto h = handler_by_name(name);
    if (!h) throw ValueError(fmt::format("No handler found with name '{}'", name));
    if (entry.is_object() && entry.contains("level") && !entry["level"].is_null())
      h->set_level(check_level(entry["level"]));
  }
  // More lenient than configure_logger: an entry that is not a mapping, or a "propagate" that is
  // not a boolean, is skipped instead of refused. The root goes through the same code, so its
  // "propagate" is applied here.
  auto adjust = [](Logger& logger, const Json& entry) {
    if (!entry.is_object()) return;
    if (entry.contains("level") && !entry["level"].is_null()) logger.set_level(check_level(entry["level"]));
    if (entry.contains("propagate") && entry["propagate"].is_boolean())
      logger.set_propagate(entry["propagate"]);
  };
  for (const auto& [name, entry] : section(config, "loggers").items()) adjust(get_logger(name), entry);
  if (config.contains("root")) adjust(root_logger(), config["root"]);
}

}  // namespace

void dict_config(const Json& config) {
  if (!config.is_object()) throw ValueError("The logging configuration must be a mapping");
  auto version = config.find("version");
  if (version == config.end()) throw ValueError("dictionary doesn't specify a version");
  // Json compares numbers by value, so 1 and 1.0 are accepted, while the text "1" is not.
  if (*version != 1) throw ValueError(fmt::format("Unsupported version: {}", version->dump()));
  auto flag = [&config](const char* key, bool def) {
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) return def;
    if (!it->is_boolean()) throw ValueError(fmt::format("'{}' must be a boolean", key));
    return it->get<bool>();
  };
  // Both flags are read before the lock and before any change, so a malformed one leaves the
  // running configuration as it was.
  const bool incremental = flag("incremental", false);
  const bool disable_existing = flag("disable_existing_loggers", true);

  std::lock_guard<std::mutex> g(config_mutex());
  if (incremental) {
    apply_incremental(config);
    return;
  }
  end_unconfigured_output();
  // The old handlers are closed before any new one is built, and nothing below reopens them: if a
  // later step throws, the previous configuration is not restored.
  for (auto& h : configured_handlers()) h->close();
  configured_handlers().clear();

  std::map<std::string, std::shared_ptr<Formatter>> formatters;
  for (const auto& [name, entry] : section(config, "formatters").items()) {
    try {
      formatters[name] = build_formatter(entry);
    } catch (...) {
      configure_failed("formatter", name);
    }
  }
  std::map<std::string, std::shared_ptr<Filter>> filters;
  for (const auto& [name, entry] : section(config, "filters").items()) {
    try {
      filters[name] = build_filter(entry);
    } catch (...) {
      configure_failed("filter", name);
    }
  }
  std::map<std::string, std::shared_ptr<Handler>> handlers;
  const Json& handler_section = section(config, "handlers");
  // Handlers are built in sorted name order, whatever order the configuration lists them in.
  std::vector<std::string> handler_names;
  for (const auto& item : handler_section.items()) handler_names.push_back(item.key());
  std::sort(handler_names.begin(), handler_names.end());
  for (const auto& name : handler_names) {
    try {
      auto h = build_handler(name, handler_section[name], formatters, filters);
      // Recorded as soon as it is built, so if a later handler or logger fails, the next
      // configuration still closes this one.
      configured_handlers().push_back(h);
      handlers[name] = std::move(h);
    } catch (...) {
      configure_failed("handler", name);
    }
  }

  // Loggers made before this configuration that it does not name: their
  // descendants of named loggers are reset, the others disabled if asked.
  std::vector<std::string> existing = logger_names();
  // Suppose the loggers a, a.b and x exist and the configuration names only a. Then a.b goes into
  // `children` and a is erased from `existing`; the last loop resets a.b and applies the disable
  // flag to x.
  std::set<std::string> children;
  const Json& logger_section = section(config, "loggers");
  for (const auto& [name, entry] : logger_section.items()) {
    // The trailing dot limits the match to real descendants: "app" covers "app.db" but not
    // "apple".
    const std::string prefix = name + ".";
    for (const auto& e : existing)
      if (!name.empty() && e.rfind(prefix, 0) == 0) children.insert(e);
    // A logger with its own entry must leave `existing`. Even if it is also in `children` through
    // a named ancestor, the last loop then no longer sees it and cannot undo its settings.
    std::erase(existing, name);
    try {
      configure_logger(get_logger(name), entry, handlers, filters, name.empty());
    } catch (...) {
      configure_failed("logger", name);
    }
  }
  for (const auto& name : existing) {
    Logger& l = get_logger(name);
    // A reset descendant has no level or handlers of its own and propagates, so its records are
    // left to its ancestors. Its filters and disabled flag are not touched.
    if (children.count(name)) {
      l.set_level(Level::NOTSET);
      for (const auto& h : l.handlers()) l.remove_handler(h);
      l.set_propagate(true);
    } else {
      l.set_disabled(disable_existing);  // keeping them enables what an earlier one disabled
    }
  }
  // Without a "root" entry the root logger's level, handlers and filters are left as they are,
  // rather than reset.
  if (auto root = config.find("root"); root != config.end() && !root->is_null()) {
    try {
      configure_logger(root_logger(), *root, handlers, filters, true);
    } catch (...) {
      configure_failed("root logger", "root");
    }
  }
}

}  // namespace omblen::log
