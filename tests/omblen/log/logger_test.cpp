// The logging core: the logger tree, levels and propagation, records and
// their source location, filters that change records, the handler lock and
// error hook, and the unconfigured stderr output.

// tarvo-test-labels: tsan

#include "omblen/log/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "omblen/errors.hpp"
#include "omblen/log/filter.hpp"
#include "omblen/log/handler.hpp"
#include "omblen/os.hpp"
#include "support/test_support.hpp"

namespace {

using omblen::Json;
using namespace omblen::log;

// Keeps what it is given; counts overlapping emits.
class RecordingHandler : public Handler {
 public:
  using Handler::Handler;
  std::vector<LogRecord> records;
  std::vector<std::string> texts;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

 protected:
  // A second emit that starts before the first has finished finds the count above 0, be it from
  // another thread or from a formatter that logs to this handler again. Formatting comes before
  // both pushes: a formatter that throws leaves neither a record nor a text, and a record logged
  // during formatting is stored ahead of the one being formatted.
  void emit(const LogRecord& record) override {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::string text = format(record);
    records.push_back(record);
    texts.push_back(text);
    inside.fetch_sub(1);
  }
};

// Captures what the process writes on stderr while it lives.
class StderrCapture {
 public:
  // The flush sends text buffered earlier to the old target, not into the file. Descriptor 2
  // itself is redirected, so output counts whether it goes through the stdio stream or straight to
  // the descriptor; the duplicate in saved_ is the way back.
  StderrCapture() : path_(dir_ / "stderr") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
    // The file takes the bytes as written (Windows opens it in text mode).
    omblen::os::binary_stream(stderr);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture: what is written after the first call goes to the real stderr, and later
  // calls read the same file again.
  std::string text() {
    restore();
    return tarvo_test::read_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    // Still aimed at the file: flushed after the switch, buffered text would show up on the real
    // stderr and be missing from the capture.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  tarvo_test::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// Follows records up the chain app.b.c, app.b, app. The deepest logger is asked for first, so its
// parent must come out right although the names above it are looked up later. Loggers outlive the
// test, so another test that used these names would find the levels and handlers set here.
TEST(Logger, TreeLevelsAndPropagation) {
  Logger& abc = get_logger("app.b.c");
  Logger& ab = get_logger("app.b");
  Logger& a = get_logger("app");
  EXPECT_EQ(&get_logger("app.b.c"), &abc);
  EXPECT_EQ(abc.parent(), &ab);
  EXPECT_EQ(ab.parent(), &a);
  EXPECT_EQ(a.parent(), &root_logger());
  EXPECT_EQ(&get_logger(""), &root_logger());
  EXPECT_EQ(root_logger().name(), "root");

  auto top = std::make_shared<RecordingHandler>();
  auto mid = std::make_shared<RecordingHandler>(Level::WARNING);
  a.add_handler(top);
  ab.add_handler(mid);
  a.set_level(Level::DEBUG);
  EXPECT_EQ(abc.effective_level(), Level::DEBUG);
  abc.debug("one {}", 1);    // both loggers; mid's level stops it
  abc.warning("two {}", 2);  // both
  ab.set_propagate(false);
  abc.error("three");  // mid only
  // abc has no level of its own and takes the nearest one above it, so ERROR from app.b now hides
  // DEBUG from app.
  ab.set_level(Level::ERROR);
  abc.warning("four");  // below ab's level now
  EXPECT_FALSE(abc.is_enabled_for(Level::WARNING));

  ASSERT_EQ(top->texts, (std::vector<std::string>{"one 1", "two 2"}));
  ASSERT_EQ(mid->texts, (std::vector<std::string>{"two 2", "three"}));
  EXPECT_EQ(top->records[0].name, "app.b.c");
  EXPECT_EQ(top->records[0].levelname, "DEBUG");

  // Disabling beats the level: CRITICAL would pass app.b's ERROR, yet the record is dropped and
  // mid keeps its two texts.
  abc.set_disabled(true);
  EXPECT_FALSE(abc.is_enabled_for(Level::CRITICAL));
  abc.critical("dropped");
  EXPECT_EQ(mid->texts.size(), 2u);
  std::vector<std::string> names = logger_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "app.b.c"), names.end());
}

TEST(Logger, RecordsCarryTheSourceLocationAndTheProcess) {
  Logger& l = get_logger("loc.test");
  auto h = std::make_shared<RecordingHandler>();
  l.add_handler(h);
  // Must stay directly above the logging call, as the expected line is counted from here.
  const int line = __LINE__ + 1;
  l.info("here");
  ASSERT_EQ(h->records.size(), 1u);
  const LogRecord& r = h->records[0];
  EXPECT_EQ(r.filename, "logger_test.cpp");
  EXPECT_EQ(r.module, "logger_test");
  EXPECT_TRUE(r.pathname.ends_with("tests/omblen/log/logger_test.cpp")) << r.pathname;
  EXPECT_EQ(r.lineno, line);
  EXPECT_NE(r.func_name.find("TestBody"), std::string::npos) << r.func_name;
  EXPECT_EQ(r.func_name.find('('), std::string::npos) << r.func_name;
  EXPECT_EQ(r.process, static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(r.thread, current_thread_id());
  EXPECT_FALSE(r.process_name.empty());
  EXPECT_FALSE(r.extra.has_value());
  auto age = omblen::utcnow() - r.created;
  EXPECT_LT(age, std::chrono::seconds(5));

  l.info(Extra(Json{{"data", {{"a", 1}}}}), "with {}", "extra");
  EXPECT_EQ(h->records[1].message, "with extra");
  EXPECT_EQ(h->records[1].extra, (Json{{"data", {{"a", 1}}}}));

  try {
    throw omblen::ValueError("bad thing");
  } catch (...) {
    // Gets no exception as an argument: it finds the one being handled, so the call belongs inside
    // a catch block.
    l.exception("failed {}", 7);
  }
  ASSERT_TRUE(h->records[2].exc_info.has_value());
  EXPECT_EQ(h->records[2].exc_info->type, "omblen::ValueError");
  EXPECT_EQ(h->records[2].exc_info->value, "bad thing");
  const std::string& trace = h->records[2].exc_info->trace;
  EXPECT_EQ(trace.rfind("Exception logged at ", 0), 0u) << trace;
  EXPECT_TRUE(trace.ends_with("omblen::ValueError: bad thing\n")) << trace;
  // The record's trace ends in a newline and the formatted text does not, so one character is cut
  // before comparing.
  EXPECT_EQ(h->texts[2], "failed 7\n" + trace.substr(0, trace.size() - 1));
}

// The return type, the parameter list and what follows it are cut away. Spaces and commas inside
// template arguments must not mislead the search: the row with std::map<int, int> still gives
// ns::f. A lambda's signature and a name without parameters come back unchanged.
TEST(Logger, ShortFunctionNames) {
  struct {
    const char* signature;
    const char* name;
  } table[] = {
      {"int main()", "main"},
      {"void ns::C::m(T) [with T = double]", "ns::C::m"},
      {"std::vector<int> ns::f(const std::map<int, int>&) const", "ns::f"},
      {"ns::C::m<double>(double)::<lambda(int)>", "ns::C::m<double>(double)::<lambda(int)>"},
      {"static void ns::C::s(int) noexcept", "ns::C::s"},
      {"plain", "plain"},
  };
  for (auto& row : table) EXPECT_EQ(short_function_name(row.signature), row.name) << row.signature;
}

class AddField : public Filter {
 public:
  bool filter(LogRecord& r) override {
    if (!r.extra) r.extra = Json::object();
    (*r.extra)["seen"] = r.name;
    return r.message != "drop me";
  }
};

TEST(Logger, FiltersMayChangeOrDropRecords) {
  Logger& l = get_logger("filtered");
  auto h = std::make_shared<RecordingHandler>();
  auto f = std::make_shared<AddField>();
  l.add_filter(f);
  l.add_handler(h);
  l.info("keep me");
  l.info("drop me");
  ASSERT_EQ(h->records.size(), 1u);
  EXPECT_EQ(h->records[0].extra, (Json{{"seen", "filtered"}}));

  // A handler's filter: only that handler's view, and the name filter.
  auto other = std::make_shared<RecordingHandler>();
  // The name matches whole dotted parts: filtered.sub.x lies below filtered.sub, while
  // filtered.subway merely begins with the same letters and is refused.
  other->add_filter(std::make_shared<NameFilter>("filtered.sub"));
  l.add_handler(other);
  get_logger("filtered.sub.x").info("child");
  get_logger("filtered.subway").info("sibling");
  l.info("parent");
  ASSERT_EQ(other->texts, std::vector<std::string>{"child"});
  // This handler has no filter, so it holds keep me, child, sibling and parent; only drop me was
  // stopped, by the logger's own filter.
  EXPECT_EQ(h->texts.size(), 4u);
}

// Logs through the same handler while formatting, as the envelope does when
// it reports a problem.
class ReentrantFormatter : public Formatter {
 public:
  // Only the outer record logs again. Without the name check the inner record would log from here
  // too, and the calls would not end.
  std::string format(const LogRecord& r) const override {
    if (r.name == "outer") get_logger("inner").error("reported while formatting");
    return r.message;
  }
};

// Counts its calls; its text shows the record's extra mapping.
class CountingFormatter : public Formatter {
 public:
  std::string format(const LogRecord& r) const override {
    ++calls;
    return r.message + (r.extra ? " " + r.extra->dump() : "");
  }
  mutable std::atomic<int> calls{0};
};

// Adds a field of its own, so that the record differs after it.
class Stamp : public Filter {
 public:
  bool filter(LogRecord& r) override {
    if (!r.extra) r.extra = Json::object();
    (*r.extra)["stamped"] = true;
    return true;
  }
};

// A formatted text can be reused only for the same record, in the same state, with the same
// formatter. The three parts below vary one of these at a time.
TEST(Handler, HandlersThatShareAFormatterFormatARecordOnceUnlessItChanged) {
  auto shared = std::make_shared<CountingFormatter>();
  auto file = std::make_shared<RecordingHandler>();
  auto syslog = std::make_shared<RecordingHandler>();
  file->set_formatter(shared);
  syslog->set_formatter(shared);
  Logger& l = get_logger("formatted.once");
  l.set_propagate(false);
  l.add_handler(file);
  l.add_handler(syslog);
  l.info("one");
  l.info("one");  // another record with the same text
  EXPECT_EQ(shared->calls, 2);
  EXPECT_EQ(syslog->texts, file->texts);

  // A filter of a later handler changes the record: formatted anew.
  auto stamped = std::make_shared<RecordingHandler>();
  stamped->set_formatter(shared);
  stamped->add_filter(std::make_shared<Stamp>());
  l.add_handler(stamped);
  l.info("two");
  // Two more than before: one call serves file and syslog, the other the stamped record.
  EXPECT_EQ(shared->calls, 4);
  ASSERT_EQ(file->texts.size(), 3u);
  ASSERT_EQ(stamped->texts.size(), 1u);
  EXPECT_EQ(file->texts[2], "two");
  EXPECT_EQ(stamped->texts[0], "two {\"stamped\":true}");
  // Another formatter formats for itself.
  auto own = std::make_shared<CountingFormatter>();
  syslog->set_formatter(own);
  l.info("three");
  EXPECT_EQ(own->calls, 1);
  EXPECT_EQ(syslog->texts.back(), "three");
}

// The formatter's own log call leads back to the same handler on the same thread while the outer
// record is still being handled; with a lock that cannot be taken twice, join would wait forever.
// The inner text comes first, since the outer one is stored only after its formatting has ended.
TEST(Handler, LockIsReentrantForLoggingWhileFormatting) {
  auto h = std::make_shared<RecordingHandler>();
  h->set_formatter(std::make_shared<ReentrantFormatter>());
  get_logger("outer").add_handler(h);
  get_logger("inner").add_handler(h);
  std::thread t([] { get_logger("outer").info("outer record"); });
  t.join();
  EXPECT_EQ(h->texts, (std::vector<std::string>{"reported while formatting", "outer record"}));
}

// The handler's vectors are plain, so its lock is all that keeps the threads apart. 8 threads with
// 200 records each must leave 1600 texts, and the flag shows whether two emits met.
TEST(Handler, OneRecordAtATimeAcrossThreads) {
  auto h = std::make_shared<RecordingHandler>();
  Logger& l = get_logger("busy");
  l.set_propagate(false);
  l.add_handler(h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&l, t] {
      for (int i = 0; i < 200; ++i) l.info("t{} i{}", t, i);
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(h->overlapped);
  EXPECT_EQ(h->texts.size(), 1600u);
}

class ThrowingFormatter : public Formatter {
 public:
  std::string format(const LogRecord& r) const override {
    if (r.message == "bad") throw omblen::RuntimeError("cannot format");
    return r.message;
  }
};

// The caller of info must not notice a formatter that throws. The failure goes to the hook along
// with its record, or to stderr when there is no hook, and later records still get through until
// the handler is closed.
TEST(Handler, FailuresGoToTheErrorHookAndLoggingGoesOn) {
  auto h = std::make_shared<RecordingHandler>();
  h->set_formatter(std::make_shared<ThrowingFormatter>());
  std::vector<std::string> failed;
  h->set_error_hook([&failed](const LogRecord& r, std::exception_ptr e) {
    failed.push_back(r.message + ": " + omblen::exception_text(e));
  });
  Logger& l = get_logger("hooked");
  l.add_handler(h);
  l.info("bad");
  l.info("good");
  EXPECT_EQ(failed, std::vector<std::string>{"bad: cannot format"});
  EXPECT_EQ(h->texts, std::vector<std::string>{"good"});

  // Without a hook: a report on stderr naming the failure and the record.
  h->set_error_hook(nullptr);
  StderrCapture err;
  l.info("bad");
  std::string text = err.text();
  EXPECT_NE(text.find("--- Logging error ---"), std::string::npos) << text;
  EXPECT_NE(text.find("omblen::RuntimeError: cannot format"), std::string::npos) << text;
  EXPECT_NE(text.find("Message: 'bad'"), std::string::npos) << text;

  h->close();
  l.info("good");
  EXPECT_EQ(h->texts.size(), 1u);
}

// Needs the state from before any configuration, so it has to come ahead of the next test when
// both run in one process; nothing in these tests brings that state back.
TEST(Logger, UnconfiguredOutputGoesToStderrAtInfo) {
  StderrCapture err;
  get_logger("plain.module").debug("not shown");
  get_logger("plain.module").info("shown {}", 1);
  std::string text = err.text();
  std::string line = text.substr(0, text.find('\n'));
  ASSERT_GE(line.size(), 28u) << text;
  EXPECT_TRUE(omblen::has_canonical_shape(line.substr(0, 27))) << line;
  EXPECT_EQ(line.substr(27), " INFO plain.module: shown 1");
  EXPECT_EQ(text.find("not shown"), std::string::npos);

  // Stays in force after this test. The call to text() above has already put the real stderr back,
  // so err2 saves that one and not the first file.
  set_stderr_level(Level::DEBUG);
  StderrCapture err2;
  get_logger("plain.module").debug("now shown");
  EXPECT_NE(err2.text().find(" DEBUG plain.module: now shown\n"), std::string::npos);
}

TEST(Logger, AfterConfigurationOnlyWarningsFindTheLastResort) {
  end_unconfigured_output();
  EXPECT_FALSE(unconfigured());
  StderrCapture err;
  get_logger("nohandlers").info("quiet");
  get_logger("nohandlers").warning("loud");
  EXPECT_EQ(err.text(), "loud\n");
}

TEST(Logger, FormatFailureDoesNotThrow) {
  std::string pattern = "{} and {}";
  StderrCapture err;
  // A pattern passed at run time gets past fmt's compile-time check. It has two placeholders and
  // one argument, so formatting throws, and the logger has to turn that into a report on stderr.
  get_logger("fmt").error(fmt::runtime(pattern), 1);
  EXPECT_NE(err.text().find("--- Logging error ---"), std::string::npos);
}

TEST(LogCapture, SeesEveryLevelWhateverTheLoggerLevels) {
  Logger& l = get_logger("captured");
  l.set_level(Level::CRITICAL);
  LogCapture capture;
  l.debug("d {}", 1);
  l.info(Extra(Json{{"k", "v"}}), "i");
  EXPECT_TRUE(capture.contains(Level::DEBUG, "d 1"));
  EXPECT_FALSE(capture.contains(Level::INFO, "d 1"));
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.records()[1].extra, (Json{{"k", "v"}}));
  EXPECT_EQ(capture.records()[1].logger, "captured");
}

// The inner scope gives stderr back before capturing is switched on. From then on a warning
// becomes a WARNING record of its own logger, with other text still in front of the message.
TEST(Warnings, GoToStderrUntilCapturedThenToTheirLogger) {
  {
    StderrCapture err;
    const int line = __LINE__ + 1;
    warn("deprecated thing");
    EXPECT_NE(err.text().find("logger_test.cpp:" + std::to_string(line) + ": deprecated thing\n"),
              std::string::npos)
        << err.text();
  }
  capture_warnings(true);
  auto h = std::make_shared<RecordingHandler>();
  get_logger(WARNINGS_LOGGER).add_handler(h);
  warn("captured now");
  ASSERT_EQ(h->records.size(), 1u);
  EXPECT_EQ(h->records[0].levelname, "WARNING");
  EXPECT_EQ(h->records[0].name, "omblen.log.warnings");
  EXPECT_TRUE(h->records[0].message.ends_with(": captured now")) << h->records[0].message;
}

// A number without a name reads as Level 25 until one is added; from then on the name works in
// both directions, so the order of these lines matters.
TEST(Levels, NamesAndConfigurationValues) {
  EXPECT_EQ(level_name(Level::WARNING), "WARNING");
  EXPECT_EQ(level_name(static_cast<Level>(25)), "Level 25");
  add_level_name(static_cast<Level>(25), "NOTICE");
  EXPECT_EQ(level_name(static_cast<Level>(25)), "NOTICE");
  EXPECT_EQ(check_level("NOTICE"), static_cast<Level>(25));
  EXPECT_EQ(check_level("WARN"), Level::WARNING);
  EXPECT_EQ(check_level("FATAL"), Level::CRITICAL);
  EXPECT_EQ(check_level(15), static_cast<Level>(15));
  try {
    check_level("LOUD");
    FAIL();
  } catch (const omblen::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown level: 'LOUD'");
  }
  EXPECT_THROW(check_level(Json::array()), omblen::TypeError);
}

}  // namespace
