// The service's syslog frames as a real collector reads them: Debian's
// rsyslogd, started here with a configuration of its own, parses each frame
// with its RFC 5424 parser and writes the fields it found.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "omblen/log/logger.hpp"
#include "support/test_support.hpp"
#include "tarvo/executor/config.hpp"
#include "tarvo/log/init_logging.hpp"
#include "tarvo/log/log_context.hpp"

// Runs a real rsyslogd on loopback ports, sends it records through the service's logging set-up
// over UDP and TCP, and compares the fields it parsed. Collector writes the daemon's
// configuration, runs it as a child process and polls the file it writes, one line of fields per
// frame, which parse then splits. The order counts: the ports are picked before the configuration
// is written, and the daemon must accept connections before the first record goes out. Later the
// daemon is stopped and started again on the same ports to see how the senders cope.
extern char** environ;

namespace {

using omblen::Json;
using Clock = std::chrono::steady_clock;

std::optional<std::string> find_rsyslogd() {
  for (const char* p : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd"})
    if (::access(p, X_OK) == 0) return p;
  return std::nullopt;
}

// The port in the address is left at 0, so the kernel picks one on bind and getsockname reads it
// back. The socket is closed again so that the collector can bind the number. TCP and UDP have
// separate port spaces, hence the type argument.
int free_port(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Connects and closes at once without sending a byte, so a probe leaves no frame in the
// collector's output.
bool tcp_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// rsyslogd in the foreground with our configuration; stopped by its pid.
class Collector {
 public:
  Collector(const std::string& program, const tarvo_test::TempDir& dir, int udp_port, int tcp_port)
      : program_(program), dir_(dir.path()), tcp_port_(tcp_port) {
    std::filesystem::create_directories(dir_ + "/work");
    conf_ = dir_ + "/rsyslog.conf";
    out_ = dir_ + "/fields.log";
    std::ostringstream c;
    // The message is the last field because it may contain a bar itself; parse depends on this
    // order. The doubled backslash reaches rsyslogd as its own newline escape, which ends each
    // line. Both inputs feed the same ruleset and so the same file.
    c << "global(workDirectory=\"" << dir_ << "/work\")\n"
      << "module(load=\"imudp\")\nmodule(load=\"imtcp\")\n"
      << "template(name=\"fields\" type=\"string\" "
         "string=\"%protocol-version%|%hostname%|%app-name%|%procid%|%syslogfacility%|%syslogseverity%|%msg%"
         "\\n\")\n"
      << "ruleset(name=\"frames\") {\n  action(type=\"omfile\" file=\"" << out_
      << "\" template=\"fields\")\n}\n"
      << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << udp_port << "\" ruleset=\"frames\")\n"
      << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << tcp_port << "\" ruleset=\"frames\")\n";
    tarvo_test::write_file(conf_, c.str());
    // A failed start is not reported here; it shows when wait_ready returns false.
    start();
  }
  ~Collector() { stop(); }

  void start() {
    // With -n the daemon stays in the foreground, so the pid from posix_spawn is the daemon's own
    // and can be signalled and waited for. The pid file in the test's directory keeps it apart
    // from a system rsyslogd.
    std::vector<std::string> args{program_, "-n", "-f", conf_, "-i", dir_ + "/rsyslogd.pid"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = dir_ + "/rsyslogd.out";
    // Opened for appending, so the output of a second start follows that of the first, and
    // diagnostics can show both.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, program_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn reports failure through its return value and leaves the pid unspecified then.
    // The -1 tells the other methods that there is no child.
    if (rc != 0) pid_ = -1;
  }

  // True once the TCP input accepts connections (the UDP one opens with it).
  bool wait_ready(int timeout_ms = 10000) {
    // Kept apart from the result of the polling, because the condition also ends the wait when the
    // daemon has exited, which is not readiness.
    bool ready = false;
    tarvo_test::eventually(
        [&] {
          if ((ready = tcp_accepts(tcp_port_))) return true;
          int status = 0;
          // With WNOHANG the call returns 0 while the child runs. Once it has been reaped its pid
          // may be reused, so it is forgotten here and stop will not signal it.
          if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
          return pid_ <= 0;  // it exited: no point in waiting
        },
        std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(20));
    return ready;
  }

  void stop() {
    // Makes a second call harmless: the destructor runs stop again after the test has called it.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // The daemon gets five seconds to end by itself; after that it is killed, and the last wait
    // blocks until it is reaped.
    if (tarvo_test::eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                               std::chrono::seconds(5))) {
      pid_ = -1;
      return;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The parsed lines, once at least `count` are there (or the time is up).
  std::vector<std::string> lines(std::size_t count, int timeout_ms = 10000) const {
    std::vector<std::string> out;
    tarvo_test::eventually(
        [&] {
          // Each poll reads the whole file anew, so the lines of the previous poll have to go.
          // Until the daemon has created the file, the read error counts as no lines yet.
          out.clear();
          std::string text;
          try {
            text = tarvo_test::read_file(out_);
          } catch (...) {
          }
          std::istringstream in(text);
          for (std::string l; std::getline(in, l);) out.push_back(l);
          return out.size() >= count;
        },
        std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(20));
    // When the time is up this returns what there is, possibly fewer than asked for, so callers
    // check the size.
    return out;
  }
  std::string diagnostics() const {
    try {
      return tarvo_test::read_file(dir_ + "/rsyslogd.out");
    } catch (...) {
      return {};
    }
  }

 private:
  std::string program_, dir_, conf_, out_;
  int tcp_port_;
  pid_t pid_ = -1;
};

struct Parsed {
  std::string version, hostname, app_name, procid, facility, severity, msg;
};

Parsed parse(const std::string& line) {
  Parsed p;
  // In the order of the template's fields; a change there must be made here too.
  std::string* fields[] = {&p.version, &p.hostname, &p.app_name, &p.procid, &p.facility, &p.severity};
  std::size_t start = 0;
  for (std::string* f : fields) {
    std::size_t bar = line.find('|', start);
    // A line with too few bars leaves the remaining fields empty, and the comparisons in the test
    // then fail with the line shown.
    if (bar == std::string::npos) return p;
    *f = line.substr(start, bar - start);
    start = bar + 1;
  }
  // Everything after the sixth bar, further bars included.
  p.msg = line.substr(start);
  return p;
}

TEST(Rsyslog, ReadsTheServiceFramesOverUdpAndTcp) {
  auto program = find_rsyslogd();
  if (!program)
    GTEST_SKIP() << "rsyslogd is not installed (Debian package rsyslog); the collector test needs it";
  tarvo_test::TempDir dir;
  const int udp_port = free_port(SOCK_DGRAM), tcp_port = free_port(SOCK_STREAM);
  Collector collector(*program, dir, udp_port, tcp_port);
  // A datagram sent before the input is open would simply be lost, so nothing is logged until the
  // collector is ready.
  ASSERT_TRUE(collector.wait_ready()) << collector.diagnostics();

  // The daemon's logging set-up, with the two transports pointed at the
  // collector.
  const std::string yaml = dir / "collector.yaml";
  tarvo_test::write_file(yaml, R"(
version: 1
disable_existing_loggers: false
formatters:
  structured: {'()': omblen.log.TesselServiceStructuredFormatter}
filters:
  log_context: {'()': tarvo.log.LogContextFilter}
handlers:
  udp:
    '()': omblen.log.KYXSyslogHandler
    ident: tarvo-ex-api
    address: [127.0.0.1, )" + std::to_string(udp_port) +
                                   R"(]
    socktype: SOCK_DGRAM
    formatter: structured
    filters: [log_context]
  tcp:
    '()': omblen.log.KYXSyslogHandler
    ident: tarvo-ex-api
    address: [127.0.0.1, )" + std::to_string(tcp_port) +
                                   R"(]
    socktype: SOCK_STREAM
    formatter: structured
    filters: [log_context]
loggers:
  e2e.udp: {level: INFO, handlers: [udp], propagate: false}
  e2e.tcp: {level: INFO, handlers: [tcp], propagate: false}
)");
  // Set before the logging is initialised; the name is expected both in the frame's header and in
  // the JSON payload.
  tarvo_test::ScopedEnv host("HOSTNAME", "host1");
  tarvo_test::write_file(dir / "config.ini",
                         "[config-default]\nmorva.tarvo.executor.kyx_environment = dev\n");
  omblen::FileConfig config(
      tarvo::executor::CONFIG_PREFIX, dir / "config.ini",
      tarvo::executor::config_defaults(
          omblen::Platform::Posix, [](const std::string&) { return std::nullopt; }, "/opt/tarvo/"));
  tarvo::log::init_logging(yaml, config, "tarvo-ex-api");

  auto& udp = omblen::log::get_logger("e2e.udp");
  auto& tcp = omblen::log::get_logger("e2e.tcp");
  {
    tarvo::log::log_context ctx(Json{{"workflow_id", "w1"}});
    // The line break and the two-byte UTF-8 character must survive the trip, and the record must
    // still make a single line in the collector's file.
    udp.info("via udp\nsecond line caf\xc3\xa9");
    tcp.error("via tcp");
    tcp.warning("via tcp again");
  }
  auto lines = collector.lines(3);
  ASSERT_EQ(lines.size(), 3u) << collector.diagnostics();
  const std::string pid = std::to_string(::getpid());
  // Keyed by message, since frames over two transports may arrive in either order.
  std::map<std::string, Parsed> by_message;
  for (const auto& line : lines) {
    Parsed p = parse(line);
    EXPECT_EQ(p.version, "1") << line;  // read as RFC 5424
    EXPECT_EQ(p.hostname, "host1") << line;
    EXPECT_EQ(p.app_name, "tarvo-ex-api") << line;
    EXPECT_EQ(p.procid, pid) << line;
    EXPECT_EQ(p.facility, "1") << line;
    // Has to stop the test when the prefix is missing, because the next line cuts off exactly
    // these five characters before it parses the JSON.
    ASSERT_EQ(p.msg.rfind("@cee:", 0), 0u) << line;
    Json e = omblen::loads(p.msg.substr(5));
    EXPECT_EQ(e["sub_type"], "tarvo-ex-api");
    EXPECT_EQ(e["environment"], "DEV");
    EXPECT_EQ(e["host"]["hostname"], "host1");
    EXPECT_EQ(e["data"]["workflow_id"], "w1");
    by_message[e["data"]["msg"].get<std::string>()] = p;
  }
  ASSERT_EQ(by_message.count("via udp\nsecond line caf\xc3\xa9"), 1u);
  // Syslog severities: 6 is informational, 3 error and 4 warning.
  EXPECT_EQ(by_message["via udp\nsecond line caf\xc3\xa9"].severity, "6");
  EXPECT_EQ(by_message["via tcp"].severity, "3");
  EXPECT_EQ(by_message["via tcp again"].severity, "4");

  // The collector goes away: records are lost without blocking, and the
  // first record after its return goes through.
  collector.stop();
  for (const char* text : {"while down 1", "while down 2"}) {
    auto start = Clock::now();
    tcp.info("{}", text);
    udp.info("{}", text);
    // The limit covers both records of a round, over TCP and UDP together.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1100)) << text;
  }
  // The same configuration, ports and output file are used again, so the three earlier lines are
  // still there and the new record makes the fourth.
  collector.start();
  ASSERT_TRUE(collector.wait_ready()) << collector.diagnostics();
  tcp.info("after the restart");
  lines = collector.lines(4);
  ASSERT_EQ(lines.size(), 4u) << collector.diagnostics();
  Json last = omblen::loads(parse(lines.back()).msg.substr(5));
  EXPECT_EQ(last["data"]["msg"], "after the restart");
  // Records logged during the outage are dropped, not kept back and sent after the reconnect.
  for (const auto& line : lines) EXPECT_EQ(line.find("while down"), std::string::npos) << line;
}

}  // namespace
