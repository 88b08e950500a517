// The syslog handler against real UDP and TCP listeners on loopback.
#include "omblen/log/syslog_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "omblen/errors.hpp"
#include "omblen/log/formatters.hpp"
#include "omblen/log/log_test_support.hpp"
#include "support/loopback_collector.hpp"

namespace {

using omblen::Json;
using namespace omblen::log;
using omblen_log_test::fixed_record;
using omblen_log_test::ScopedEnv;
using Clock = std::chrono::steady_clock;
using tarvo_test::LoopbackSocket;
using tarvo_test::TcpCollector;
using tarvo_test::UdpCollector;

// Fixes the environment that ends up in the frames and collects what the error hook gets. That
// list tells two kinds of loss apart: a record that could not be delivered leaves it empty, while
// one that could not be made into a frame adds its message.
class SyslogTest : public ::testing::Test {
 protected:
  std::shared_ptr<KYXSyslogHandler> handler(int port, SocketType type, std::string ident = "tarvo-ex-api",
                                            int facility = 1) {
    auto h = std::make_shared<KYXSyslogHandler>(ident, SyslogAddress{"127.0.0.1", port}, facility, type);
    h->set_error_hook([this](const LogRecord& r, std::exception_ptr) { hooked.push_back(r.message); });
    return h;
  }
  ScopedEnv host{"HOSTNAME", "host1"};
  ScopedEnv ident{"SYSLOG_IDENT", std::nullopt};
  std::vector<std::string> hooked;
};

TEST_F(SyslogTest, UdpFramesCarryPriorityHeaderAndMessage) {
  UdpCollector c;
  // A level of its own, not one another test names: the names are process-wide.
  add_level_name(static_cast<Level>(26), "AUDIT");
  // The number in front is facility times 8 plus severity: INFO at facility 1 gives 8 + 6 = 14,
  // and at 16 gives 128 + 6 = 134. Levels 26 and 35, the first with an added name and the second
  // with none, both count as warnings, 8 + 4 = 12.
  struct {
    Level level;
    int facility;
    const char* pri;
  } table[] = {{Level::INFO, 1, "<14>"},
               {Level::ERROR, 1, "<11>"},
               {Level::CRITICAL, 1, "<10>"},
               {Level::DEBUG, 1, "<15>"},
               {Level::WARNING, 1, "<12>"},
               {static_cast<Level>(26), 1, "<12>"},
               {static_cast<Level>(35), 1, "<12>"},
               {Level::INFO, 16, "<134>"}};
  for (auto& row : table) {
    auto h = handler(c.port, SocketType::UDP, "tarvo-ex-api", row.facility);
    LogRecord r = fixed_record("New job: 1 ops:run", row.level);
    h->handle(r);
    EXPECT_EQ(c.next(), std::string(row.pri) +
                            "1 2024-05-06T07:08:09.123456Z host1 tarvo-ex-api 4242 - - New job: 1 ops:run\n")
        << r.levelname;
  }
  EXPECT_TRUE(hooked.empty());
}

TEST_F(SyslogTest, NilHostNameAndMissingProcessId) {
  UdpCollector c;
  auto h = handler(c.port, SocketType::UDP);
  // Unset after the handler was made, which shows that the host name is read when a record is
  // handled. An unset name becomes a dash and a missing process id becomes 0.
  ScopedEnv unset("HOSTNAME", std::nullopt);
  LogRecord r = fixed_record("m");
  r.process.reset();
  h->handle(r);
  EXPECT_EQ(c.next(), "<14>1 2024-05-06T07:08:09.123456Z - tarvo-ex-api 0 - - m\n");
}

TEST_F(SyslogTest, StructuredLineIsTheMessage) {
  UdpCollector c;
  auto h = handler(c.port, SocketType::UDP);
  h->set_formatter(std::make_shared<TesselServiceStructuredFormatter>());
  LogRecord r = fixed_record("two\nlines \xc3\xa9");
  h->handle(r);
  auto frame = c.next();
  ASSERT_TRUE(frame);
  // Ends with the opening brace, so head.size() - 1 is where the JSON begins. The newline in the
  // message is escaped there, which leaves the frame's own end as the only raw one.
  const std::string head = "<14>1 2024-05-06T07:08:09.123456Z host1 tarvo-ex-api 4242 - - @cee:{";
  ASSERT_EQ(frame->substr(0, head.size()), head) << *frame;
  EXPECT_EQ(frame->find('\n'), frame->size() - 1);
  Json e = omblen::loads(frame->substr(head.size() - 1));
  EXPECT_EQ(e["data"]["msg"], "two\nlines \xc3\xa9");
}

// The ident given wins, then SYSLOG_IDENT, then the process name; the fixture clears the variable
// so that the last case can be reached. Making a handler opens no socket, and closing one that
// never had any is allowed, even twice.
TEST_F(SyslogTest, IdentChoice) {
  EXPECT_EQ(KYXSyslogHandler("given").ident(), "given");
  {
    ScopedEnv env("SYSLOG_IDENT", "from-env");
    EXPECT_EQ(KYXSyslogHandler().ident(), "from-env");
    EXPECT_EQ(KYXSyslogHandler("").ident(), "from-env");
  }
  EXPECT_EQ(KYXSyslogHandler().ident(), process_name());
  KYXSyslogHandler d;
  EXPECT_EQ(d.address().host, "localhost");
  EXPECT_EQ(d.address().port, 514);
  EXPECT_EQ(d.facility(), 1);
  EXPECT_EQ(d.socktype(), SocketType::UDP);
  EXPECT_FALSE(d.has_socket());
  d.close();  // never opened
  d.close();
}

TEST_F(SyslogTest, OversizedDatagramIsLostAndTheNextGoesThrough) {
  UdpCollector c;
  auto h = handler(c.port, SocketType::UDP);
  LogRecord small = fixed_record("first");
  h->handle(small);
  ASSERT_TRUE(c.next());
  EXPECT_TRUE(h->has_socket());
  // A UDP datagram over IPv4 carries at most 65507 bytes, so sending 70000 fails. The record is
  // given up without a call to the hook and the socket is dropped; the next record opens a new
  // one.
  LogRecord big = fixed_record(std::string(70000, 'x'));
  h->handle(big);
  EXPECT_FALSE(h->has_socket());
  LogRecord after = fixed_record("after");
  h->handle(after);
  auto frame = c.next();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->ends_with(" - - after\n")) << *frame;
  EXPECT_TRUE(hooked.empty());
}

// The ident is not refused when the handler is made; each record fails on it instead, and nothing
// goes out.
TEST_F(SyslogTest, NonAsciiIdentGoesToTheErrorHook) {
  UdpCollector c;
  auto h = handler(c.port, SocketType::UDP, "tarvo-\xc3\xa9");
  LogRecord r = fixed_record("one");
  h->handle(r);
  LogRecord r2 = fixed_record("two");
  h->handle(r2);
  EXPECT_EQ(hooked, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(c.next(200));
}

TEST_F(SyslogTest, TcpFramesShareOneConnectionDelimitedByNewlines) {
  TcpCollector c;
  c.listen();
  auto h = handler(c.port, SocketType::TCP);
  LogRecord a = fixed_record("a");
  LogRecord b = fixed_record("b\nstill b", Level::ERROR);
  h->handle(a);
  ASSERT_TRUE(c.accept());
  // Needed before b is sent: newlines end the frames on this connection, and the plain text of b
  // would put one in the middle. The structured form escapes it.
  h->set_formatter(std::make_shared<TesselServiceStructuredFormatter>());
  h->handle(b);
  std::string text = c.read_lines(2);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "<14>1 2024-05-06T07:08:09.123456Z host1 tarvo-ex-api 4242 - - a\n");
  EXPECT_EQ(text.substr(text.find('\n') + 1, 70),
            "<11>1 2024-05-06T07:08:09.123456Z host1 tarvo-ex-api 4242 - - @cee:{\"e");
  EXPECT_FALSE(c.accept(100));
  EXPECT_EQ(c.connections(), 1u);
}

// A refused connection fails at once, so each attempt stays below the limit. Nothing is kept for
// later: had a lost record been queued, it would arrive ahead of the one sent once the collector
// listens.
TEST_F(SyslogTest, TcpCollectorDownLosesEachRecordQuicklyUntilItIsBack) {
  TcpCollector c;  // bound, not listening: connections are refused
  auto h = handler(c.port, SocketType::TCP);
  for (int i = 0; i < 3; ++i) {
    LogRecord r = fixed_record("lost " + std::to_string(i));
    auto start = Clock::now();
    h->handle(r);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(600));
    EXPECT_FALSE(h->has_socket());
  }
  c.listen();
  LogRecord back = fixed_record("back");
  h->handle(back);
  ASSERT_TRUE(c.accept());
  EXPECT_TRUE(c.read_lines(1).ends_with(" - - back\n"));
  EXPECT_TRUE(hooked.empty());
}

TEST_F(SyslogTest, TcpConnectionClosedByTheCollectorIsReplacedBeforeSending) {
  TcpCollector c;
  c.listen();
  auto h = handler(c.port, SocketType::TCP);
  LogRecord first = fixed_record("first");
  h->handle(first);
  ASSERT_TRUE(c.accept());
  ASSERT_TRUE(c.read_lines(1).ends_with("first\n"));
  c.close_connections();  // a collector restart
  // Gives the close time to arrive. A send right after it could still succeed locally, and the
  // record would vanish with the old connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  LogRecord second = fixed_record("second");
  h->handle(second);
  ASSERT_TRUE(c.accept());
  EXPECT_TRUE(c.read_lines(1).ends_with("second\n"));
}

TEST_F(SyslogTest, TcpSendIsBoundedWhenTheCollectorStopsReading) {
  TcpCollector c;
  c.listen();
  auto h = handler(c.port, SocketType::TCP);
  LogRecord hello = fixed_record("hello");
  h->handle(hello);
  ASSERT_TRUE(c.accept());
  // Far more than the socket buffers hold: the send must give up.
  LogRecord huge = fixed_record(std::string(32 << 20, 'y'));
  auto start = Clock::now();
  h->handle(huge);
  auto took = Clock::now() - start;
  // The lower bound shows that the send waited for room before giving up. Part of the frame may
  // have gone out by then, so the socket has to be dropped: on the same connection the next record
  // would be glued to the torn one.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(10));  // bounded, on a loaded machine too
  EXPECT_FALSE(h->has_socket());
  EXPECT_TRUE(hooked.empty());
  LogRecord next = fixed_record("next");
  h->handle(next);
  ASSERT_TRUE(c.accept());
  EXPECT_TRUE(c.read_lines(1).ends_with(" - - next\n"));
}

TEST_F(SyslogTest, TcpConnectIsBoundedWhenTheCollectorDoesNotAnswer) {
  TcpCollector c;
  c.listen(0);
  // Fill the accept queue; further handshakes then go unanswered.
  std::vector<LoopbackSocket> fillers;
  // Kept in scope until the handler has tried, so that the queue stays full. The handler's connect
  // must then end by its own time limit, which the lower bound below tells apart from a refusal.
  for (int i = 0; i < 2; ++i) fillers.emplace_back(tarvo_test::detail::connect_without_waiting(c.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto h = handler(c.port, SocketType::TCP);
  LogRecord r = fixed_record("unanswered");
  auto start = Clock::now();
  h->handle(r);
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(10));  // bounded, on a loaded machine too
  EXPECT_FALSE(h->has_socket());
  EXPECT_TRUE(hooked.empty());
}

TEST_F(SyslogTest, ConfigurationValues) {
  EXPECT_EQ(KYXSyslogHandler::facility_number("local0"), 16);
  EXPECT_EQ(KYXSyslogHandler::facility_number("user"), 1);
  EXPECT_EQ(KYXSyslogHandler::facility_number(3), 3);
  EXPECT_THROW(KYXSyslogHandler::facility_number("nosuch"), omblen::ValueError);
  EXPECT_EQ(KYXSyslogHandler::socket_type("ext://socket.SOCK_STREAM"), SocketType::TCP);
  EXPECT_EQ(KYXSyslogHandler::socket_type("SOCK_DGRAM"), SocketType::UDP);
  EXPECT_EQ(KYXSyslogHandler::socket_type(1), SocketType::TCP);
  // Unsupported kinds and values of the wrong type give the same TypeError; ADD_FAILURE lets the
  // loop go on to the remaining values.
  for (Json bad : {Json("SOCK_RAW"), Json(3), Json(nullptr), Json("unix")}) {
    try {
      KYXSyslogHandler::socket_type(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const omblen::TypeError& e) {
      EXPECT_STREQ(e.what(), "KYXSyslogHandler only supports TCP and UDP AF_INET sockets");
    }
  }
}

}  // namespace
