// Formatters: the ordinary line pattern, the journal prefixes and the
// structured envelope lines.
#include "omblen/log/formatter.hpp"

#include <gtest/gtest.h>

#include "omblen/errors.hpp"
#include "omblen/log/formatters.hpp"
#include "omblen/log/log_test_support.hpp"

namespace {

using omblen::Json;
using namespace omblen::log;
using omblen_log_test::fixed_record;

// Checks the text that the formatters make from one fixed record, and the changes a filter makes
// to such a record. The ordinary formatter checks its pattern when it is built and fills it later
// from the record's fields. The systemd formatter puts a priority prefix before that line, while
// the structured one ignores the pattern and writes a JSON envelope on a single line.
TEST(Formatter, PatternsFilledFromTheRecord) {
  struct {
    const char* format;
    const char* datefmt;
    const char* expected;
  } table[] = {
      {nullptr, nullptr, "New job: 1 ops:run"},
      {"%(asctime)s %(levelname)s %(name)s: %(message)s", nullptr,
       "2024-05-06 07:08:09,123 INFO tarvo.executor.server.api: New job: 1 ops:run"},
      {"%(asctime)s|%(msecs)d", "%H:%M", "07:08|123"},
      {"[%(levelname)-8s] [%(levelno)5d] [%(lineno)03d] [%(name).5s]", nullptr,
       "[INFO    ] [   20] [042] [tarvo]"},
      {"%(filename)s %(module)s %(funcName)s %(pathname)s", nullptr,
       "jobs.cpp jobs tarvo::executor::server::Jobs::on_post src/tarvo/executor/server/jobs.cpp"},
      {"%(process)d %(processName)s %(thread)d %(threadName)s 100%%", nullptr,
       "4242 tarvo-ex-api 4242 worker 100%"},
      {"%(created).3f", nullptr, "1714979289.123"},
  };
  for (auto& row : table) {
    FormatterOptions o;
    // A null entry leaves the option at its default, so the first row of the table tests the
    // default pattern, which is the bare message.
    if (row.format) o.format = row.format;
    if (row.datefmt) o.datefmt = row.datefmt;
    EXPECT_EQ(Formatter(o).format(fixed_record()), row.expected) << (row.format ? row.format : "default");
  }
}

TEST(Formatter, BadPatternsAreRefusedAtConstruction) {
  // The rows fail for different reasons: no field at all, an unclosed name, an unknown conversion,
  // a conversion without a name, and a well-formed field that records do not have. Only the last
  // gets its own wording.
  struct {
    const char* format;
    const char* message;
  } table[] = {
      {"no placeholder", "Invalid format 'no placeholder' for '%' style"},
      {"%(message", "Invalid format '%(message' for '%' style"},
      {"%(message)q", "Invalid format '%(message)q' for '%' style"},
      {"%s", "Invalid format '%s' for '%' style"},
      {"%(nosuch)s", "Formatting field not found in record: 'nosuch'"},
  };
  for (auto& row : table) {
    try {
      // Building the formatter must throw by itself; no record is formatted here.
      Formatter(FormatterOptions{row.format, std::nullopt, "%"});
      ADD_FAILURE() << row.format;
    } catch (const omblen::ValueError& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
  // The pattern would fit the "{" style, so it is the style that is refused.
  EXPECT_THROW(Formatter(FormatterOptions{"{message}", std::nullopt, "{"}), omblen::ValueError);
}

TEST(Formatter, TraceFollowsTheLine) {
  LogRecord r = fixed_record("failed");
  // The trace ends with a newline that the formatter removes, because the handler adds the line
  // end itself.
  r.exc_info = ExceptionInfo{"E", "v", "Traceback (most recent call last):\nE: v\n"};
  EXPECT_EQ(Formatter().format(r), "failed\nTraceback (most recent call last):\nE: v");
}

TEST(SystemdFormatter, PrefixByLevelNumber) {
  // The prefix belongs to exact level numbers and not to ranges: 25 and 45 lie between known
  // levels and get none, while 0 gets the same prefix as 20.
  struct {
    int level;
    const char* prefix;
  } table[] = {{10, "<7>"}, {20, "<6>"}, {0, "<6>"}, {30, "<4>"},
               {40, "<3>"}, {50, "<1>"}, {25, ""},   {45, ""}};
  TesselServiceSystemdFormatter f(FormatterOptions{"%(levelname)s %(message)s", std::nullopt, "%"});
  for (auto& row : table) {
    LogRecord r = fixed_record("m", static_cast<Level>(row.level));
    // The level name is read from the record because a level such as 25 can be given a name at run
    // time.
    EXPECT_EQ(f.format(r), std::string(row.prefix) + r.levelname + " m") << row.level;
  }
}

TEST(StructuredFormatter, OneCeeLinePerRecord) {
  omblen_log_test::ScopedEnv host("HOSTNAME", "host1");
  // The word "ignored" in the pattern must not appear in the envelope, whose msg is the bare
  // message. The number 7 comes out as the string "7".
  TesselServiceStructuredFormatter f(FormatterOptions{"%(message)s ignored", std::nullopt, "%"}, "kyx",
                                     "tarvo-ex-api", "dc1", 7);
  EXPECT_EQ(f.configLogData().getJSON(),
            R"({"type": "kyx", "sub_type": "tarvo-ex-api", "datacenter": "dc1", "environment": "7"})");
  LogRecord r = fixed_record("first line\nsecond line \xc3\xa9");
  std::string line = f.format(r);
  // rfind with position 0 matches only at the start of the line.
  ASSERT_EQ(line.rfind("@cee:{\"envelope_version\": \"1.0.0\"", 0), 0u) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Skips the five characters of "@cee:" so that only the JSON is parsed.
  Json e = omblen::loads(line.substr(5));
  EXPECT_EQ(e["sub_type"], "tarvo-ex-api");
  EXPECT_EQ(e["datacenter"], "dc1");
  EXPECT_EQ(e["environment"], "7");
  EXPECT_EQ(e["data"]["msg"], "first line\nsecond line \xc3\xa9");
  // Looks at the raw text: the line break and the two UTF-8 bytes of the accented letter must be
  // written as JSON escapes, which parsing would hide.
  EXPECT_NE(line.find(R"("msg": "first line\nsecond line \u00e9")"), std::string::npos) << line;

  // An envelope that cannot be built is a formatting failure.
  r.extra = Json{{"envelope_version", "1.4"}};
  EXPECT_ANY_THROW(f.format(r));
}

TEST(RequestLoggingFilter, WithoutAWebRequestTheRecordPassesUnchanged) {
  TesselServiceRequestLoggingFilter filter;
  LogRecord r = fixed_record();
  EXPECT_TRUE(filter.filter(r));
  // The filter must not even create an empty mapping, since a formatter could show it.
  EXPECT_FALSE(r.extra.has_value());
  r.extra = Json{{"request_id", "kept"}};
  EXPECT_TRUE(filter.filter(r));
  EXPECT_EQ(r.extra, (Json{{"request_id", "kept"}}));
}

}  // namespace
