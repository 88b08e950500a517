// The mapping-based configuration: builds formatters, filters, handlers and
// loggers from one mapping and puts them in force.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/log/config.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/mutex.hpp"

namespace omblen::log {

namespace {

// Created on first use and never destroyed, so the mutex can still be locked by code that runs
// while the process exits and static objects are being torn down.
omblen::Mutex& config_mutex() {
  static auto* m = new omblen::Mutex;
  return *m;
}

// The handlers of the configuration in force; the next one closes them.
std::vector<std::shared_ptr<Handler>>& configured_handlers() {
  // Read and changed only with config_mutex() held, by dict_config() and reopen_log_files(). It is
  // kept for the whole life of the process, like the mutex.
  static auto* v = new std::vector<std::shared_ptr<Handler>>;
  return *v;
}

// An absent key and a null value both count as an empty mapping, so a YAML line "filters:" with
// nothing under it is accepted. The result refers either into config or to the shared empty
// object, so config must outlive it.
const Json& section(const Json& config, const char* key) {
  static const Json empty = Json::object();
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return empty;
  if (!it->is_object()) throw ValueError(fmt::format("'{}' must be a mapping", key));
  return *it;
}

// Absent and null give an empty list. A bare text is refused instead of being taken as a list of
// one name. Order and duplicates are passed on as written.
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

// Must be called from inside a catch block: the bare throw rethrows the exception being handled to
// read its text, and with none in flight it would terminate the process. The original stays
// attached as the nested exception, while its text also ends the new message, as in "Unable to
// configure handler 'x': a handler must be a mapping".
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

// The two forms treat extra keys differently. With "()" every other entry becomes a setting of the
// factory. With "class", or neither key, just the four keys listed below are copied and the rest
// are ignored, so {class: X, format: F, other: 1} passes on {format: F}.
std::shared_ptr<Formatter> build_formatter(const Json& entry) {
  if (!entry.is_object()) throw ValueError("a formatter must be a mapping");
  if (entry.contains("()")) {
    Json settings = entry;
    std::string factory =
        settings["()"].is_string() ? settings["()"].get<std::string>() : settings["()"].dump();
    // The key is removed once its text is taken, because whatever stays in the mapping is handed
    // to the factory as a setting.
    settings.erase("()");
    FactorySettings s(factory, settings);
    return formatter_factory(factory)(s);
  }
  std::string factory = "omblen.log.Formatter";
  if (auto c = entry.find("class"); c != entry.end() && !c->is_null()) {
    if (!c->is_string()) throw ValueError("'class' must be a factory name");
    factory = c->get<std::string>();
  }
  Json settings = Json::object();
  for (const char* key : {"format", "datefmt", "style", "validate"})
    if (entry.contains(key)) settings[key] = entry[key];
  FactorySettings s(factory, settings);
  return formatter_factory(factory)(s);
}

// Without "()" the default factory is used and "name" is the one entry passed on; other entries
// are ignored. A "()" that is not text is looked up by its JSON text, so the lookup error shows
// what was written.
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
  return filter_factory(factory)(s);
}

// Filters found before an unknown name have already gone to add when this throws. A caller that
// must not be left half changed collects them first, as configure_logger() does.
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
  Json settings = entry;
  std::string factory;
  // "()" is tried first and the loop stops at the first key found, so when both are present
  // "class" remains among the settings.
  for (const char* key : {"()", "class"}) {
    if (!settings.contains(key)) continue;
    if (!settings[key].is_string()) throw ValueError(fmt::format("'{}' must be a factory name", key));
    factory = settings[key].get<std::string>();
    settings.erase(key);
    break;
  }
  if (factory.empty()) throw ValueError("no factory named ('()' or 'class')");
  std::shared_ptr<Formatter> formatter;
  // Formatter, level and filters belong to the configuration, so each is taken out before the
  // remaining entries go to the factory. A formatter name that is not text is matched by its JSON
  // text: 5 finds the formatter named "5".
  if (auto f = settings.find("formatter"); f != settings.end()) {
    if (!f->is_null()) {
      std::string fname = f->is_string() ? f->get<std::string>() : f->dump();
      auto it = formatters.find(fname);
      if (it == formatters.end()) throw ValueError(fmt::format("Unable to set formatter '{}'", fname));
      formatter = it->second;
    }
    settings.erase("formatter");
  }
  // Stays empty for an absent or null level, in which case the level the factory gave the handler
  // is kept.
  std::optional<Level> level;
  if (auto l = settings.find("level"); l != settings.end()) {
    if (!l->is_null()) level = check_level(*l);
    settings.erase("level");
  }
  std::vector<std::string> filter_names = names_list(settings, "filters");
  settings.erase("filters");
  FactorySettings s(factory, settings);
  std::shared_ptr<Handler> h = handler_factory(factory)(s);
  if (!h) throw ValueError(fmt::format("{} made no handler", factory));
  h->set_name(name);
  if (formatter) h->set_formatter(formatter);
  if (level) h->set_level(*level);
  set_filters(filter_names, filters, [&h](std::shared_ptr<Filter> f) { h->add_filter(std::move(f)); });
  return h;
}

// All handler and filter names are resolved into local lists before anything is detached, so an
// unknown name leaves the logger's old handlers and filters attached. The level is set before
// that, and an absent or null level leaves the current one.
void configure_logger(Logger& logger, const Json& entry,
                      const std::map<std::string, std::shared_ptr<Handler>>& handlers,
                      const std::map<std::string, std::shared_ptr<Filter>>& filters, bool is_root) {
  if (!entry.is_object()) throw ValueError("a logger must be a mapping");
  if (auto l = entry.find("level"); l != entry.end() && !l->is_null()) logger.set_level(check_level(*l));
  std::vector<std::shared_ptr<Handler>> hs;
  for (const auto& n : names_list(entry, "handlers")) {
    auto it = handlers.find(n);
    if (it == handlers.end()) throw ValueError(fmt::format("Unable to add handler '{}'", n));
    hs.push_back(it->second);
  }
  std::vector<std::shared_ptr<Filter>> fs;
  set_filters(names_list(entry, "filters"), filters,
              [&fs](std::shared_ptr<Filter> f) { fs.push_back(std::move(f)); });
  for (const auto& h : logger.handlers()) logger.remove_handler(h);
  for (const auto& f : logger.filters()) logger.remove_filter(f);
  for (auto& h : hs) logger.add_handler(h);
  for (auto& f : fs) logger.add_filter(f);
  // The root logger's disabled flag and propagate are not touched here. Any other named logger is
  // enabled again, since an earlier configuration may have disabled it.
  if (!is_root) {
    logger.set_disabled(false);
    if (auto p = entry.find("propagate"); p != entry.end() && !p->is_null()) {
      if (!p->is_boolean()) throw ValueError("'propagate' must be a boolean");
      logger.set_propagate(p->get<bool>());
    }
  }
}

// Builds and closes nothing: it adjusts handlers that already exist, found by name, and then
// loggers. Changes made before an unknown handler name is met stay in force.
void apply_incremental(const Json& config) {
  for (const auto& [name, entry] : section(config, "handlers").items()) {
    auto h = handler_by_name(name);
    if (!h) throw ValueError(fmt::format("No handler found with name '{}'", name));
    if (entry.is_object() && entry.contains("level") && !entry["level"].is_null())
      h->set_level(check_level(entry["level"]));
  }
  // More lenient than configure_logger(): an entry that is not a mapping, or a propagate that is
  // not a boolean, is skipped without an error.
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
  if (*version != 1) throw ValueError(fmt::format("Unsupported version: {}", version->dump()));
  // Null counts as absent and gives the default. Text such as a quoted "true" is refused.
  auto flag = [&config](const char* key, bool def) {
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) return def;
    if (!it->is_boolean()) throw ValueError(fmt::format("'{}' must be a boolean", key));
    return it->get<bool>();
  };
  const bool incremental = flag("incremental", false);
  const bool disable_existing = flag("disable_existing_loggers", true);

  // Taken after the version and both flags have been checked, so an error in those leaves the
  // running configuration untouched. It is held to the end of the call.
  omblen::MutexLock g(config_mutex());
  if (incremental) {
    apply_incremental(config);
    return;
  }
  end_unconfigured_output();
  for (auto& h : configured_handlers()) h->close();
  configured_handlers().clear();

  // The stages run in order of dependence: handlers look up formatters and filters by name, and
  // loggers look up handlers and filters, so each map must be complete before the next stage
  // starts.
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
  // Sorting makes the order in which handlers are built, and later reopened, depend on their names
  // alone.
  std::vector<std::string> handler_names;
  for (const auto& item : handler_section.items()) handler_names.push_back(item.key());
  std::sort(handler_names.begin(), handler_names.end());
  for (const auto& name : handler_names) {
    try {
      auto h = build_handler(name, handler_section[name], formatters, filters);
      // Recorded as soon as it is built, so that if a later handler or logger fails, the next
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
  // The dot in the prefix keeps siblings out: naming "app" marks "app.db" but not "apple". If
  // "app.db" is named as well, it is erased from existing at its own turn, so the reset below does
  // not undo its settings.
  std::set<std::string> children;
  const Json& logger_section = section(config, "loggers");
  for (const auto& [name, entry] : logger_section.items()) {
    const std::string prefix = name + ".";
    for (const auto& e : existing)
      if (!name.empty() && e.rfind(prefix, 0) == 0) children.insert(e);
    std::erase(existing, name);
    try {
      configure_logger(get_logger(name), entry, handlers, filters, name.empty());
    } catch (...) {
      configure_failed("logger", name);
    }
  }
  for (const auto& name : existing) {
    Logger& l = get_logger(name);
    if (children.count(name)) {
      l.set_level(Level::NOTSET);
      for (const auto& h : l.handlers()) l.remove_handler(h);
      l.set_propagate(true);
    } else {
      l.set_disabled(disable_existing);  // keeping them enables what an earlier one disabled
    }
  }
  if (auto root = config.find("root"); root != config.end() && !root->is_null()) {
    try {
      configure_logger(root_logger(), *root, handlers, filters, true);
    } catch (...) {
      configure_failed("root logger", "root");
    }
  }
}

// One failure does not stop the others: if the first and third of three files fail, the second is
// still reopened and the first failure is thrown at the end. Handlers that are not file handlers
// are passed over.
void reopen_log_files() {
  omblen::MutexLock g(config_mutex());
  std::exception_ptr first;
  for (const auto& h : configured_handlers()) {
    auto* file = dynamic_cast<WatchedFileHandler*>(h.get());
    if (!file) continue;
    try {
      file->reopen();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace omblen::log
