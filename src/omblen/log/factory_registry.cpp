// The factory registry: the named formatter, filter and handler factories
// that a logging configuration refers to, with the built-in ones.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>

#include "omblen/errors.hpp"
#include "omblen/log/config.hpp"
#include "omblen/log/formatters.hpp"
#include "omblen/log/journal_handler.hpp"
#include "omblen/log/syslog_handler.hpp"
#include "omblen/mutex.hpp"

namespace omblen::log {

// Settings that are not a JSON object are replaced by an empty object, so every take then finds
// nothing and gives its default. The factory name is kept for the error messages.
FactorySettings::FactorySettings(std::string factory, Json settings)
    : factory_(std::move(factory)), settings_(settings.is_object() ? std::move(settings) : Json::object()) {}

// Removes the entry as it hands the value out, which is how finish() can tell used settings from
// unknown ones. A key present with null comes back as a JSON null, not as nullopt, so callers that
// treat the two alike must test for both.
std::optional<Json> FactorySettings::take(std::string_view key) {
  auto it = settings_.find(std::string(key));
  if (it == settings_.end()) return std::nullopt;
  Json v = std::move(*it);
  settings_.erase(std::string(key));
  return v;
}

// A missing key and an explicit null both give nullopt. The entry is already gone when the type
// check throws.
std::optional<std::string> FactorySettings::take_string(std::string_view key) {
  auto v = take(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw TypeError(fmt::format("{}: setting '{}' must be text", factory_, key));
  return v->get<std::string>();
}

// Empty text counts as a value and is kept; only a missing key or null gives def.
std::string FactorySettings::take_string(std::string_view key, std::string def) {
  auto v = take_string(key);
  return v ? *v : std::move(def);
}

// Only JSON true and false are accepted; 0, 1 or the text "true" throw TypeError.
bool FactorySettings::take_bool(std::string_view key, bool def) {
  auto v = take(key);
  if (!v || v->is_null()) return def;
  if (!v->is_boolean()) throw TypeError(fmt::format("{}: setting '{}' must be a boolean", factory_, key));
  return v->get<bool>();
}

// Both "format" and "fmt" are taken, so neither is left for finish() to reject; when both hold
// text, "fmt" wins.
FormatterOptions FactorySettings::take_formatter_options() {
  FormatterOptions o;
  o.format = take_string("format");
  if (auto fmt_ = take_string("fmt")) o.format = fmt_;
  o.datefmt = take_string("datefmt");
  o.style = take_string("style", "%");
  // The result is dropped, but the call still matters: it removes the key before finish() runs,
  // and throws for a value that is neither boolean nor null.
  take_bool("validate", true);  // patterns are always checked
  return o;
}

void FactorySettings::finish() const {
  if (!settings_.empty())
    throw TypeError(fmt::format("The factory {} takes no option '{}'", factory_, settings_.begin().key()));
}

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
  // Runs before the handler is built, so a misspelt setting throws without a handler being
  // created.
  s.finish();
  return std::make_shared<StreamHandler>(f);
}

std::shared_ptr<Handler> make_journal_stream_handler(FactorySettings& s) {
  s.finish();
  return std::make_shared<JournalStreamHandler>();
}

// A whole number of zero or more; absent: zero.
std::uint64_t take_count(FactorySettings& s, std::string_view key) {
  auto v = s.take(key);
  if (!v || v->is_null()) return 0;
  if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0))
    throw TypeError(fmt::format("{}: setting '{}' must be a whole number of zero or more", s.factory(), key));
  return v->is_number_unsigned() ? v->get<std::uint64_t>()
                                 : static_cast<std::uint64_t>(v->get<std::int64_t>());
}

std::shared_ptr<Handler> make_file_handler(FactorySettings& s) {
  auto filename = s.take_string("filename");
  if (!filename) throw TypeError(fmt::format("The factory {} needs the option 'filename'", s.factory()));
  std::string mode = s.take_string("mode", "a");
  if (auto enc = s.take_string("encoding")) {
    std::string e = *enc;
    std::transform(e.begin(), e.end(), e.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (e != "utf-8" && e != "utf8") throw ValueError(fmt::format("unsupported encoding: '{}'", *enc));
  }
  bool delay = s.take_bool("delay", false);
  // The size bound, under the names of the rotating file handler that this
  // configuration schema comes with.
  const std::uint64_t max_bytes = take_count(s, "maxBytes");
  const std::uint64_t backup_count = take_count(s, "backupCount");
  if (backup_count > std::numeric_limits<unsigned>::max())
    throw ValueError(fmt::format("{}: setting 'backupCount' is too large", s.factory()));
  s.finish();
  return std::make_shared<WatchedFileHandler>(*filename, mode, delay, max_bytes,
                                              static_cast<unsigned>(backup_count));
}

std::shared_ptr<Handler> make_syslog_handler(FactorySettings& s) {
  std::optional<std::string> ident = s.take_string("ident");
  SyslogAddress address;
  // The address must be a two-element array such as ["localhost", 514]; without the key the
  // SyslogAddress defaults stand. An explicit null fails the array test and throws, unlike a null
  // "socktype" below, which keeps UDP.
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

struct Registry {
  omblen::Mutex mutex;
  std::map<std::string, FormatterFactory, std::less<>> formatters GUARDED_BY(mutex);
  std::map<std::string, FilterFactory, std::less<>> filters GUARDED_BY(mutex);
  std::map<std::string, HandlerFactory, std::less<>> handlers GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry* r = [] {
    auto* g = new Registry;
    omblen::MutexLock lock(g->mutex);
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
      Json log_type = s.take("log_type").value_or(Json(ConfigLogData::DEFAULT_TYPE));
      Json log_sub_type = s.take("log_sub_type").value_or(Json(ConfigLogData::DEFAULT_SUB_TYPE));
      Json datacenter = s.take("datacenter").value_or(Json(ConfigLogData::DEFAULT_DATACENTER));
      Json environment = s.take("environment").value_or(Json(ConfigLogData::DEFAULT_ENVIRONMENT));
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
    g->handlers["omblen.log.JournalStreamHandler"] = make_journal_stream_handler;
    g->handlers["omblen.log.WatchedFileHandler"] = make_file_handler;
    g->handlers["omblen.log.KYXSyslogHandler"] = make_syslog_handler;
    return g;
  }();
  return *r;
}

// Shared lookup for the three tables: the member pointer selects the table, and its type fixes the
// factory type returned.
template <typename Map>
typename Map::mapped_type find_factory(Map Registry::*member, const std::string& name) {
  Registry& r = registry();
  omblen::MutexLock g(r.mutex);
  const Map& table = r.*member;
  auto it = table.find(name);
  if (it == table.end()) throw ValueError(fmt::format("Cannot resolve '{}': no factory of that name", name));
  // Returns a copy made under the lock. The caller runs the factory after the lock is released, so
  // a factory may itself use the registry, and a later replacement does not affect the copy.
  return it->second;
}

}  // namespace

FormatterFactory formatter_factory(const std::string& name) {
  return find_factory(&Registry::formatters, name);
}
FilterFactory filter_factory(const std::string& name) { return find_factory(&Registry::filters, name); }
HandlerFactory handler_factory(const std::string& name) { return find_factory(&Registry::handlers, name); }

void register_filter_factory(std::string name, FilterFactory factory) {
  Registry& r = registry();
  omblen::MutexLock g(r.mutex);
  r.filters[std::move(name)] = std::move(factory);
}

}  // namespace omblen::log
