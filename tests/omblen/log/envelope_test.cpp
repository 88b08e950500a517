// The log envelope: key order, normalisation, extra merging and its error
// lines, versions, and the host address rules.

// tarvo-test-labels: tsan

#include "omblen/log/envelope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

#include "omblen/errors.hpp"
#include "omblen/log/log_test_support.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/platform.hpp"
#include "support/test_support.hpp"

namespace {

using omblen::Json;
using namespace omblen::log;
using omblen_log_test::fixed_record;
using omblen_log_test::ScopedEnv;

// The address depends on the machine, so "{ip}" stays in the expected text until with_ip puts in
// the value of IP(). The host name is the one the fixture sets.
const std::string kHost =
    R"("host": {"hostname": "host1", "ip": "{ip}", "service": {"name": "tarvo-ex-api", "thread": "4242"}})";
// These are the source fields every expected payload carries between msg and the extra fields. The
// text has no comma at its end, so whatever follows must bring its own.
const std::string kPayload =
    R"("pathname": "src/tarvo/executor/server/jobs.cpp", "class_name": null, "module": "jobs", )"
    R"("filename": "jobs.cpp", "func_name": "tarvo::executor::server::Jobs::on_post", "lineno": 42, )"
    R"("version": "1.0.0")";

// The members hold JSON text, not plain values: a string needs its quotes inside, and null stands
// without them. The defaults describe a record without extra fields and outside a request.
struct Header {
  std::string version = R"("1.0.0")";
  std::string brand_id = "null";
  std::string request_id = "null";
  std::string role = R"("DEVELOPMENT")";
  std::string session_id = "null";
  std::string sub_type = R"("vkyx")";
};

// The whole expected text: header fields, host block, then the payload with
// `msg` first, the fixed source fields and `tail`.
std::string envelope(const Header& h, const std::string& msg = R"("New job: 1 ops:run")",
                     const std::string& tail = "", const std::string& host = kHost) {
  // The tail is added straight after the source fields, so one that is not empty must start with
  // ", ". The spaces after commas and colons are part of the format, as the comparison is made on
  // the whole text.
  return R"({"envelope_version": )" + h.version + R"(, "brand_id": )" + h.brand_id + R"(, "request_id": )" +
         h.request_id + R"(, "role": )" + h.role + R"(, "session_id": )" + h.session_id +
         R"(, "datacenter": "local", "environment": "LOCAL", "sub_type": )" + h.sub_type +
         R"(, "type": "kyx", "timestamp": "2024-05-06T07:08:09.123456Z", "severity": "INFO", )" + host +
         R"(, "data": {"msg": )" + msg + ", " + kPayload + tail + "}}";
}

struct Case {
  const char* what;
  // No extra, an empty mapping and a value that is no mapping are three different inputs, and the
  // first rows expect the same envelope from all of them.
  std::optional<Json> extra;
  std::string expected;
  // The list must match exactly, so an empty one also states that nothing is logged as an error.
  std::vector<std::string> errors;  // ERROR lines of omblen.log.envelope
  // The message comes last and has a default, so only the rows about escaping need to give one.
  std::string message = "New job: 1 ops:run";
};

// Header objects are prepared first, each changing just the fields its row is about. The rows then
// pair an extra value with the full text and the error lines it must lead to.
std::vector<Case> cases() {
  Header perf;
  perf.role = R"("PERFORMANCE")";
  perf.request_id = R"("abc")";
  Header v142;
  v142.version = R"("1.4.2")";
  Header replaced;
  replaced.brand_id = R"("b1")";
  replaced.session_id = R"("s1")";
  replaced.sub_type = R"("other")";
  replaced.request_id = R"("r1")";
  Header ba;
  ba.role = R"("BUSINESS_ANALYTICS")";
  Header r1;
  r1.request_id = R"("r1")";
  // An unknown role discards the whole extra, request id and data included. Data that is no
  // mapping stops the work at that point: the request id and "before" stay, "after" is lost.
  // Numbers turn into text, so 3 becomes "3" and 1e16 becomes "1e+16", but lineno and process_time
  // stay numbers at any depth shown. Lists become their JSON text. data_schema shows up in neither
  // header nor payload, unlike severity, host and datacenter, which are added to the payload.
  return {
      {"no extra", std::nullopt, envelope({}), {}},
      {"empty extra", Json::object(), envelope({}), {}},
      {"extra that is not a mapping", Json("text"), envelope({}), {}},
      {"performance role, request id, data and a number",
       Json::parse(R"({"role": "PERFORMANCE",
         "request_id": "abc", "data": {"workflow_id": "w1"}, "count": 3})"),
       envelope(perf, R"("New job: 1 ops:run")", R"(, "workflow_id": "w1", "count": "3")"),
       {}},
      {"business analytics role", Json::parse(R"({"role": "BUSINESS_ANALYTICS"})"), envelope(ba), {}},
      {"unknown role",
       Json::parse(R"({"role": "ADMIN", "request_id": "abc", "data": {"a": 1}})"),
       envelope({}),
       {"Unable to process extra log fields: Invalid role ADMIN"}},
      {"requested version 1.4.2", Json::parse(R"({"envelope_version": "1.4.2"})"), envelope(v142), {}},
      {"requested major version 2",
       Json::parse(R"({"envelope_version": "2.0.0"})"),
       envelope({}),
       {"Unknown log envelope major version 2. Using default version"}},
      {"header fields that cannot be replaced land in the payload",
       Json::parse(R"({"severity": "X", "host": "h", "datacenter": "dc", "data_schema": "s-1.0.0"})"),
       envelope({}, R"("New job: 1 ops:run")", R"(, "severity": "X", "host": "h", "datacenter": "dc")"),
       {}},
      {"replaceable header fields",
       Json::parse(R"({"brand_id": "b1", "session_id": "s1", "sub_type": "other",
         "request_id": "r1"})"),
       envelope(replaced),
       {}},
      {"msg replaced in place", Json::parse(R"({"msg": "other"})"), envelope({}, R"("other")"), {}},
      {"data that is not a mapping drops what follows",
       Json::parse(R"({"request_id": "r1", "before": 1,
         "data": "text", "after": "x"})"),
       envelope(r1, R"("New job: 1 ops:run")", R"(, "before": "1")"),
       {"Unable to process extra log fields: Payload is not of type 'dict'"}},
      {"raw numbers, booleans and nested mappings",
       Json::parse(R"({"process_time": 1.25, "flag": true,
         "nothing": null, "nested": {"n": 3, "f": 0.5, "lineno": 7, "process_time": 2, "s": "t",
         "deeper": {"k": 10}}, "big": 1e16, "whole": 3.0, "list": [1, "a"]})"),
       envelope({}, R"("New job: 1 ops:run")",
                R"(, "process_time": 1.25, "flag": true, "nothing": null, "nested": {"n": "3", "f": "0.5", )"
                R"("lineno": 7, "process_time": 2, "s": "t", "deeper": {"k": "10"}}, "big": "1e+16", )"
                R"("whole": "3.0", "list": "[1, \"a\"]")"),
       {}},
      {"a process time that is not a number",
       Json{{"process_time", std::numeric_limits<double>::quiet_NaN()}},
       envelope({}, R"("New job: 1 ops:run")", R"(, "process_time": NaN)"),
       {}},
      {"non-ASCII and control characters",
       std::nullopt,
       envelope({}, R"("caf\u00e9\nline 2\ttab \"q\" back\\slash /slash \u007f \ud83d\ude00")"),
       {},
       "caf\xc3\xa9\nline 2\ttab \"q\" back\\slash /slash \x7f \xf0\x9f\x98\x80"},
      {"bytes that are not UTF-8", std::nullopt, envelope({}, R"("bad \ufffd byte")"), {}, "bad \xff byte"},
  };
}

// The host block is read from the environment. Setting HOSTNAME and clearing SYSLOG_IDENT here
// makes the expected texts independent of the machine, apart from the address. The untouched
// configuration data supplies the default type, sub type, datacenter and environment.
class EnvelopeTest : public ::testing::Test {
 protected:
  ScopedEnv host{"HOSTNAME", "host1"};
  ScopedEnv ident{"SYSLOG_IDENT", std::nullopt};
  ConfigLogData config;
};

// Other loggers and levels may write while the capture is open. Only ERROR records of the
// envelope's logger are kept, in the order they came.
std::vector<std::string> envelope_errors(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.logger == "omblen.log.envelope" && r.level == Level::ERROR) out.push_back(r.message);
  return out;
}

TEST_F(EnvelopeTest, TextOfFixedRecords) {
  std::vector<std::string> texts;
  for (const Case& c : cases()) {
    LogRecord r = fixed_record(c.message);
    r.extra = c.extra;
    // The capture has to exist before the envelope is built, because the error lines are logged
    // during that step. A new one for every case keeps the lines of one row out of the next.
    LogCapture capture;
    std::string text = Envelope::getEnvelope(r, config)->getJSON();
    EXPECT_EQ(text, omblen_log_test::with_ip(c.expected, IP())) << c.what;
    EXPECT_EQ(envelope_errors(capture), c.errors) << c.what;
    // The whole output must be printable ASCII. A raw newline from a message would split the log
    // line in two, so control characters have to appear as escapes, as do DEL and characters
    // beyond ASCII.
    for (unsigned char ch : text) ASSERT_TRUE(ch >= 0x20 && ch < 0x7f) << c.what << ": " << text;
    texts.push_back(text);
  }
  // Python's json module reads each text back and writes it the same way
  // (DEL excepted, which it leaves unescaped).
  std::string input;
  // One text per line works because the check above has ruled out raw newlines inside a text.
  for (auto& t : texts) input += t + "\n";
  // The separators are those of the envelope, so equal output means that escapes, number forms and
  // key order all survive a round trip. The NaN row takes part as well, since Python's module
  // reads and writes that word.
  std::string out = tarvo_test::python3(R"(
import json, sys
for line in sys.stdin.read().splitlines():
    print(json.dumps(json.loads(line), separators=(", ", ": ")).replace("\x7f", "\\u007f"))
)",
                                        input);
  EXPECT_EQ(out, input);
}

// The exception record has a type, a text and a trace, and only the trace goes into the payload,
// under "strace". Its newlines and quotes are escaped like those of a message.
TEST_F(EnvelopeTest, ExceptionAddsTheTraceAfterTheVersion) {
  LogRecord r = fixed_record();
  r.exc_info = ExceptionInfo{"omblen::ValueError", "bad",
                             "Traceback (most recent call last):\n  File \"jobs.cpp\", line 42, in on_post\n"
                             "omblen::ValueError: bad\n"};
  std::string text = Envelope::getEnvelope(r, config)->getJSON();
  EXPECT_EQ(text,
            omblen_log_test::with_ip(
                envelope({}, R"("New job: 1 ops:run")",
                         R"(, "strace": "Traceback (most recent call last):\n  File \"jobs.cpp\", line 42, )"
                         R"(in on_post\nomblen::ValueError: bad\n")"),
                IP()));
}

TEST_F(EnvelopeTest, HostBlockFollowsTheEnvironment) {
  LogRecord r = fixed_record();
  {
    // This inner setting overrides the host1 of the fixture. A missing variable must give a JSON
    // null, not an empty string.
    ScopedEnv unset("HOSTNAME", std::nullopt);
    Json host = Envelope::getEnvelope(r, config)->getDict()["host"];
    EXPECT_TRUE(host["hostname"].is_null());
    EXPECT_EQ(host["service"]["name"], "tarvo-ex-api");
  }
  {
    ScopedEnv set("SYSLOG_IDENT", "my-ident");
    EXPECT_EQ(Envelope::getEnvelope(r, config)->getDict()["host"]["service"]["name"], "my-ident");
  }
  {
    // An empty identifier counts as none, so the service name falls back to the same default as
    // when the variable is unset.
    ScopedEnv empty("SYSLOG_IDENT", "");
    EXPECT_EQ(Envelope::getEnvelope(r, config)->getDict()["host"]["service"]["name"], "tarvo-ex-api");
  }
}

TEST_F(EnvelopeTest, VersionThatDoesNotParseFailsTheEnvelope) {
  // A version with two parts, one with a letter and one given as a number make the call throw.
  // This differs from "2.0.0" in the table above, which parses and falls back to the default
  // version with an error line.
  for (Json bad : {Json("1.4"), Json("1.4.x"), Json(2)}) {
    LogRecord r = fixed_record();
    r.extra = Json{{"envelope_version", bad}};
    EXPECT_ANY_THROW(Envelope::getEnvelope(r, config)) << bad.dump();
  }
  // An explicit version is used as it is; the extra entry is not consulted.
  LogRecord r = fixed_record();
  r.extra = Json{{"envelope_version", "1.4"}};
  // The extra entry "1.4" would throw if it were read, so the result also shows that the version
  // passed as an argument comes first.
  EXPECT_EQ(Envelope::getEnvelope(r, config, EnvelopeVersion(1, 2, 3))->get("envelope_version"), "1.2.3");
}

TEST_F(EnvelopeTest, ConfigurationDataFillsTheHeader) {
  // set returns the object, so calls can be chained. The number 5 is given on purpose: it has to
  // come out as the text "5".
  config.set("type", "t").set("sub_type", "tarvo-ex-api").set("datacenter", "dc1").set("environment", 5);
  // The record is a temporary that is gone after this line, so the envelope must have taken what
  // it needs from it by then.
  auto e = Envelope::getEnvelope(fixed_record(), config);
  EXPECT_EQ(e->get("type"), "t");
  EXPECT_EQ(e->get("sub_type"), "tarvo-ex-api");
  EXPECT_EQ(e->get("datacenter"), "dc1");
  EXPECT_EQ(e->get("environment"), "5");
  auto* v1 = dynamic_cast<EnvelopeV1*>(e.get());
  ASSERT_NE(v1, nullptr);
  // The addresses are compared: the envelope refers to the caller's configuration data and does
  // not copy it. The data must therefore outlive the envelope.
  EXPECT_EQ(&v1->config(), &config);
  // The payload keeps lineno as a number, the exception to turning numbers into text.
  EXPECT_EQ(v1->payload()->get("lineno"), 42);
}

TEST_F(EnvelopeTest, TheRequestBeingHandledFillsTheRequestId) {
  Header q1;
  q1.request_id = R"("q1")";
  Header r1;
  r1.request_id = R"("r1")";
  // An empty request id stands for work outside a request and gives null in the header. The third
  // row shows that an extra without a request id leaves the record's own in place, and the last
  // that one in the extra replaces it.
  struct Row {
    const char* what;
    std::string request_id;
    std::optional<Json> extra;
    std::string expected;
  } rows[] = {
      {"outside requests", "", std::nullopt, envelope({})},
      {"in a request", "q1", std::nullopt, envelope(q1)},
      {"in a request, with a context payload", "q1", Json::parse(R"({"data": {"workflow_id": "w1"}})"),
       envelope(q1, R"("New job: 1 ops:run")", R"(, "workflow_id": "w1")")},
      {"an extra request id wins", "q1", Json::parse(R"({"request_id": "r1"})"), envelope(r1)},
  };
  for (const Row& row : rows) {
    LogRecord r = fixed_record();
    // The id is written straight into the record here. How a record gets it from the running
    // request is tested separately below.
    r.request_id = row.request_id;
    r.extra = row.extra;
    EXPECT_EQ(Envelope::getEnvelope(r, config)->getJSON(), omblen_log_test::with_ip(row.expected, IP()))
        << row.what;
  }
}

// make_record takes the id from the scope that is active on its thread. Scopes nest: the inner one
// hides "a1" with "b2", and its end brings "a1" back.
TEST(RequestIdScope, RecordsMadeWhileItLivesCarryItsIdAndItEndsWithIt) {
  EXPECT_EQ(make_record("t", Level::INFO, "before").request_id, "");
  {
    RequestIdScope outer("a1");
    EXPECT_EQ(current_request_id(), "a1");
    {
      RequestIdScope inner("b2");
      EXPECT_EQ(make_record("t", Level::INFO, "inner").request_id, "b2");
    }
    EXPECT_EQ(make_record("t", Level::INFO, "outer").request_id, "a1");
    // The starting value differs from the expected empty text, so the check fails if the thread
    // did not write its result.
    std::string other_thread = "unset";
    // The join comes before the value is read, so the two threads do not touch the string at the
    // same time.
    std::thread([&] { other_thread = make_record("t", Level::INFO, "elsewhere").request_id; }).join();
    EXPECT_EQ(other_thread, "") << "the id belongs to the thread that handles the request";
  }
  EXPECT_EQ(current_request_id(), "");
}

// ---- parts -----------------------------------------------------------------

TEST(LogData, FieldsAreCheckedAndKeepTheOrderOfTheirFirstSet) {
  // A service part accepts only its known fields, and the error names the one that was refused.
  ServiceLogData s;
  try {
    s.set("other", "x");
    FAIL() << "expected a value error";
  } catch (const omblen::ValueError& e) {
    EXPECT_STREQ(e.what(), "No such field 'other'");
  }
  // The second value for "thread" replaces the first but stays in its place, so the output starts
  // with "thread": "8" although it was set last.
  s.set("thread", 7).set("name", "a").set("thread", "8");
  EXPECT_EQ(s.getJSON(), R"({"thread": "8", "name": "a"})");
  // Reading is more lenient than writing: an unknown name gives null, while set throws for one.
  EXPECT_TRUE(s.get("missing").is_null());
  EXPECT_EQ(s.get(), Json::parse(R"({"thread": "8", "name": "a"})"));

  // The base type knows no fields, so every set fails, whereas a payload takes free names. Its
  // number comes back as text.
  LogData base;
  EXPECT_THROW(base.set("anything", 1), omblen::ValueError);
  PayloadLogData free;
  free.set("anything", 1);
  EXPECT_EQ(free.get("anything"), "1");
}

TEST(LogData, NormalisationChangesAMappingInPlace) {
  PayloadLogData p;
  Json value = Json::parse(R"({"a": 1, "lineno": 2, "b": {"c": 2.5, "d": false}})");
  // The value is changed through the reference. The rule for lineno goes by key, so in a mapping
  // it holds even though the field name passed in is "x".
  p.parseVal("x", value);
  EXPECT_EQ(value, Json::parse(R"({"a": "1", "lineno": 2, "b": {"c": "2.5", "d": false}})"));
  // The number texts keep what tells a float from an integer: 2.0 gives "2.0", not "2". Exponents
  // have a sign and at least two digits, as in "1e-05". The largest unsigned 64-bit value must not
  // turn negative or lose digits. Booleans, null and strings pass unchanged.
  struct {
    const char* field;
    Json in;
    Json out;
  } table[] = {
      {"n", 3, "3"},
      {"n", -3, "-3"},
      {"n", 0.1, "0.1"},
      {"n", 1e-5, "1e-05"},
      {"n", 1e22, "1e+22"},
      {"n", 2.0, "2.0"},
      {"n", true, true},
      {"n", nullptr, nullptr},
      {"n", "s", "s"},
      {"lineno", 3, 3},
      {"process_time", 0.5, 0.5},
      {"n", Json::array({1}), "[1]"},
      {"n", 18446744073709551615ull, "18446744073709551615"},
      {"n", std::numeric_limits<double>::infinity(), "inf"},
  };
  for (auto& row : table) {
    // A copy is normalised, so the input is still there for the failure message.
    Json v = row.in;
    p.parseVal(row.field, v);
    EXPECT_EQ(v, row.out) << row.field << " " << row.in.dump();
  }
}

// Normalisation walks mappings of any depth without recursion; big integers
// become their decimal text like every other number.
TEST(LogData, NormalisationOfDeepMappingsAndBigIntegers) {
  Json value = Json::object();
  Json* inner = &value;
  // Indexing with a missing key creates it, so each turn goes one level deeper and the pointer
  // ends at the innermost entry, which the next line replaces with the values to check.
  for (int i = 0; i < 1'000'000; ++i) inner = &(*inner)["a"];
  *inner = Json{{"n", omblen::loads("-12345678901234567890123")}, {"l", Json::array({1})}};
  PayloadLogData p;
  p.parseVal("x", value);
  inner = &value;
  // The same million steps from the top reach the innermost mapping again. A recursive walk over
  // that depth would be likely to run out of stack.
  for (int i = 0; i < 1'000'000; ++i) inner = &(*inner)["a"];
  EXPECT_EQ((*inner)["n"], "-12345678901234567890123");
  EXPECT_EQ((*inner)["l"], "[1]");

  // The number is one above the largest unsigned 64-bit value. The exact digits in the result show
  // that it did not pass through a floating-point number on the way.
  Json big = omblen::loads("[18446744073709551616]");
  p.parseVal("x", big);
  EXPECT_EQ(big, "[18446744073709551616]");
}

TEST_F(EnvelopeTest, ExtraAtTheNestingLimitIsWritten) {
  // A thousand opening and a thousand closing brackets make one valid, deeply nested empty list.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  LogRecord r = fixed_record("m");
  r.extra = omblen::loads(R"({"deep":)" + deep + R"(,"big":12345678901234567890123})");
  const std::string line = Envelope::getEnvelope(r, config)->getJSON();
  // The list is expected between quotes: it is written as one string, not as nested JSON. The
  // failure message is cut to 300 characters because the line is very long.
  EXPECT_NE(line.find(R"("deep": ")" + deep + "\""), std::string::npos) << line.substr(0, 300);
  EXPECT_NE(line.find(R"("big": "12345678901234567890123")"), std::string::npos) << line.substr(0, 300);
}

TEST(LogData, PartsBecomeNestedMappings) {
  HostLogData h;
  // The part is attached while still empty and filled afterwards through part(). Both the text and
  // get() show the later value, so the host part refers to the shared object and takes no
  // snapshot.
  h.set("hostname", nullptr).set("service", std::make_shared<ServiceLogData>());
  h.part("service")->set("name", "svc");
  EXPECT_EQ(h.getJSON(), R"({"hostname": null, "service": {"name": "svc"}})");
  EXPECT_EQ(h.get("service"), Json::parse(R"({"name": "svc"})"));
}

TEST(EnvelopeVersion, TextFormsAndParsing) {
  EXPECT_EQ(EnvelopeVersion().str(), "1.0.0");
  EXPECT_EQ(EnvelopeVersion().getJSON(), R"({"major": 1, "minor": 0, "patch": 0})");
  // The parts are read as numbers and written back, so the leading zero in "01" disappears.
  EXPECT_EQ(EnvelopeVersion::fromString("01.2.3").str(), "1.2.3");
  EXPECT_EQ(EnvelopeVersion::fromString("1.4.2").minor_version(), 4);
  // Exactly three numeric parts are needed. Too few, too many, an empty part, letters and even a
  // trailing space are refused.
  for (const char* bad : {"1.4", "1.4.2.1", "a.b.c", "", "1..2", "1.2.3 ", "1.0x2.3"})
    EXPECT_THROW(EnvelopeVersion::fromString(bad), omblen::ValueError) << bad;

  EXPECT_EQ(EnvelopeDataSchema().str(), "default-1.0.0");
  // A schema is a name, a dash and a version, and its version is normalised the same way, "03" to
  // "3". As the bad texts below show, the name itself may not contain a dash.
  EXPECT_EQ(EnvelopeDataSchema::fromString("payload-2.1.03").str(), "payload-2.1.3");
  for (const char* bad : {"my-name-1.0.0", "name-1.0", "name1.0.0", "name-a.b.c"})
    EXPECT_THROW(EnvelopeDataSchema::fromString(bad), omblen::ValueError) << bad;

  EXPECT_EQ(EnvelopeRole().str(), "DEVELOPMENT");
  EXPECT_EQ(EnvelopeRole(EnvelopeRole::ROLE_PERFORMANCE).str(), "PERFORMANCE");
}

TEST(LogExtra, VariantFixesItsRoleLast) {
  // The role in the fields picks the variant, and without one the development role is used. Where
  // the role stands among the fields makes no difference to the result.
  struct {
    Json fields;
    std::string role;
  } table[] = {
      {Json::parse(R"({"a": 1})"), "DEVELOPMENT"},
      {Json::parse(R"({"role": "PERFORMANCE", "a": 1})"), "PERFORMANCE"},
      {Json::parse(R"({"a": 1, "role": "BUSINESS_ANALYTICS"})"), "BUSINESS_ANALYTICS"},
  };
  for (auto& row : table) {
    auto extra = LogExtra::getLogExtra(row.fields);
    EXPECT_EQ(extra->get(), (Json{{"extra", {{"a", 1}, {"role", row.role}}}})) << row.role;
    EXPECT_EQ(extra->get("a"), 1);
    EXPECT_TRUE(extra->get("b").is_null());
  }
  // Role names are matched with their case, so "development" is unknown. A null role is an error
  // too and does not count as a missing one.
  for (const char* bad : {R"({"role": "development"})", R"({"role": null})", R"({"role": 5})"}) {
    try {
      LogExtra::getLogExtra(Json::parse(bad));
      ADD_FAILURE() << bad;
    } catch (const omblen::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Invalid role ", 0), 0u) << e.what();
    }
  }
  // Built directly, this variant imposes its own role and overwrites the one given in the fields,
  // while the other entries stay.
  DevLogExtra dev(Json{{"role", "PERFORMANCE"}, {"x", 1}});
  EXPECT_EQ(dev.extra(), (Json{{"x", 1}, {"role", "DEVELOPMENT"}}));
}

// ---- host address ----------------------------------------------------------

TEST(HostAddress, PickingAmongResolvedAddresses) {
  using V = std::vector<std::string>;
  struct {
    V addresses;
    std::optional<std::string> picked;
  } table[] = {
      {V{"8.8.8.8", "10.0.0.5"}, "10.0.0.5"},
      {V{"8.8.8.8", "1.1.1.1"}, "8.8.8.8"},
      {V{"127.0.1.1"}, std::nullopt},
      {V{}, std::nullopt},
      {V{"127.0.0.1", "192.168.1.2", "10.0.0.1"}, "192.168.1.2"},
      {V{"8.8.8.8", "172.31.255.1"}, "172.31.255.1"},
      {V{"8.8.8.8", "172.32.0.1"}, "8.8.8.8"},
      {V{"8.8.8.8", "169.254.3.4"}, "169.254.3.4"},
      {V{"8.8.8.8", "100.64.0.1"}, "100.64.0.1"},
  };
  for (auto& row : table) EXPECT_EQ(pick_host_address(row.addresses), row.picked) << row.addresses.size();

  // Private is meant broadly: loopback, documentation, benchmarking, reserved and broadcast
  // addresses count as well, not just the usual local networks.
  for (const char* p : {"10.1.2.3", "127.5.5.5", "192.0.2.1", "198.18.0.1", "203.0.113.9", "240.0.0.1",
                        "255.255.255.255", "0.1.2.3", "192.0.0.8"})
    EXPECT_TRUE(is_private_ipv4(p)) << p;
  for (const char* g : {"8.8.8.8", "192.0.0.9", "192.0.0.10", "172.15.0.1", "100.128.0.1", "198.20.0.1", "x"})
    EXPECT_FALSE(is_private_ipv4(g)) << g;
}

TEST(HostAddress, FallsBackToTheInterfaceAndThenToLoopback) {
  // getIP takes its two sources as callables, so the tests can stand in for name resolution and
  // the network interface without touching the machine.
  auto only_loopback = [] { return std::optional<std::vector<std::string>>({"127.0.1.1"}); };
  // An empty optional means that the name could not be resolved at all, which is treated like a
  // list without a usable address.
  auto unresolved = [] { return std::optional<std::vector<std::string>>(); };
  auto no_eth0 = [] { return std::optional<std::string>(); };
  auto eth0 = [] { return std::optional<std::string>("192.0.2.77"); };
  EXPECT_EQ(getIP(only_loopback, no_eth0), "127.0.0.1");
  EXPECT_EQ(getIP(only_loopback, eth0), "192.0.2.77");
  EXPECT_EQ(getIP(unresolved, eth0), "192.0.2.77");
  // A usable resolved address is enough, even a public one. The interface would give another
  // address here, so the result shows which source comes first.
  EXPECT_EQ(getIP([] { return std::optional<std::vector<std::string>>({"8.8.4.4"}); }, eth0), "8.8.4.4");

  // This uses the real interface lookup with a name that should not exist, and the result is again
  // the loopback address.
  EXPECT_EQ(getIP(only_loopback, [] { return omblen::interface_ipv4("no-such-if0"); }), "127.0.0.1");
  EXPECT_EQ(IP(), IP());
  EXPECT_FALSE(IP().empty());
}

}  // namespace
