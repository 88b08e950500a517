// The mapping-based configuration, its YAML form and the logging set-up.

// tarvo-test-labels: tsan

#include "omblen/log/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/log/setup.hpp"
#include "support/test_support.hpp"

namespace {

using omblen::Json;
using namespace omblen::log;

// Every row loads a one-key mapping and compares the value stored under "a". Plain scalars resolve
// by the YAML 1.1 rules: yes and Off are booleans, a leading zero means octal, so 010 gives 8, and
// underscores may split digits. 1e5 stays text because a float there needs a dot, while 1.0e+3 is
// a number. Quotes or a !!str tag keep a scalar text, and !!int turns a quoted '7' into a number.
TEST(Yaml, PlainScalarsListsAndMappings) {
  struct {
    const char* yaml;
    Json value;
  } table[] = {
      {"a: yes", true},
      {"a: Off", false},
      {"a: 'yes'", "yes"},
      {"a: 010", 8},
      {"a: 0x1F", 31},
      {"a: -12", -12},
      {"a: 1_000", 1000},
      {"a: 1.5", 1.5},
      {"a: 1e5", "1e5"},
      {"a: 1.0e+3", 1000.0},
      {"a: ~", nullptr},
      {"a:", nullptr},
      {"a: null", nullptr},
      {"a: \"null\"", "null"},
      {"a: !!str 5", "5"},
      {"a: !!int '7'", 7},
      {"a: text, with comma", "text, with comma"},
      {"a: [1, b, {c: d}]", Json::parse(R"([1, "b", {"c": "d"}])")},
      {"a: ext://sys.stderr", "ext://sys.stderr"},
      {"a: 'C:\\tarvo\\log'", "C:\\tarvo\\log"},
  };
  for (auto& row : table) EXPECT_EQ(omblen::log::load_yaml(row.yaml)["a"], row.value) << row.yaml;
  EXPECT_TRUE(std::isinf(load_yaml("a: .inf")["a"].get<double>()));
  // The comparison is made on the dumped text, so key order counts: "z" before "a" shows that
  // mappings keep the order of the source at both levels.
  Json ordered = load_yaml("z: 1\na: 2\nm: {y: 1, b: 2}\n");
  EXPECT_EQ(ordered.dump(), R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
  // An alias yields the contents of the anchored mapping under its new key.
  EXPECT_EQ(load_yaml("base: &b {x: 1}\ncopy: *b\n")["copy"], (Json{{"x", 1}}));

  // Unclosed flow collections, unknown or language-specific tags and an !!int tag on text that is
  // no number must end in the same ValueError, so callers need to handle one kind only.
  for (const char* bad :
       {"a: [1, 2", "a: !!python/object:os.system x", "a: !custom 1", "a: !!int x", "{a: 1"})
    EXPECT_THROW(load_yaml(bad), omblen::ValueError) << bad;
}

// Merge keys ("<<") as the common safe loaders apply them: explicit keys
// win, then the mappings of a list in their order, then later merge keys.
TEST(Yaml, MergeKeysAreApplied) {
  // Merged keys take their place before the mapping's own keys, even if "<<" is written last, as
  // with w in the second row. There the list [*a, *b] gives x, z, q: positions come as if b were
  // laid down first, yet x is 1 because the earlier mapping wins. In the first row y keeps its
  // merged place but takes the explicit value 3. A quoted '<<' is an ordinary key, and an empty
  // list merges nothing.
  struct {
    const char* yaml;
    const char* merged;  // the mapping m, in its key order
  } table[] = {
      {"b: &b {x: 1, y: 2}\nm: {<<: *b, y: 3}", R"({"x":1,"y":3})"},
      {"a: &a {x: 1, q: 1}\nb: &b {x: 2, z: 2}\nm: {w: 0, <<: [*a, *b]}", R"({"x":1,"z":2,"q":1,"w":0})"},
      {"a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nm: {<<: *b, z: 3}", R"({"x":1,"y":2,"z":3})"},
      {"m: {<<: {x: 1}}", R"({"x":1})"},
      {"m: {'<<': 1}", R"({"<<":1})"},
      {"m:\n  <<: []\n  k: v", R"({"k":"v"})"},
  };
  for (auto& row : table) EXPECT_EQ(load_yaml(row.yaml)["m"].dump(), row.merged) << row.yaml;
  // A merge value has to be a mapping or a list of mappings. A number, a list holding a number and
  // an alias to such a list are refused.
  for (const char* bad : {"m: {<<: 1}", "m: {<<: [1]}", "a: &a [1]\nm: {<<: *a}"})
    EXPECT_THROW(load_yaml(bad), omblen::ValueError) << bad;
}

// Only the temporary directory is new for each test. Loggers, named handlers and the root logger
// are reached through free functions and outlive a single configuration, so the tests use logger
// names of their own and a test that configures twice has to allow for what the first call left
// behind.
class ConfigTest : public ::testing::Test {
 protected:
  Json yaml(const std::string& text) { return load_yaml(text); }
  tarvo_test::TempDir dir;
};

// One configuration covers a handler named through 'class', another through '()', a filter by
// logger name, a logger that does not propagate and a root without handlers. The two log files
// then show which records got through.
TEST_F(ConfigTest, BuildsFormattersFiltersHandlersAndLoggers) {
  const std::string a = dir / "a.log", b = dir / "b.log";
  // The raw string is closed and reopened around the two file paths, so they enter the YAML as
  // plain scalars. The indentation after each break belongs to the YAML and must match the keys
  // around it.
  dict_config(yaml(R"(
version: 1
formatters:
  short: {format: '%(levelname)s %(name)s %(message)s'}
filters:
  only_sub: {name: cfg.app.sub}
handlers:
  all:
    class: omblen.log.WatchedFileHandler
    filename: )" + a +
                   R"(
    formatter: short
  subs:
    '()': omblen.log.WatchedFileHandler
    filename: )" + b +
                   R"(
    level: WARNING
    filters: [only_sub]
loggers:
  cfg.app:
    level: DEBUG
    handlers: [all, subs]
  cfg.quiet:
    level: ERROR
    propagate: false
    handlers: [all]
root:
  level: CRITICAL
)"));
  // cfg.app lets DEBUG through and the handler "all" has no level of its own, so the line reaches
  // a.log. The handler "subs" drops it for its level.
  get_logger("cfg.app").debug("debug {}", 1);
  // This logger has no entry, so it takes its level from cfg.app and passes the record up to that
  // logger's handlers. WARNING meets the level of "subs" and the name matches only_sub, so both
  // files get the line.
  get_logger("cfg.app.sub").warning("warn");
  // The level would do for "subs", but the name lies outside cfg.app.sub, so the filter keeps this
  // line out of b.log.
  get_logger("cfg.app.other").error("other");
  get_logger("cfg.quiet").warning("dropped");
  get_logger("cfg.quiet").error("kept");
  // The level CRITICAL comes from the root here, so the record is dropped before any handler is
  // asked.
  get_logger("elsewhere").error("below the root level");
  EXPECT_EQ(
      tarvo_test::read_file(a),
      "DEBUG cfg.app debug 1\nWARNING cfg.app.sub warn\nERROR cfg.app.other other\nERROR cfg.quiet kept\n");
  // The handler "subs" names no formatter, so its line is the bare message, unlike the lines of
  // "all".
  EXPECT_EQ(tarvo_test::read_file(b), "warn\n");
  // A handler whose entry has no level ends up at NOTSET and lets through what the loggers pass
  // on.
  EXPECT_EQ(handler_by_name("all")->level(), Level::NOTSET);
  EXPECT_EQ(handler_by_name("subs")->level(), Level::WARNING);
  EXPECT_FALSE(get_logger("cfg.quiet").propagate());
  EXPECT_EQ(root_logger().level(), Level::CRITICAL);
  EXPECT_FALSE(unconfigured());
}

TEST_F(ConfigTest, ErrorsNameWhatFailed) {
  // The prefix opens two braces, one for the handlers mapping and one inside a row for the handler
  // itself. That is why the handler rows end in "}}".
  const std::string h = "handlers: {h: ";
  struct {
    std::string yaml;
    std::string message;
  } table[] = {
      {"formatters: {}", "dictionary doesn't specify a version"},
      {"version: 2", "Unsupported version: 2"},
      {"version: 1\nformatters: {f: {format: 'no fields'}}",
       "Unable to configure formatter 'f': Invalid format 'no fields' for '%' style"},
      {"version: 1\nformatters: {f: {'()': x.Formatter}}",
       "Unable to configure formatter 'f': Cannot resolve 'x.Formatter': no factory of that name"},
      {"version: 1\nfilters: {f: {'()': x.Filter}}",
       "Unable to configure filter 'f': Cannot resolve 'x.Filter': no factory of that name"},
      {"version: 1\n" + h + "{'()': x.Handler}}",
       "Unable to configure handler 'h': Cannot resolve 'x.Handler'"},
      {"version: 1\n" + h + "{level: INFO}}",
       "Unable to configure handler 'h': no factory named ('()' or 'class')"},
      {"version: 1\n" + h + "{class: omblen.log.StreamHandler, formatter: nope}}",
       "Unable to configure handler 'h': Unable to set formatter 'nope'"},
      {"version: 1\n" + h + "{class: omblen.log.StreamHandler, filters: [nope]}}",
       "Unable to configure handler 'h': Unable to add filter 'nope'"},
      {"version: 1\n" + h + "{class: omblen.log.StreamHandler, level: LOUD}}",
       "Unable to configure handler 'h': Unknown level: 'LOUD'"},
      {"version: 1\n" + h + "{class: omblen.log.StreamHandler, colour: red}}",
       "Unable to configure handler 'h': The factory omblen.log.StreamHandler takes no option "
       "'colour'"},
      {"version: 1\n" + h + "{class: omblen.log.StreamHandler, stream: ext://sys.stdin}}",
       "Unable to configure handler 'h': Cannot resolve 'ext://sys.stdin'"},
      {"version: 1\n" + h + "{class: omblen.log.KYXSyslogHandler, socktype: SOCK_RAW}}",
       "Unable to configure handler 'h': KYXSyslogHandler only supports TCP and UDP AF_INET sockets"},
      {"version: 1\n" + h + "{class: omblen.log.KYXSyslogHandler, address: /dev/log}}",
       "Unable to configure handler 'h': KYXSyslogHandler only supports TCP and UDP AF_INET sockets"},
      {"version: 1\n" + h + "{class: omblen.log.KYXSyslogHandler, facility: nosuch}}",
       "Unable to configure handler 'h': Unknown syslog facility 'nosuch'"},
      {"version: 1\n" + h + "{class: omblen.log.WatchedFileHandler}}",
       "Unable to configure handler 'h': The factory omblen.log.WatchedFileHandler needs the option "
       "'filename'"},
      {"version: 1\n" + h + "{class: omblen.log.WatchedFileHandler, filename: " + dir / "no/dir/x.log" + "}}",
       "Unable to configure handler 'h': [Errno 2] No such file or directory: '" + dir / "no/dir/x.log" +
           "'"},
      {"version: 1\nloggers: {a: {handlers: [nope]}}",
       "Unable to configure logger 'a': Unable to add handler 'nope'"},
      {"version: 1\nroot: {level: LOUD}", "Unable to configure root logger 'root': Unknown level: 'LOUD'"},
      {"version: 1\nhandlers: []", "'handlers' must be a mapping"},
  };
  // ADD_FAILURE lets the loop go on, so one run reports all rows that fail.
  for (auto& row : table) {
    try {
      // Loading and configuring share the try block. A slip in a row's YAML would raise a
      // ValueError too, but its text would then not match the expected message.
      dict_config(yaml(row.yaml));
      ADD_FAILURE() << row.yaml;
    } catch (const omblen::ValueError& e) {
      // Only the start of the text is compared, so a row may leave out the end of the message, as
      // the 'x.Handler' row does. A thrown text shorter than the expected one still fails, since
      // substr stops at its end.
      EXPECT_EQ(std::string(e.what()).substr(0, row.message.size()), row.message) << row.yaml;
    }
  }
  // The cause travels nested, with its own kind.
  try {
    // The socket type is given as a number here, where the table used a name. The outer error is
    // still a ValueError that names the handler.
    dict_config(yaml("version: 1\n" + h + "{class: omblen.log.KYXSyslogHandler, socktype: 3}}"));
    FAIL();
  } catch (const omblen::ValueError& e) {
    // rethrow_if_nested does nothing when no cause is attached, so this check fails both for a
    // missing cause and for one of another type.
    EXPECT_THROW(std::rethrow_if_nested(e), omblen::TypeError);
  }
}

TEST_F(ConfigTest, ExistingLoggersAreDisabledUnlessNamedOrKept) {
  // The two references are kept over several dict_config calls. The checks rely on a configuration
  // changing the existing Logger objects instead of replacing them.
  Logger& old_one = get_logger("exist.old");
  Logger& child = get_logger("exist.named.child");
  // Level and propagation are moved away from their defaults first, so that the reset by the
  // configuration below can be seen.
  child.set_level(Level::CRITICAL);
  child.set_propagate(false);
  // The key disable_existing_loggers is left out, and its default is to disable. exist.old is
  // neither named nor below a named logger, so it is hit. The child lies below exist.named and is
  // spared.
  dict_config(yaml("version: 1\nloggers: {exist.named: {level: INFO}}"));
  EXPECT_TRUE(old_one.disabled());
  EXPECT_FALSE(child.disabled());
  // A spared child does not keep its settings: it goes back to NOTSET and propagation, so it
  // follows the named parent from now on.
  EXPECT_EQ(child.level(), Level::NOTSET);
  EXPECT_TRUE(child.propagate());
  EXPECT_FALSE(get_logger("exist.named").disabled());

  // Naming the logger enables it again, even with an empty entry. The next call no longer names it
  // and shows that it stays enabled while existing loggers are kept.
  dict_config(yaml("version: 1\ndisable_existing_loggers: false\nloggers: {exist.old: {}}"));
  EXPECT_FALSE(old_one.disabled());
  dict_config(yaml("version: 1\ndisable_existing_loggers: false"));
  EXPECT_FALSE(old_one.disabled());
  // A configuration that keeps existing loggers enables those that an
  // earlier one disabled.
  dict_config(yaml("version: 1"));
  // An empty configuration with the default setting disables it once more, which sets up the check
  // that follows.
  EXPECT_TRUE(old_one.disabled());
  dict_config(yaml("version: 1\ndisable_existing_loggers: false"));
  EXPECT_FALSE(old_one.disabled());
  // A logger first asked for after the configuration is not disabled.
  EXPECT_FALSE(get_logger("exist.later").disabled());
}

// The handler "errors" takes its class from "base" through the merge key, while its own level and
// filename win. If the loader left "<<" as a plain key, the handler would have no factory name.
TEST_F(ConfigTest, AHandlerWrittenWithAMergeKeyIsBuilt) {
  dict_config(
      yaml("version: 1\n"
           "handlers:\n"
           "  base: &file {class: omblen.log.WatchedFileHandler, level: INFO, filename: " +
           dir / "base.log" +
           "}\n"
           "  errors: {<<: *file, level: ERROR, filename: " +
           dir / "errors.log" +
           "}\n"
           "root: {level: DEBUG, handlers: [base, errors]}"));
  // The root stands at DEBUG, so the handlers' own levels decide: INFO reaches base.log alone,
  // ERROR reaches both files.
  get_logger("merged").info("info");
  get_logger("merged").error("error");
  EXPECT_EQ(tarvo_test::read_file(dir / "base.log"), "info\nerror\n");
  EXPECT_EQ(tarvo_test::read_file(dir / "errors.log"), "error\n");
}

// The structured formatter takes the framework's line pattern and date format
// and ignores them.
TEST_F(ConfigTest, TheStructuredFormatterAcceptsAndIgnoresLinePatterns) {
  // The settings combine field names and conversions that differ from the usual ones with odd date
  // formats, down to a lone '%'. Each pattern still holds at least one placeholder, which the last
  // check of this test shows to be required.
  for (const char* settings : {"format: '%(asctime)s %(custom)s', datefmt: '%Y %Q'", "format: '%(message)x'",
                               "format: '%(message)-10.3s %(x)#o', datefmt: '%'"}) {
    const std::string log = dir / "structured.log";
    // Without the removal the file would still hold the line of the previous turn, and the checks
    // below could pass on old text. On the first turn there is no file, and remove then simply
    // returns false.
    std::filesystem::remove(log);
    // Existing loggers must be kept, because the logger "structured" is created in the first turn
    // and the next configuration would otherwise disable it.
    dict_config(yaml(
        std::string("version: 1\ndisable_existing_loggers: false\nformatters:\n"
                    "  s: {'()': omblen.log.TesselServiceStructuredFormatter, ") +
        settings + "}\nhandlers: {f: {class: omblen.log.WatchedFileHandler, formatter: s, filename: " + log +
        "}}\nroot: {level: INFO, handlers: [f]}"));
    get_logger("structured").info("hello");
    const std::string line = tarvo_test::read_file(log);
    // The line is a fixed prefix followed directly by the JSON object, so the opening brace is
    // part of the check.
    EXPECT_TRUE(line.starts_with("@cee:{")) << settings << ": " << line;
    EXPECT_NE(line.find(R"("msg": "hello")"), std::string::npos) << line;
  }
  // A pattern without any placeholder is still no pattern.
  EXPECT_THROW(
      dict_config(yaml("version: 1\nformatters:\n  s: {'()': omblen.log.TesselServiceStructuredFormatter, "
                       "format: 'no placeholder'}")),
      omblen::ValueError);
}

TEST_F(ConfigTest, AnotherConfigurationClosesThePreviousHandlers) {
  // The helper differs between calls in the file name alone, so both configurations define a
  // handler "f". The slash binds tighter than the plus, so the path is joined before it is added
  // to the text.
  auto config = [this](const std::string& file) {
    // Without disable_existing_loggers the second would silence "re".
    return yaml(
        "version: 1\ndisable_existing_loggers: false\n"
        "handlers: {f: {class: omblen.log.WatchedFileHandler, filename: " +
        dir / file + "}}\nroot: {level: INFO, handlers: [f]}");
  };
  dict_config(config("first.log"));
  // The shared pointer keeps the first handler alive after its replacement. closed() can then
  // still be asked, and the new handler cannot come to lie at the same address, which would make
  // the inequality below meaningless.
  std::shared_ptr<Handler> first = handler_by_name("f");
  get_logger("re").info("one");
  dict_config(config("second.log"));
  get_logger("re").info("two");
  EXPECT_TRUE(first->closed());
  EXPECT_NE(handler_by_name("f"), first);
  // The first file holds "one" only, so the replaced handler no longer receives records through
  // the root.
  EXPECT_EQ(tarvo_test::read_file(dir / "first.log"), "one\n");
  EXPECT_EQ(tarvo_test::read_file(dir / "second.log"), "two\n");

  // With incremental set, the entries carry levels alone, without class or filename. They adjust
  // the handler and the root that the previous configuration left in place.
  dict_config(yaml("version: 1\nincremental: true\nhandlers: {f: {level: ERROR}}\nroot: {level: DEBUG}"));
  EXPECT_EQ(handler_by_name("f")->level(), Level::ERROR);
  EXPECT_EQ(root_logger().level(), Level::DEBUG);
  // INFO passes the root's new DEBUG level and is stopped by the handler's ERROR, so second.log
  // stays as it was.
  get_logger("re").info("below the handler");
  EXPECT_EQ(tarvo_test::read_file(dir / "second.log"), "two\n");
  // An incremental configuration cannot create a handler, so a name that is not known yet is an
  // error.
  EXPECT_THROW(dict_config(yaml("version: 1\nincremental: true\nhandlers: {nope: {level: ERROR}}")),
               omblen::ValueError);
}

// ---- init_logging ------------------------------------------------------------

const char* kStructured = R"(
version: 1
disable_existing_loggers: false
formatters:
  structured:
    '()': omblen.log.TesselServiceStructuredFormatter
    log_type: file-type
    environment: file-env
  named_otherwise:
    class: omblen.log.TesselServiceStructuredFormatter
    log_type: kept
  plain:
    format: '%(message)s'
handlers:
  file:
    '()': omblen.log.WatchedFileHandler
    filename: /nonexistent/replaced.log
    formatter: structured
loggers:
  setup.a: {level: DEBUG}
  setup.b: {level: ERROR}
root:
  level: INFO
  handlers: [file]
)";

// Settings under a handler's name go to that handler alone, over those of
// its factory: two files of one factory, each with its own name.
TEST_F(ConfigTest, HandlerSettingsByNameGoToThatHandlerAfterTheFactorys) {
  // The loaded file has one handler, "file". A second one of the same factory is added, so that
  // settings by factory and settings by handler name can be told apart.
  Json config = load_yaml(kStructured);
  config["handlers"]["access"] =
      Json{{"()", "omblen.log.WatchedFileHandler"}, {"filename", "/nonexistent/a.log"}};
  InitLoggingArgs args;
  args.handler_settings =
      Json{{"access", {{"filename", "/x/access.log"}}},
           {"omblen.log.WatchedFileHandler", {{"filename", "/x/server.log"}, {"delay", true}}}};
  // Only the returned mapping is looked at. It is not passed to dict_config, so the paths in it
  // need not exist.
  Json prepared = prepare_logging_config(config, args);
  EXPECT_EQ(prepared["handlers"]["file"]["filename"], "/x/server.log");
  // Both settings carry a filename for "access", and the one under the handler's name wins. The
  // merge goes key by key: delay appears only under the factory and still arrives.
  EXPECT_EQ(prepared["handlers"]["access"]["filename"], "/x/access.log");
  EXPECT_EQ(prepared["handlers"]["access"]["delay"], true);
}

TEST_F(ConfigTest, PreparationInjectsDeploymentValuesAndOverrides) {
  InitLoggingArgs args;
  args.log_sub_type = "tarvo-ex-api";
  args.environment = "dev";
  // One override hits a logger the file already has and one names a new logger. setup.b must
  // change its level, setup.c must be added, and setup.a must stay as it is.
  args.override_loggers = Json{{"setup.b", {{"level", "WARNING"}}}, {"setup.c", {{"level", "DEBUG"}}}};
  // No handler in the file uses the stream factory. Settings for an absent factory must not make
  // the preparation fail.
  args.handler_settings = Json{{"omblen.log.WatchedFileHandler", {{"filename", "/x/server.log"}}},
                               {"omblen.log.StreamHandler", {{"stream", "ext://sys.stdout"}}}};
  Json prepared = prepare_logging_config(load_yaml(kStructured), args);
  // The injected values replace those of the file: log_type and environment change, log_sub_type
  // and datacenter are added. "dev" comes out as "DEV", and the unset datacenter falls back to
  // "local".
  EXPECT_EQ(prepared["formatters"]["structured"],
            Json::parse(R"J({"()": "omblen.log.TesselServiceStructuredFormatter", "log_type": "kyx",
              "environment": "DEV", "log_sub_type": "tarvo-ex-api", "datacenter": "local"})J"));
  // Values are injected only where the formatter is named through '()'. This one names the same
  // factory through 'class' and keeps its log_type.
  EXPECT_EQ(prepared["formatters"]["named_otherwise"],
            load_yaml(kStructured)["formatters"]["named_otherwise"]);
  EXPECT_EQ(prepared["formatters"]["plain"], load_yaml(kStructured)["formatters"]["plain"]);
  EXPECT_EQ(prepared["loggers"],
            Json::parse(R"({"setup.a": {"level": "DEBUG"}, "setup.b": {"level": "WARNING"},
              "setup.c": {"level": "DEBUG"}})"));
  EXPECT_EQ(prepared["handlers"]["file"]["filename"], "/x/server.log");

  // An unset value takes the default, but an empty one stays empty. The environment is put in
  // upper case by Unicode rules, so the German sharp s grows to "SS" and the Cyrillic letters
  // change too. The datacenter is passed on as given.
  struct {
    std::optional<std::string> environment, datacenter;
    const char *env_out, *dc_out;
  } table[] = {{std::nullopt, std::nullopt, "LOCAL", "local"},
               {"prod", "eu1", "PROD", "eu1"},
               {"", "", "", ""},
               {"Local", std::nullopt, "LOCAL", "local"},
               {"d\u00e9v", std::nullopt, "D\u00c9V", "local"},
               {"stra\u00dfe-\u0446\u0435\u043d\u0442\u0440", std::nullopt,
                "STRASSE-\u0426\u0415\u041d\u0422\u0420", "local"}};
  for (auto& row : table) {
    InitLoggingArgs a;
    a.environment = row.environment;
    a.datacenter = row.datacenter;
    Json f = prepare_logging_config(load_yaml(kStructured), a)["formatters"]["structured"];
    EXPECT_EQ(f["environment"], row.env_out);
    EXPECT_EQ(f["datacenter"], row.dc_out);
    // No row sets a sub type, so all of them show the default.
    EXPECT_EQ(f["log_sub_type"], "vkyx");
  }
  // Preparation needs a 'formatters' mapping: both a missing one and a list are refused.
  EXPECT_THROW(prepare_logging_config(load_yaml("version: 1\nhandlers: {}"), {}), omblen::ValueError);
  EXPECT_THROW(prepare_logging_config(load_yaml("version: 1\nformatters: [a]"), {}), omblen::ValueError);
}

TEST_F(ConfigTest, InitLoggingReadsThePackageFileAndConfigures) {
  // The settings file lies in a subdirectory, so the relative filename below has a directory part
  // that must be joined to the package's directory.
  std::filesystem::create_directory(dir / "logging");
  tarvo_test::write_file(dir / "logging/service.yaml", kStructured);
  // The directory is registered under the same name that args.name carries. It has to happen
  // before init_logging, which finds the file through that name.
  set_package_data_directory("test.settings", dir.path());
  InitLoggingArgs args;
  args.name = "test.settings";
  args.filename = "logging/service.yaml";
  args.log_sub_type = "svc";
  // The filename in the YAML points to a directory that is not there. This override is what lets
  // the handler open its file.
  args.handler_settings = Json{{"omblen.log.WatchedFileHandler", {{"filename", dir / "service.log"}}}};
  init_logging(args);
  get_logger("setup.a").info("hello");
  // Runtime warnings take the same way as log records, so this text must turn up in the same file.
  warn("a runtime warning");
  std::string text = tarvo_test::read_file(dir / "service.log");
  // rfind with position 0 tests for a prefix. It is an ASSERT because the next line cuts off
  // exactly these five characters, "@cee:", and parses up to the first newline.
  ASSERT_EQ(text.rfind("@cee:{", 0), 0u) << text;
  Json first = omblen::loads(text.substr(5, text.find('\n') - 5));
  EXPECT_EQ(first["type"], "kyx");
  EXPECT_EQ(first["sub_type"], "svc");
  EXPECT_EQ(first["environment"], "LOCAL");
  EXPECT_EQ(first["data"]["msg"], "hello");
  EXPECT_NE(text.find(": a runtime warning"), std::string::npos) << text;

  // A second call configures again from the file.
  args.handler_settings = Json{{"omblen.log.WatchedFileHandler", {{"filename", dir / "again.log"}}}};
  init_logging(args);
  get_logger("setup.a").info("again");
  EXPECT_NE(tarvo_test::read_file(dir / "again.log").find("\"msg\": \"again\""), std::string::npos);
  // The second call has replaced the handler, so the new line must be missing from the first file.
  EXPECT_EQ(tarvo_test::read_file(dir / "service.log").find("again"), std::string::npos);
}

TEST_F(ConfigTest, InitLoggingFailuresNameTheFile) {
  set_package_data_directory("bad.settings", dir.path());
  tarvo_test::write_file(dir / "syntax.yaml", "version: 1\nformatters: [\n");
  tarvo_test::write_file(dir / "list.yaml", "- a\n- b\n");
  tarvo_test::write_file(dir / "noformatters.yaml", "version: 1\nhandlers: {}\n");
  // The byte e9 before a newline is not valid UTF-8. It stands in a YAML comment, so the file is
  // refused for its encoding although no value is affected.
  tarvo_test::write_file(dir / "latin1.yaml", "version: 1\nformatters: {}\n# caf\xe9\n");
  // This file is valid YAML and has its formatters mapping, so it gets as far as building
  // handlers. That error is wrapped with the file's path in front.
  tarvo_test::write_file(dir / "badhandler.yaml",
                         "version: 1\nformatters: {}\nhandlers: {h: {class: x.Y}}\n");
  struct {
    const char* file;
    std::string message;
  } table[] = {
      {"missing.yaml", "[Errno 2] No such file or directory: '" + dir / "missing.yaml" + "'"},
      {"syntax.yaml", dir / "syntax.yaml" + " is not valid YAML: "},
      {"list.yaml", dir / "list.yaml" + ": The logging configuration has no 'formatters' mapping"},
      {"noformatters.yaml",
       dir / "noformatters.yaml" + ": The logging configuration has no 'formatters' mapping"},
      {"latin1.yaml", dir / "latin1.yaml" + " is not valid UTF-8"},
      {"badhandler.yaml", "Unable to configure logging from " + dir / "badhandler.yaml" +
                              ": Unable to configure handler 'h': Cannot resolve 'x.Y'"},
  };
  for (auto& row : table) {
    InitLoggingArgs args;
    args.name = "bad.settings";
    args.filename = row.file;
    // The failures differ in type, so the broad catch compares their texts alone. The comparison
    // is by prefix, which leaves the parser's own detail after "is not valid YAML: " open.
    try {
      init_logging(args);
      ADD_FAILURE() << row.file;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, row.message.size()), row.message) << row.file;
    }
  }
  // An absolute path is used as it is.
  InitLoggingArgs absolute;
  absolute.name = "bad.settings";
  absolute.filename = dir / "missing-too.yaml";
  EXPECT_THROW(init_logging(absolute), omblen::IOError);
  InitLoggingArgs unknown;
  unknown.name = "no.such.package";
  // An unregistered package name fails with a LookupError, apart from the IOError for a file that
  // cannot be found.
  EXPECT_THROW(init_logging(unknown), omblen::LookupError);
}

}  // namespace
