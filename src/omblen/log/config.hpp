// The mapping-based logging configuration: formatters, filters, handlers and
// loggers built from one JSON mapping (usually read from YAML), in the schema
// of the common logging frameworks:
//
//   version: 1                       (required; the only version)
//   disable_existing_loggers: true   (default true)
//   incremental: false               (true: only levels and propagate change)
//   formatters: {name: {"()" or class: factory, format, datefmt, style, ...}}
//   filters:    {name: {"()": factory, ...} or {name: logger name}}
//   handlers:   {name: {"()" or class: factory, level, formatter, filters, ...}}
//   loggers:    {name: {level, propagate, handlers, filters}}
//   root:       {level, handlers, filters}
//
// A factory is named by a text and looked up in the registry below; the
// entries of its mapping (other than the ones the configuration itself reads)
// are its settings, and a setting the factory does not know is an error.
// Built in: formatters "omblen.log.Formatter" (also the default),
// "omblen.log.TesselServiceStructuredFormatter",
// "omblen.log.TesselServiceSystemdFormatter"; filters "omblen.log.NameFilter"
// (also the default), "omblen.log.TesselServiceRequestLoggingFilter";
// handlers "omblen.log.StreamHandler", "omblen.log.WatchedFileHandler",
// "omblen.log.KYXSyslogHandler".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "omblen/json.hpp"
#include "omblen/log/filter.hpp"
#include "omblen/log/formatter.hpp"
#include "omblen/log/handler.hpp"

namespace omblen::log {

// The settings of one factory call. A factory takes what it reads; finish()
// then rejects whatever was left.
class FactorySettings {
 public:
  FactorySettings(std::string factory, Json settings);

  const std::string& factory() const noexcept { return factory_; }
  std::optional<Json> take(std::string_view key);
  // TypeError naming the factory and the key for a value that is not text.
  std::optional<std::string> take_string(std::string_view key);
  std::string take_string(std::string_view key, std::string def);
  bool take_bool(std::string_view key, bool def);
  // "format" (or "fmt"), "datefmt", "style" and "validate".
  FormatterOptions take_formatter_options();
  // TypeError naming the factory and the first setting it did not take.
  void finish() const;

 private:
  std::string factory_;
  Json settings_;
};

using FormatterFactory = std::function<std::shared_ptr<Formatter>(FactorySettings&)>;
using FilterFactory = std::function<std::shared_ptr<Filter>(FactorySettings&)>;
using HandlerFactory = std::function<std::shared_ptr<Handler>(FactorySettings&)>;

// Registers (or replaces) a named filter factory. Thread-safe.
void register_filter_factory(std::string name, FilterFactory factory);

// The factory registered under `name`; ValueError when there is none.
// Thread-safe.
FormatterFactory formatter_factory(const std::string& name);
FilterFactory filter_factory(const std::string& name);
HandlerFactory handler_factory(const std::string& name);

// Parses a YAML document of plain mappings, lists and scalars into JSON
// (YAML 1.1 plain scalars: null, booleans such as yes/no, integers, floats;
// quoted scalars stay text) and applies merge keys ("<<: *a" or
// "<<: [*a, *b]"; the mapping's own keys win, then the earlier mapping of a
// list). Throws ValueError for a syntax error, a tag other than the standard
// scalar, sequence and mapping ones, or a merge of anything but mappings.
Json load_yaml(std::string_view text);

// Applies a configuration. The previous configuration's handlers are closed,
// the loggers it names are reset to what it says, and loggers made earlier
// and not named (nor descendants of named ones) are disabled when
// disable_existing_loggers holds. The stderr output of the unconfigured
// state ends. Throws ValueError naming the formatter, filter, handler or
// logger that could not be built and the cause (nested), and the like; a
// failed configuration may leave part of the new one in place. Configurations
// are serialised; logging goes on meanwhile on other threads.
void dict_config(const Json& config);

// Opens the files of the configuration in force anew (each file handler's
// reopen()), as a daemon does when told to after its log files were rotated.
// Tries every handler, then throws the first failure (IOError naming the
// file). Thread-safe.
void reopen_log_files();

}  // namespace omblen::log
