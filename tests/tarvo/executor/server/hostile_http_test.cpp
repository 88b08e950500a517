// Callers that do not play by the rules: requests trickled byte by byte,
// oversized headers and bodies, pipelined and malformed requests, thousands of
// idle connections. The daemon answers with the standard status or closes,
// and keeps serving everyone else.

// tarvo-test-labels: tsan

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "omblen/json.hpp"
#include "tarvo/executor/server/daemon_fixture.hpp"
#include "tarvo/executor/server/fault_support.hpp"

namespace tarvo_test {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

// A TLS connection with the right client certificate on which the test
// writes whatever bytes it likes, as slowly as it likes.
class RawTls {
 public:
  // With `tls12`, no session tickets arrive after the handshake, so
  // readable() means an answer.
  RawTls(unsigned short port, const ClientTls& t, bool tls12 = false) : ctx_(ssl::context::tls_client) {
    if (tls12) SSL_CTX_set_max_proto_version(ctx_.native_handle(), TLS1_2_VERSION);
    ctx_.load_verify_file(t.ca_cert);
    ctx_.use_certificate_chain_file(t.client_cert);
    ctx_.use_private_key_file(t.client_key, ssl::context::pem);
    ctx_.set_verify_mode(ssl::verify_peer);
    // The connection takes the context's certificate when it is made.
    stream_.emplace(ioc_, ctx_);
    beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(*stream_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    stream_->handshake(ssl::stream_base::client);
  }
  // False once the server has closed (or reset) the connection, or has not
  // taken the bytes within 10 s. Asynchronous, like read_all(): the stream's
  // expiry bounds only asynchronous operations.
  bool write(const std::string& bytes) {
    beast::error_code ec;
    beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(10));
    net::async_write(*stream_, net::buffer(bytes), [&](beast::error_code e, std::size_t) { ec = e; });
    ioc_.restart();
    ioc_.run();
    return !ec;
  }
  // One read of what has arrived, into `buf`; its error in `ec`.
  std::size_t read_some(char* buf, std::size_t size, beast::error_code& ec) {
    std::size_t n = 0;
    stream_->async_read_some(net::buffer(buf, size), [&](beast::error_code e, std::size_t k) {
      ec = e;
      n = k;
    });
    ioc_.restart();
    ioc_.run();
    return n;
  }
  // Everything until the server closes or `timeout_ms` passes.
  std::string read_all(int timeout_ms) {
    beast::get_lowest_layer(*stream_).expires_after(std::chrono::milliseconds(timeout_ms));
    std::string out;
    char buf[4096];
    beast::error_code ec;
    while (!ec) {
      out.append(buf, read_some(buf, sizeof buf, ec));
    }
    closed_ = ec != beast::error::timeout;
    return out;
  }
  // One whole answer (its header and a body of its Content-Length), or what
  // came before the server closed or 10 s passed.
  std::string read_answer() {
    beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(10));
    std::string out;
    char buf[4096];
    beast::error_code ec;
    static const std::regex length("Content-Length: (\\d+)", std::regex::icase);
    while (!ec) {
      const std::size_t end = out.find("\r\n\r\n");
      std::smatch m;
      const std::string head = end == std::string::npos ? std::string() : out.substr(0, end);
      if (end != std::string::npos &&
          (!std::regex_search(head, m, length) || out.size() >= end + 4 + std::stoul(m[1])))
        break;
      out.append(buf, read_some(buf, sizeof buf, ec));
    }
    return out;
  }
  // Whether the server has sent something (or closed) that is not read yet.
  bool readable() {
    pollfd p{beast::get_lowest_layer(*stream_).socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Whether the server closed within `timeout_ms`; what it answered in `out`.
  bool closed_within(int timeout_ms, std::string* out = nullptr) {
    std::string got = read_all(timeout_ms);
    if (out) *out = got;
    return closed_;
  }

 private:
  net::io_context ioc_;
  ssl::context ctx_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream_;
  bool closed_ = false;
};

// A plain TCP connection to the port, nothing sent.
int tcp_connect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Status codes of the answers in a raw exchange, in order.
std::vector<int> statuses_in(const std::string& raw) {
  std::vector<int> out;
  static const std::regex status_line("HTTP/1\\.[01] (\\d{3}) ");
  for (std::sregex_iterator it(raw.begin(), raw.end(), status_line), end; it != end; ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

class HostileHttpTest : public ::testing::Test {
 protected:
  void start(bool short_timeouts = true) {
    if (short_timeouts) {
      env.options["server.handshake_timeout"] = "2";
      env.options["server.request_timeout"] = "2";
      env.options["server.idle_timeout"] = "2";
    }
    daemon = env.start();
    ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  }
  // A normal caller: a fresh connection and one intake.
  double served_ms() {
    const auto t = std::chrono::steady_clock::now();
    HttpsClient c(env.port, env.client());
    auto a = c.request("POST", std::string(BASE) + "/jobs", R"({"package":"p","method":"m"})");
    EXPECT_EQ(a.status, 201) << a.body;
    return ms_since(t);
  }
  void expect_alive() {
    ASSERT_EQ(daemon->wait_exit(100), std::nullopt) << "the daemon is gone\n" << daemon->log();
    served_ms();
  }

  DaemonEnv env;
  std::unique_ptr<Daemon> daemon;
};

TEST_F(HostileHttpTest, TrickledRequestsAreTimedOutWithoutStarvingOtherCallers) {
  start();
  constexpr int kSlow = 24;
  const std::string request = "POST " + std::string(BASE) +
                              "/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: 40\r\n\r\n{\"package\":\"p\",\"method\":\"m\",\"x\":\"yyy\"}";
  std::atomic<int> cut_off{0}, answered_408{0}, finished{0};
  std::vector<double> cut_after_ms(kSlow, 0);
  tarvo_test::TestThreads slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.start([&, i] {
      RawTls c(env.port, env.client(), true);
      const auto t = std::chrono::steady_clock::now();
      // One byte every 100 ms: the whole request would take about 13 s.
      for (char ch : request) {
        if (c.readable() || !c.write(std::string(1, ch))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (ms_since(t) > 8000) break;
      }
      std::string answer;
      const bool closed = c.closed_within(3000, &answer);
      cut_after_ms[i] = ms_since(t);
      if (closed) ++cut_off;
      const std::vector<int> statuses = statuses_in(answer);
      if (statuses == std::vector<int>{408}) ++answered_408;
      // By status line: the answer's random X-Request-Id may hold "201".
      if (std::find(statuses.begin(), statuses.end(), 201) != statuses.end()) ++finished;
    });
  }
  // Meanwhile others are served as usual.
  std::vector<double> ms;
  const auto t = std::chrono::steady_clock::now();
  while (ms_since(t) < 3000) ms.push_back(served_ms());
  slow.join();
  const double worst = *std::max_element(ms.begin(), ms.end());
  std::sort(cut_after_ms.begin(), cut_after_ms.end());
  EXPECT_EQ(cut_off, kSlow);
  EXPECT_EQ(answered_408, kSlow);
  EXPECT_EQ(finished, 0);
  // The limit is 2 s for the whole request, not per byte.
  EXPECT_LT(cut_after_ms.back(), 6000);
  EXPECT_LT(worst, 1500) << "a normal caller waited while slow ones held the daemon";
  expect_alive();
  std::cout << "trickling clients: " << kSlow << ", cut off " << cut_off << " (408: " << answered_408
            << ") after at most " << cut_after_ms.back() << " ms; normal callers served " << ms.size()
            << ", slowest " << worst << " ms\n";
}

TEST_F(HostileHttpTest, SilentConnectionsAreClosedAfterTheHandshakeAndIdleLimits) {
  start();
  // No TLS handshake at all.
  int fd = tcp_connect(env.port);
  ASSERT_GE(fd, 0);
  const auto t = std::chrono::steady_clock::now();
  char b;
  timeval tv{6, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << "closed by the daemon";
  const double handshake_cut = ms_since(t);
  ::close(fd);
  EXPECT_GT(handshake_cut, 1500);
  EXPECT_LT(handshake_cut, 5000);

  // A handshake and then silence; and silence after one request.
  RawTls quiet(env.port, env.client());
  EXPECT_TRUE(quiet.closed_within(5000));
  RawTls once(env.port, env.client());
  ASSERT_TRUE(once.write("GET " + std::string(BASE) + "/jobs/none HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string answer;
  EXPECT_TRUE(once.closed_within(5000, &answer));
  EXPECT_EQ(statuses_in(answer), std::vector<int>{404});
  expect_alive();
}

TEST_F(HostileHttpTest, OversizedPipelinedAndMalformedRequests) {
  start();
  static const char kNulTarget[] = "GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string jobs = std::string(BASE) + "/jobs";
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<int> statuses;  // empty: a close without an answer is fine too
  } cases[] = {
      {"header over 8 KiB",
       "GET " + jobs + "/x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10 * 1024, 'a') + "\r\n\r\n",
       {431}},
      {"many headers",
       [] {
         std::string r = "GET /x HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 2000; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       {431}},
      {"declared body over 1 MiB",
       "POST " + jobs + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" +
           std::string(64 * 1024, '{'),
       {413}},
      {"chunked body over 1 MiB",
       [&] {
         std::string r = "POST " + jobs + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
         const std::string chunk(64 * 1024, ' ');
         for (int i = 0; i < 20; ++i) r += "10000\r\n" + chunk + "\r\n";
         return r + "0\r\n\r\n";
       }(),
       {413}},
      {"three pipelined requests",
       "GET " + jobs + "/none HTTP/1.1\r\nHost: x\r\n\r\nPOST " + jobs +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n{bad" + "GET " + jobs +
           "/none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {404, 400, 404}},
      {"request line of garbage", "\x01\x02\x03 nonsense \xff\r\n\r\n", {}},
      {"unknown protocol version", "GET / HTTP/7.3\r\nHost: x\r\n\r\n", {}},
      {"negative length", "POST " + jobs + " HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", {}},
      {"two lengths",
       "POST " + jobs + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       {}},
      {"bad chunk size",
       "POST " + jobs + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {}},
      {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", {}},
      {"NUL in the target", std::string(kNulTarget, sizeof kNulTarget - 1), {}},
      {"only line ends", "\r\n\r\n\r\n\r\n", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RawTls c(env.port, env.client());
    c.write(k.bytes);
    std::string answer;
    EXPECT_TRUE(c.closed_within(5000, &answer)) << "the connection stays open";
    const std::vector<int> got = statuses_in(answer);
    if (!k.statuses.empty())
      EXPECT_EQ(got, k.statuses) << answer.substr(0, 300);
    else
      for (int s : got) EXPECT_EQ(s, 400) << answer.substr(0, 300);
    expect_alive();
  }
  // A number no double holds is malformed JSON, not a failure of the daemon.
  HttpsClient c(env.port, env.client());
  auto a = c.request("POST", jobs, R"({"package":"p","method":"m","n":1e999})");
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(omblen::loads(a.body).value("code", ""), "BAD_JSON") << a.body;
  // Only the intakes of expect_alive() made entries; the refused ones none.
  EXPECT_EQ(list_dir(env.queue_dir()).size(), std::size(cases));
}

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

TEST_F(HostileHttpTest, EndlessChunkFramingIsRefusedWithMemoryBounded) {
  start();
  served_ms();
  const std::string jobs = std::string(BASE) + "/jobs";
  for (const std::string& unit :
       {std::string(";") + std::string(64 * 1024 - 1, 'e'), std::string(64 * 1024, '0')}) {
    const long peak0 = status_kib(daemon->pid(), "VmHWM");
    RawTls c(env.port, env.client(), true);
    ASSERT_TRUE(c.write("POST " + jobs + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1"));
    std::size_t sent = 0;
    while (sent < 32u * 1024 * 1024 && !c.readable() && c.write(unit)) sent += unit.size();
    std::string answer;
    c.closed_within(5000, &answer);
    const long grown = status_kib(daemon->pid(), "VmHWM") - peak0;
    std::cout << "chunk framing of " << sent / 1024 << " KiB: answered " << answer.substr(0, 12)
              << ", peak RSS grew " << grown << " KiB\n";
    EXPECT_EQ(statuses_in(answer), std::vector<int>{400}) << answer.substr(0, 200);
    if (!tarvo_test::SANITIZED) {
      EXPECT_LT(grown, 4 * 1024);
    }
  }
  expect_alive();
}

std::string limit_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Max open files", 0) == 0) return line;
  return "unknown";
}

TEST_F(HostileHttpTest, ThousandsOfIdleConnectionsDoNotStopNewCallers) {
  constexpr int kIdleTcp = 2500, kIdleTls = 100;
  // The daemon inherits this process's limit on descriptors.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < kIdleTcp + kIdleTls + 512) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < kIdleTcp + kIdleTls + 512)
    GTEST_SKIP() << "descriptor limit " << rl.rlim_cur << " is too low";
  env.options["server.max_connections_per_client"] = "100000";  // one address holds them all
  start(false);  // the default time limits, so the idle connections stay

  std::vector<int> idle;
  for (int i = 0; i < kIdleTcp; ++i) {
    int fd = tcp_connect(env.port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  std::vector<std::unique_ptr<RawTls>> quiet;
  for (int i = 0; i < kIdleTls; ++i) quiet.push_back(std::make_unique<RawTls>(env.port, env.client()));
  std::size_t held = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon->pid()) + "/fd"))
    held += e.is_symlink();

  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) ms.push_back(served_ms());
  const double worst = *std::max_element(ms.begin(), ms.end());
  EXPECT_LT(worst, 2000);
  EXPECT_GE(held, static_cast<std::size_t>(kIdleTcp + kIdleTls));
  for (int fd : idle) ::close(fd);
  quiet.clear();
  expect_alive();
  std::cout << "idle connections: " << kIdleTcp << " without handshake and " << kIdleTls
            << " after it; daemon holds " << held << " descriptors (" << limit_line(daemon->pid())
            << "); 20 new callers served, slowest " << worst << " ms\n";
}

// The test process's own descriptor limit raised for the test and put back.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t want) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit rl = saved_;
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, std::max(want, saved_.rlim_cur));
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
    current_ = rl.rlim_cur;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  rlim_t current() const { return current_; }

 private:
  rlimit saved_{};
  rlim_t current_ = 0;
};

// VmRSS of a process in KiB.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    (void)e;
    ++n;
  }
  return n;
}

// Polls until `pred` holds or `timeout_ms` passes.
template <class Pred>
bool eventually(Pred pred, int timeout_ms) {
  const auto t = std::chrono::steady_clock::now();
  while (!pred()) {
    if (ms_since(t) > timeout_ms) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_F(HostileHttpTest, ConnectionsThatNeverStartTlsCostAFewKibAndABurstIsGivenBack) {
  constexpr int kMeasured = 2000, kBurst = 10000;
  DescriptorLimit limit(kBurst + 1024);
  if (limit.current() < kBurst + 512) GTEST_SKIP() << "descriptor limit " << limit.current() << " is too low";
  env.options["server.max_connections"] = std::to_string(kBurst + 256);
  env.options["server.max_connections_per_client"] = std::to_string(kBurst + 256);  // one client holds all
  env.options["server.handshake_timeout"] = "60";  // all stay until the test closes them
  start(false);
  for (int i = 0; i < 10; ++i) served_ms();
  const pid_t pid = daemon->pid();
  const std::size_t fds0 = open_descriptors(pid);
  const long rss0 = rss_kib(pid);

  std::vector<int> idle;
  auto open_until = [&](int n) {
    while (static_cast<int>(idle.size()) < n) {
      int fd = tcp_connect(env.port);
      ASSERT_GE(fd, 0) << "connection " << idle.size();
      idle.push_back(fd);
    }
    // (The callers' connections above may still have been closing at fds0.)
    ASSERT_TRUE(eventually([&] { return open_descriptors(pid) + 32 >= fds0 + n; }, 10000))
        << open_descriptors(pid) << " descriptors";
  };
  open_until(kMeasured);
  const long rss1 = rss_kib(pid);
  const double per_connection = static_cast<double>(rss1 - rss0) / kMeasured;
  open_until(kBurst);
  const long rss_peak = rss_kib(pid);
  for (int fd : idle) ::close(fd);
  idle.clear();
  ASSERT_TRUE(eventually([&] { return open_descriptors(pid) <= fds0 + 8; }, 10000));
  // Memory freed by closed connections goes back to the system shortly after.
  eventually([&] { return rss_kib(pid) < rss0 + 16 * 1024; }, 5000);
  const long rss_after = rss_kib(pid);
  std::cout << "idle connections without a handshake: " << per_connection << " KiB each (" << kMeasured
            << " held); RSS " << rss0 << " KiB before, " << rss_peak << " KiB with " << kBurst << " held, "
            << rss_after << " KiB after they closed\n";
  if (!tarvo_test::SANITIZED) {
    EXPECT_LT(per_connection, 8.0);
    EXPECT_LT(rss_after, rss0 + 16 * 1024);
  }

  // Connections that finished their handshake cost far more; what they held
  // goes back too once they have closed.
  constexpr int kTls = 1500;
  std::vector<std::unique_ptr<RawTls>> tls;
  for (int i = 0; i < kTls; ++i) tls.push_back(std::make_unique<RawTls>(env.port, env.client()));
  const long rss_tls = rss_kib(pid);
  tls.clear();
  ASSERT_TRUE(eventually([&] { return open_descriptors(pid) <= fds0 + 8; }, 10000));
  eventually([&] { return rss_kib(pid) < rss_after + 16 * 1024; }, 5000);
  const long rss_tls_after = rss_kib(pid);
  std::cout << kTls << " idle connections after the handshake: " << (rss_tls - rss_after) / kTls
            << " KiB each; RSS " << rss_tls << " KiB with them, " << rss_tls_after
            << " KiB after they closed\n";
  if (!tarvo_test::SANITIZED) {
    EXPECT_LT(rss_tls_after, rss_after + 16 * 1024);
  }
  expect_alive();
}

TEST_F(HostileHttpTest, AnIdleKeepAliveConnectionAfterARequestCostsAtMost32Kib) {
  constexpr int kWarm = 50, kIdle = 500;
  // The client side takes four descriptors a connection.
  DescriptorLimit limit(5 * (kWarm + kIdle) + 512);
  if (limit.current() < 5 * (kWarm + kIdle) + 256)
    GTEST_SKIP() << "descriptor limit " << limit.current() << " is too low";
  env.options["server.max_connections_per_client"] = std::to_string(kWarm + kIdle);  // one client holds all
  start(false);  // the default time limits, so the idle connections stay
  const pid_t pid = daemon->pid();
  std::vector<std::unique_ptr<RawTls>> held;
  auto open_served = [&](int n) {
    for (int i = 0; i < n; ++i) {
      held.push_back(std::make_unique<RawTls>(env.port, env.client()));
      // A header of 7 KiB, as callers with many or long fields send.
      ASSERT_TRUE(held.back()->write(
          "GET " + std::string(BASE) +
          "/jobs/none HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(7 * 1024, 'p') + "\r\n\r\n"));
      const std::string answer = held.back()->read_answer();
      ASSERT_EQ(statuses_in(answer), std::vector<int>{404}) << "connection " << held.size() << ": " << answer;
    }
  };
  // Every loop has served connections (its caches and arenas are made)
  // before the measure starts.
  open_served(kWarm);
  const long rss0 = rss_kib(pid);
  open_served(kIdle);
  const long rss1 = rss_kib(pid);
  const double per_connection = static_cast<double>(rss1 - rss0) / kIdle;
  std::cout << kIdle << " idle keep-alive connections after one request each: " << per_connection
            << " KiB each; RSS " << rss0 << " KiB before, " << rss1 << " KiB with them\n";
  if (!tarvo_test::SANITIZED) {
    EXPECT_LE(per_connection, 32.0);
  }
  held.clear();
  expect_alive();
}

TEST_F(HostileHttpTest, AtTheConnectionLimitTheLongestWaitingHandshakeMakesRoom) {
  constexpr int kIdle = 1300;
  DescriptorLimit limit(kIdle + 512);
  if (limit.current() < kIdle + 256) GTEST_SKIP() << "descriptor limit " << limit.current() << " is too low";
  env.descriptor_limit = 1024;  // the daemon's; the limit on connections follows from it
  env.options["server.max_connections_per_client"] = "100000";  // the limit itself, not one address's share
  start(false);
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = tcp_connect(env.port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  const auto t = std::chrono::steady_clock::now();
  std::vector<double> ms;
  while (ms_since(t) < 3000) ms.push_back(served_ms());
  const double seconds = ms_since(t) / 1000.0;
  const double worst = *std::max_element(ms.begin(), ms.end());
  const std::size_t held = open_descriptors(daemon->pid());
  for (int fd : idle) ::close(fd);
  expect_alive();
  const std::string log = daemon->log();
  std::cout << kIdle << " idle connections at a descriptor limit of 1024: " << ms.size()
            << " callers served, slowest " << worst << " ms; daemon holds " << held << " descriptors; "
            << count_of(log, "Connection limit") << " limit lines, " << count_of(log, "accept failed")
            << " accept failures logged in " << seconds << " s\n";
  EXPECT_LT(worst, 1000);
  EXPECT_LE(held, 1024u);
  EXPECT_LE(count_of(log, "Connection limit"), static_cast<std::size_t>(seconds) + 2) << log;
  EXPECT_LE(count_of(log, "accept failed"), static_cast<std::size_t>(seconds) + 2);
}

// One certificate holder with more idle connections than there is room for
// (the daemon's descriptors allow 128) takes no other client's place: over
// its share its new connections close; without a share, at the limit, the
// connection that has waited longest for a request makes room.
TEST(HostileHttpLimits, OneClientsIdleConnectionsTakeNoOtherClientsPlace) {
  constexpr int kHeld = 300, kOthers = 20;
  constexpr std::size_t kLimit = 128;  // 256 descriptors less the 128 kept for files
  DescriptorLimit limit(5 * kHeld + 512);
  if (limit.current() < 5 * kHeld + 256)
    GTEST_SKIP() << "descriptor limit " << limit.current() << " is too low";
  struct Case {
    const char* what;
    const char* share;      // server.max_connections_per_client; empty: the default
    std::size_t held_most;  // of the holder's connections still open at the end
  } cases[] = {{"the default share, a quarter of the limit", "", kLimit / 4},
               {"no share: the limit alone", "100000", kLimit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonEnv env;
    env.descriptor_limit = 256;
    if (*c.share) env.options["server.max_connections_per_client"] = c.share;
    std::unique_ptr<Daemon> daemon = env.start();
    ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
    const CertAndKey other = make_client(env.pki, env.dir.path(), "other");
    const ClientTls other_tls{env.pki.ca_cert, other.cert, other.key, 0, 0};
    // Each connection of the holder is served one request and left idle.
    std::vector<std::unique_ptr<RawTls>> held;
    int holder_served = 0;
    for (int i = 0; i < kHeld; ++i) {
      try {
        held.push_back(std::make_unique<RawTls>(env.port, env.client(), true));
      } catch (const std::exception&) {
        continue;  // closed in its handshake
      }
      if (held.back()->write("GET " + std::string(BASE) + "/jobs/none HTTP/1.1\r\nHost: x\r\n\r\n") &&
          statuses_in(held.back()->read_answer()) == std::vector<int>{404})
        ++holder_served;
    }
    int others_served = 0;
    for (int i = 0; i < kOthers; ++i) {
      try {
        HttpsClient o(env.port, other_tls);
        if (o.request("POST", std::string(BASE) + "/jobs", R"({"package":"p","method":"m"})").status == 201)
          ++others_served;
      } catch (const std::exception&) {
      }
    }
    // With TLS 1.2 no ticket follows the handshake: a readable connection
    // has been closed by the server.
    std::size_t open = 0;
    EXPECT_TRUE(eventually(
        [&] {
          open = static_cast<std::size_t>(
              std::count_if(held.begin(), held.end(), [](auto& h) { return !h->readable(); }));
          return open <= c.held_most;
        },
        10000));
    std::cout << c.what << ": the holder was served on " << holder_served << " of " << kHeld
              << " connections and holds " << open << "; another client served " << others_served << " of "
              << kOthers << "\n";
    EXPECT_EQ(others_served, kOthers) << daemon->log();
    EXPECT_LE(open, c.held_most);
    EXPECT_GE(holder_served, static_cast<int>(c.held_most));
    if (!*c.share) {
      // Closing the holder's connections is logged, not once for each.
      const std::string log = daemon->log();
      EXPECT_GE(count_of(log, "Connection limit per client 32 reached by"), 1u) << log;
      EXPECT_LE(count_of(log, "Connection limit per client"), 30u) << log;
    }
    held.clear();
    EXPECT_EQ(daemon->wait_exit(100), std::nullopt) << "the daemon is gone\n" << daemon->log();
  }
}

// CPU time (user and system) of a process in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)),
                             std::istream_iterator<std::string>());
  return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
}

TEST_F(HostileHttpTest, OutOfDescriptorsTheDaemonNeitherSpinsNorFloodsItsLog) {
  // A connection limit above what the descriptors allow: accepting runs out.
  env.descriptor_limit = 256;
  env.options["server.max_connections"] = "5000";
  env.options["server.max_connections_per_client"] = "5000";
  // UndefinedBehaviorSanitizer's vptr check reads an object's type through a
  // memory probe that needs a pipe: with no descriptor left the probe fails
  // and the first virtual call of a kind is reported as made on a bad object.
  // Those reports say nothing of the daemon, and halting on one (the daemon
  // exits 1) would end it mid-test; the build lets that check alone recover.
  std::map<std::string, std::string> extra;
  if (tarvo_test::SANITIZED) extra["UBSAN_OPTIONS"] = "halt_on_error=0:print_stacktrace=0";
  daemon = env.start(extra);
  ASSERT_TRUE(daemon->wait_serving()) << daemon->log();
  const std::size_t fds0 = open_descriptors(daemon->pid());
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    int fd = tcp_connect(env.port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  const long ticks0 = cpu_ticks(daemon->pid());
  const auto t = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // what it does meanwhile is measured
  const long ticks = cpu_ticks(daemon->pid()) - ticks0;
  const double seconds = ms_since(t) / 1000.0 + 1;
  for (int fd : idle) ::close(fd);
  // Served again once it has let go of the closed connections (on a loaded
  // machine that can take a moment; until then a newcomer is closed at once).
  EXPECT_TRUE(eventually([&] { return open_descriptors(daemon->pid()) <= fds0 + 32; }, 10000))
      << open_descriptors(daemon->pid()) << " descriptors open, " << fds0 << " before";
  // A caller that comes while the daemon still works through the closed
  // backlog may be turned away; one is served again within seconds.
  ASSERT_EQ(daemon->wait_exit(100), std::nullopt) << "the daemon is gone\n" << daemon->log();
  EXPECT_TRUE(eventually(
      [&] {
        try {
          HttpsClient c(env.port, env.client());
          return c.request("POST", std::string(BASE) + "/jobs", R"({"package":"p","method":"m"})").status ==
                 201;
        } catch (const std::exception&) {
          return false;
        }
      },
      10000))
      << daemon->log();
  const std::string log = daemon->log();
  std::cout << "out of descriptors: " << ticks * 1000 / ::sysconf(_SC_CLK_TCK) << " ms of CPU in 2 s, "
            << count_of(log, "accept failed") << " accept failures logged\n";
  EXPECT_LT(ticks, ::sysconf(_SC_CLK_TCK) / 4);
  EXPECT_LE(count_of(log, "accept failed"), static_cast<std::size_t>(seconds) + 2) << log;
}

TEST_F(HostileHttpTest, ARequestStillArrivingAtSigtermIsAnsweredBeforeTheExit) {
  start();
  const std::string body = R"({"package":"p","method":"m"})";
  RawTls c(env.port, env.client(), true);
  ASSERT_TRUE(c.write("POST " + std::string(BASE) +
                      "/jobs HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first part is read before the signal
  ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return daemon->log().find("Received signal") != std::string::npos; }, 5000));
  ASSERT_TRUE(c.write(body.substr(10)));
  std::string answer;
  EXPECT_TRUE(c.closed_within(5000, &answer));
  EXPECT_EQ(statuses_in(answer), std::vector<int>{201}) << answer;
  EXPECT_EQ(daemon->wait_exit(10000), std::optional<int>(0)) << daemon->log();
  EXPECT_EQ(list_dir(env.queue_dir()).size(), 1u);
}

TEST(HostileHttpStartup, AStopSignalAsSoonAsTheDaemonServesDrainsAndExitsZero) {
  // A service manager may stop the daemon the moment it reports serving:
  // watch its log without pausing and signal it at once.
  for (int i = 0; i < 10; ++i) {
    DaemonEnv env;
    auto d = env.start();
    const auto t = std::chrono::steady_clock::now();
    bool serving = false;
    while (!serving && ms_since(t) < 10000) {
      for (const auto* path : {&env.server_log_path, &env.log_path}) {
        std::ifstream in(*path);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        serving = serving || text.find("Serving on") != std::string::npos;
      }
    }
    ASSERT_TRUE(serving) << d->log();
    EXPECT_EQ(d->stop(SIGTERM), 0) << "start " << i << "\n" << d->log();
  }
}

TEST(HostileHttpStartup, TimeLimitsThatAreNoPositiveNumberStopTheStart) {
  for (const char* value : {"abc", "-1"}) {
    DaemonEnv env;
    env.options["server.request_timeout"] = value;
    auto d = env.start();
    auto code = d->wait_exit(10000);
    ASSERT_TRUE(code.has_value()) << value;
    EXPECT_NE(*code, 0);
    EXPECT_EQ(d->log().find("Serving on"), std::string::npos);
    EXPECT_NE(d->log().find(value), std::string::npos) << d->log();
  }
}

}  // namespace
}  // namespace tarvo_test
