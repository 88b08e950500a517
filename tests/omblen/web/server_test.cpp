// tarvo-test-labels: tsan

#include "omblen/web/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "omblen/log/logger.hpp"
#include "omblen/log/record.hpp"
#include "support/https_client.hpp"
#include "support/loopback_socket.hpp"
#include "support/pki.hpp"
#include "support/test_support.hpp"

namespace omblen::web {
namespace {

using tarvo_test::ClientTls;
using tarvo_test::HttpsClient;

// The key under which the two fact routes store the query. The observer test reads the same key
// back from the finished exchange, which is why it lives outside both.
constexpr FactKey<std::string> QUERY_FACT{"query"};

// A real server on a kernel-chosen loopback port, run on its own thread.
class ServerTest : public ::testing::Test {
 protected:
  // The certificates are made once and shared by every test of the suite. Tests that need others,
  // such as a revoked or short-lived one, write them to a temporary directory of their own.
  static void SetUpTestSuite() {
    dir_ = new tarvo_test::TempDir();
    pki_ = new tarvo_test::Pki(tarvo_test::make_pki(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  // Builds the routes, completes the options and starts the server. listen() runs on the calling
  // thread, before the server's thread exists, so the port is known and clients can connect as
  // soon as this returns. A test may call it again after it has stopped, joined and reset the
  // previous server.
  void start(ServerOptions o = {}) {
    auto router = std::make_shared<Router>("/base");
    router->add_route("GET", "/echo", [](Request& rq, Response& rs) { rs.body = rq.query; });
    router->add_route("POST", "/echo", [](Request& rq, Response& rs) { rs.body = rq.body; });
    router->add_route("GET", "/big", [](Request&, Response& rs) { rs.body = big_body(); });
    // The query as a fact of the request, from the handler threads and from
    // the event loop.
    for (const auto& [path, runs] :
         {std::pair{"/fact", Router::Runs::off_loop}, {"/fact-on-loop", Router::Runs::on_loop}})
      router->add_route(
          "GET", path,
          [](Request& rq, Response&) {
            // With an empty query the fact is not set at all, so that the observer test can tell a
            // request without a fact from one before it that had one.
            if (!rq.query.empty()) rq.facts.set(QUERY_FACT, rq.query);
          },
          runs);
    // The request's id as the request, the thread and a record made in the
    // handler see it.
    router->add_route("GET", "/request-id", [](Request& rq, Response& rs) {
      // Three ids joined by blanks: the request's, the thread's and the log record's. When the
      // server gives no ids all three are empty and the body is just the two blanks.
      rs.body = rq.request_id + " " + log::current_request_id() + " " +
                log::make_record("test", log::Level::INFO, "in the handler").request_id;
    });
    // Holds its request until the test releases it; after 30 s it answers
    // "not released", so that a server that waits for it fails the test
    // rather than hangs it.
    router->add_route("GET", "/held", [this](Request&, Response& rs) {
      // The entry is counted and announced under the lock, which held_reached() waits on. Waiting
      // for the release gives the lock up again, so several requests can be held at once and the
      // test can still take the mutex.
      std::unique_lock<std::mutex> lock(held_mutex_);
      ++held_entered_;
      held_cv_.notify_all();
      rs.body = held_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return held_released_; })
                    ? "released"
                    : "not released";
    });
    // These assignments replace whatever the caller put in the options. A test that wants another
    // number of threads or signal handling must set threads_ or handle_signals_ before it calls
    // start().
    o.host = "127.0.0.1";
    o.port = 0;
    o.threads = threads_;
    o.handle_signals = handle_signals_;
    // A context given by the test is kept. Otherwise the suite's server certificate is used,
    // unless use_tls_ was cleared, which leaves the server plain.
    if (!o.tls && use_tls_) o.tls = ssl_context({pki_->server_cert, pki_->server_key, pki_->ca_cert, true});
    server_ = std::make_unique<HttpServer>(o, router);
    server_->listen();
    port_ = server_->port();
    // run() blocks until the server has stopped, and only then is reason_ written. Tests therefore
    // read it after joining this thread.
    thread_ = std::thread([this] { reason_ = server_->run(); });
  }

  // Held requests are released first, or stopping would have to wait for their handlers. A test
  // that has joined thread_ itself must also reset server_, because joining a thread a second time
  // throws.
  void TearDown() override {
    release_held();
    if (server_) {
      server_->stop();
      thread_.join();
    }
  }

  // The client that the server accepts. Tests copy it and narrow the version or ciphers, or swap
  // single files to get one that is refused.
  ClientTls good() const { return {pki_->ca_cert, pki_->client_cert, pki_->client_key, 0, 0}; }

  // An answer far larger than the socket buffers, with no two equal 4 KiB
  // blocks, so that lost, repeated or reordered bytes show.
  static const std::string& big_body() {
    static const std::string body = [] {
      std::string b;
      // Each line is 96 bytes: 8 digits, a bar, 86 letters and a line break. The loop stops at the
      // first length of at least 16 MiB, which takes 174763 lines and gives 16777248 bytes.
      for (int i = 0; b.size() < (16u << 20); ++i)
        b += fmt::format("{:08}|{}\n", i, std::string(86, 'a' + i % 26));
      return b;
    }();
    return body;
  }

  // True once `n` requests to /held have reached their handler.
  bool held_reached(int n) {
    // The count is never set back within a test, so n is the total number of requests held since
    // the fixture was made, not the number held now.
    std::unique_lock<std::mutex> lock(held_mutex_);
    return held_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_entered_ >= n; });
  }
  // The release is permanent: a request to /held that arrives afterwards is answered without
  // waiting.
  void release_held() {
    std::lock_guard<std::mutex> g(held_mutex_);
    held_released_ = true;
    held_cv_.notify_all();
  }

  void reloads_one_at_a_time_off_the_servers_threads(const std::function<void()>& ask);

  static tarvo_test::TempDir* dir_;
  static tarvo_test::Pki* pki_;
  bool use_tls_ = true;
  bool handle_signals_ = false;
  unsigned threads_ = 4;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  // Atomic because the server's thread writes it while the test's thread owns the fixture.
  std::atomic<StopReason> reason_{StopReason::Requested};
  unsigned short port_ = 0;
  // Guards held_entered_ and held_released_, which the handler threads and the test's thread
  // share.
  std::mutex held_mutex_;
  std::condition_variable held_cv_;
  int held_entered_ = 0;
  bool held_released_ = false;
};
tarvo_test::TempDir* ServerTest::dir_ = nullptr;
tarvo_test::Pki* ServerTest::pki_ = nullptr;

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  start();
  HttpsClient c(port_, good());
  // All requests go through the one client object, and each answer echoes its own number, so an
  // answer delivered out of turn would show. The 404 after the loop uses the same connection.
  for (int i = 0; i < 20; ++i) {
    auto a = c.request("GET", "/base/echo?n=" + std::to_string(i));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "n=" + std::to_string(i));
    EXPECT_TRUE(a.keep_alive);
  }
  EXPECT_EQ(c.request("GET", "/elsewhere").status, 404);
}

TEST_F(ServerTest, HandshakeMatrix) {
  start();
  // Both version bounds are set to the same value where a single protocol version is meant. The
  // refused rows each differ from the accepted ones in one thing: the certificate or the version.
  struct Case {
    const char* what;
    ClientTls tls;
    bool accepted;
  } cases[] = {
      {"valid certificate, TLS 1.2",
       {pki_->ca_cert, pki_->client_cert, pki_->client_key, TLS1_2_VERSION, TLS1_2_VERSION},
       true},
      {"valid certificate, TLS 1.3",
       {pki_->ca_cert, pki_->client_cert, pki_->client_key, TLS1_3_VERSION, TLS1_3_VERSION},
       true},
      {"no client certificate", {pki_->ca_cert, "", "", 0, 0}, false},
      {"certificate from another CA",
       {pki_->ca_cert, pki_->other_client_cert, pki_->other_client_key, 0, 0},
       false},
      {"expired certificate",
       {pki_->ca_cert, pki_->expired_client_cert, pki_->expired_client_key, 0, 0},
       false},
      {"TLS 1.0", {pki_->ca_cert, pki_->client_cert, pki_->client_key, TLS1_VERSION, TLS1_VERSION}, false},
      {"TLS 1.1",
       {pki_->ca_cert, pki_->client_cert, pki_->client_key, TLS1_1_VERSION, TLS1_1_VERSION},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvo_test::handshake_succeeds(port_, c.tls), c.accepted) << c.what;
}

TEST_F(ServerTest, ObserversAreToldOfEveryAnswerAndEveryHandshake) {
  // The observers run on the server's threads while the test reads what they collect, so both
  // lists are touched only under this mutex.
  std::mutex m;
  std::vector<Exchange> answers;
  std::vector<Handshake> handshakes;
  ServerOptions o;
  o.on_exchange = [&](const Exchange& e) {
    std::lock_guard<std::mutex> g(m);
    answers.push_back(e);
  };
  o.on_handshake = [&](const Handshake& h) {
    std::lock_guard<std::mutex> g(m);
    handshakes.push_back(h);
  };
  start(o);
  {
    HttpsClient c(port_, good());
    ASSERT_EQ(c.request("GET", "/base/echo?token=x").status, 200);
    ASSERT_EQ(c.request("POST", "/base/echo", "abc").status, 200);
    ASSERT_EQ(c.request("GET", "/base/nowhere").status, 404);
    // %65 is an e. The observer is expected to see the decoded path /base/echo, and the route
    // matches although the method does not.
    ASSERT_EQ(c.request("DELETE", "/base/%65cho").status, 405);
    ASSERT_EQ(c.request("GET", "/base/echo", {}, {{"X-Big", std::string(9000, 'a')}}).status, 431);
  }
  // The client can have its answer before the observer is told of it, so the test waits for the
  // fifth report instead of reading the list at once.
  ASSERT_TRUE(tarvo_test::eventually([&] {
    std::lock_guard<std::mutex> g(m);
    return answers.size() == 5;
  }));
  // A 405 still names the route whose path matched. The 404 has none, and neither has the 431,
  // although its path is reported.
  struct Want {
    const char* method;
    const char* path;
    const char* route;
    int status;
  } want[] = {{"GET", "/base/echo", "/base/echo", 200},
              {"POST", "/base/echo", "/base/echo", 200},
              {"GET", "/base/nowhere", "", 404},
              {"DELETE", "/base/echo", "/base/echo", 405},
              {"GET", "/base/echo", "", 431}};
  std::lock_guard<std::mutex> g(m);
  for (std::size_t i = 0; i < 5; ++i) {
    const Exchange& e = answers[i];
    EXPECT_EQ(e.method, want[i].method) << i;
    EXPECT_EQ(e.path, want[i].path) << i;
    EXPECT_EQ(e.route, want[i].route) << i;
    EXPECT_EQ(e.status, want[i].status) << i;
    // The bodies here are as short as the three bytes of "abc", so a count above 40 shows that the
    // header is included.
    EXPECT_GT(e.bytes, 40u) << i;
    EXPECT_TRUE(e.written) << i;
    EXPECT_LT(e.duration, std::chrono::seconds(10)) << i;
    ASSERT_TRUE(e.peer) << i;
    EXPECT_EQ(e.peer->address, "127.0.0.1");
    EXPECT_GT(e.peer->port, 0);
    EXPECT_EQ(e.peer->common_name, "client");
    EXPECT_EQ(e.peer->subject, "CN=client");
    EXPECT_TRUE(std::regex_match(e.peer->serial, std::regex("[0-9A-F]+"))) << e.peer->serial;
  }
  EXPECT_EQ(answers[0].peer, answers[4].peer) << "one connection, one peer";
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].result, HandshakeResult::Ok);
  // Emptied so that each refused handshake below can be checked as the only entry in the list.
  handshakes.clear();

  struct Case {
    const char* what;
    ClientTls tls;
    HandshakeResult result;
  } cases[] = {
      {"no client certificate", {pki_->ca_cert, "", "", 0, 0}, HandshakeResult::NoCertificate},
      {"another CA",
       {pki_->ca_cert, pki_->other_client_cert, pki_->other_client_key, 0, 0},
       HandshakeResult::UnknownCa},
      {"expired",
       {pki_->ca_cert, pki_->expired_client_cert, pki_->expired_client_key, 0, 0},
       HandshakeResult::Expired},
      {"TLS 1.1",
       {pki_->ca_cert, pki_->client_cert, pki_->client_key, TLS1_1_VERSION, TLS1_1_VERSION},
       HandshakeResult::ProtocolVersion},
  };
  for (const auto& c : cases) {
    // The guard above holds m to the end of the test, which would keep the observer from
    // reporting. The mutex is opened here for the handshake and taken again below, before the list
    // is read and before the guard's destructor unlocks it.
    m.unlock();
    EXPECT_FALSE(tarvo_test::handshake_succeeds(port_, c.tls)) << c.what;
    EXPECT_TRUE(tarvo_test::eventually([&] {
      std::lock_guard<std::mutex> g2(m);
      return !handshakes.empty();
    })) << c.what;
    m.lock();
    ASSERT_EQ(handshakes.size(), 1u) << c.what;
    EXPECT_EQ(handshakes[0].result, c.result)
        << c.what << ": " << to_string(handshakes[0].result) << " " << handshakes[0].detail;
    EXPECT_EQ(handshakes[0].address, "127.0.0.1");
    EXPECT_FALSE(handshakes[0].detail.empty()) << c.what;
    handshakes.clear();
  }
}

TEST_F(ServerTest, PlainHttpOnTheTlsPortGetsNoHttpAnswer) {
  start();
  // Without TLS settings the client writes its request in the clear. The server takes those bytes
  // for a handshake, so whatever it sends back must not be an HTTP answer.
  HttpsClient plain(port_, std::nullopt);
  std::string answer = plain.raw_exchange("GET /base/echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos) << answer;
}

TEST_F(ServerTest, OversizedHeaderAndBodyGetStandardStatusAndServerGoesOn) {
  start();
  {
    HttpsClient c(port_, good());
    EXPECT_EQ(c.request("GET", "/base/echo", "", {{"X-Big", std::string(9000, 'a')}}).status, 431);
  }
  {
    HttpsClient c(port_, good());
    // The body is one byte longer than 1 MiB. Each refused request has a connection of its own, so
    // the last request below shows that the server, and not just one connection, goes on.
    EXPECT_EQ(c.request("POST", "/base/echo", std::string(1024 * 1024 + 1, 'b')).status, 413);
  }
  HttpsClient c(port_, good());
  EXPECT_EQ(c.request("POST", "/base/echo", "still here").body, "still here");
}

// The status codes of the answers in a raw exchange, in order.
std::vector<int> statuses_in(const std::string& raw) {
  std::vector<int> out;
  static const std::regex status_line("HTTP/1\\.[01] (\\d{3}) ");
  // The pattern is searched for in the whole text, header and body alike. An interim 100 is
  // therefore listed too, and a body that contained a status line would be counted as an answer.
  for (std::sregex_iterator it(raw.begin(), raw.end(), status_line), end; it != end; ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

std::string chunked_post(const std::string& framing) {
  // The framing is appended as it stands, so a case can send broken or unfinished chunks that an
  // ordinary client would not produce.
  return "POST /base/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + framing;
}

TEST_F(ServerTest, ChunkFramingIsBoundedAndAnsweredBadRequest) {
  start();
  const std::string big(64 * 1024, '0');
  // The refused cases send tens of thousands of bytes of framing around two bytes of data or none.
  // The accepted one uses the same features in small: a hundred zeros and a 2 still mean size 2,
  // extensions are skipped, 000 is the last chunk, and a short trailer follows.
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<int> statuses;
    std::string body;  // of a 200 answer
  } cases[] = {
      {"a long chunk extension", chunked_post("2;ext=" + std::string(64 * 1024, 'a')), {400}, ""},
      {"many chunk extensions",
       [] {
         std::string ext;
         // 20000 extensions of two characters make 40000 bytes, none of them long by itself, so a
         // limit on a single extension would not catch them.
         for (int i = 0; i < 20000; ++i) ext += ";e";
         return chunked_post("2" + ext);
       }(),
       {400},
       ""},
      {"leading zeros of a chunk size", chunked_post(big), {400}, ""},
      {"a long trailer", chunked_post("2\r\nok\r\n0\r\nX-T: " + std::string(64 * 1024, 't')), {400}, ""},
      {"extensions and zeros within the limit",
       chunked_post(std::string(100, '0') + "2;a=b;c\r\nok\r\n000;z\r\nX-T: t\r\n\r\n"),
       {200},
       "ok"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    HttpsClient c(port_, good());
    // A served request leaves the connection open, so the exchange is told to end at the body's
    // text. For a refused one no such text is given, and it reads on until the server closes or
    // the 5 s are over.
    const std::string answer = c.raw_exchange(k.bytes, 5000, k.statuses == std::vector<int>{200} ? "ok" : "");
    EXPECT_EQ(statuses_in(answer), k.statuses) << answer.substr(0, 300);
    if (!k.body.empty()) {
      EXPECT_EQ(answer.substr(answer.size() - k.body.size()), k.body);
    }
  }
  HttpsClient c(port_, good());
  EXPECT_EQ(c.request("POST", "/base/echo", "still here").body, "still here");
}

TEST_F(ServerTest, ATransferCodingThatDoesNotEndInChunkedIsRefusedAndItsBodyNotReadAsARequest) {
  start();
  for (const char* coding :
       {"xchunked", "gzip", "identity", "chunked, gzip", "chunked, chunked", "gzip, x"}) {
    SCOPED_TRACE(coding);
    HttpsClient c(port_, good());
    // This is a complete request placed where the body would be. If the server guessed that there
    // was no body, it would answer it as a second request and echo "smuggled" from the query.
    const std::string smuggled = "GET /base/echo?smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string answer =
        c.raw_exchange("POST /base/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + std::string(coding) +
                           "\r\n\r\n" + smuggled,
                       5000);
    // Exactly one status is expected: a second one would mean that the bytes after the refused
    // header had been read as a request.
    EXPECT_EQ(statuses_in(answer), std::vector<int>{400}) << answer;
    EXPECT_EQ(answer.find("smuggled"), std::string::npos) << answer;
  }
}

TEST_F(ServerTest, HeadHostExpectAndDate) {
  start();
  {
    // HEAD: the status and header fields of the answer, without its body.
    HttpsClient c(port_, good());
    // /echo has no HEAD route, so the answer is a 405. That suits the test, since a 405 has a body
    // whose length must be announced but whose bytes must not follow.
    const std::string answer =
        c.raw_exchange("HEAD /base/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5000);
    EXPECT_EQ(statuses_in(answer), std::vector<int>{405}) << answer;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(answer, m, std::regex("Content-Length: (\\d+)\r\n"))) << answer;
    EXPECT_GT(std::stoi(m[1]), 0);
    EXPECT_NE(answer.find("Allow: GET, POST\r\n"), std::string::npos) << answer;
    // The answer has to end with the blank line after the header; any byte of a body would come
    // after it.
    EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n") << answer;
  }
  // HTTP/1.1 demands one Host field, which may be empty, while HTTP/1.0 does without. The HTTP/1.1
  // cases ask for the connection to be closed so that reading the answer ends at once.
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"no Host", "GET /base/echo HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"two Host fields", "GET /base/echo HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET /base/echo HTTP/1.0\r\n\r\n", 200},
      {"an empty Host", "GET /base/echo HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    HttpsClient c(port_, good());
    EXPECT_EQ(statuses_in(c.raw_exchange(k.request, 5000)), std::vector<int>{k.status});
  }
  {
    // Expect: 100-continue: the interim answer comes before the body is sent.
    HttpsClient c(port_, good());
    const auto began = std::chrono::steady_clock::now();
    const std::string interim = c.raw_exchange(
        "POST /base/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", 5000,
        "\r\n\r\n");
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    // The client sends no body until it has this answer. The short bound makes sure the server
    // offered it of its own accord and not after some timeout had run out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
    // These are the 5 bytes that Content-Length announced. They complete the request on the same
    // connection, and only now may the final answer come.
    const std::string answer = c.raw_exchange("hello", 5000, "hello");
    EXPECT_EQ(statuses_in(answer), std::vector<int>{200}) << answer;
  }
  {
    // A body over the limit is refused at once, without an invitation to send it.
    HttpsClient c(port_, good());
    const std::string answer = c.raw_exchange(
        "POST /base/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 9999999\r\n\r\n",
        5000);
    // The list would be 100, 413 if the server had invited the body first, so the single entry
    // checks both the refusal and the missing invitation.
    EXPECT_EQ(statuses_in(answer), std::vector<int>{413}) << answer;
  }
  HttpsClient c(port_, good());
  auto a = c.request("GET", "/base/echo");
  ASSERT_TRUE(a.headers.count("date"));
  // The whole value has to match: English day and month names, two-digit day, and GMT, whatever
  // the machine's locale or time zone.
  EXPECT_TRUE(
      std::regex_match(a.headers["date"], std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                                                     "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                     "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT")))
      << a.headers["date"];
}

TEST_F(ServerTest, StopFinishesRequestInFlight) {
  start();
  // The body is stored before the status. The test reads both only after the client thread has
  // been joined.
  std::atomic<int> status{0};
  std::string body;
  tarvo_test::TestThreads client;
  client.start([&] {
    HttpsClient c(port_, good());
    auto a = c.request("GET", "/base/held");
    body = a.body;
    status = a.status;
  });
  ASSERT_TRUE(held_reached(1));
  // stop() has to return while the request is still held, because this same thread releases it
  // further down.
  server_->stop();
  // Released only once the server has stopped accepting, so that the request
  // is still in flight while it stops.
  EXPECT_TRUE(tarvo_test::eventually([&] {
    // A probe that connects means that the server is still accepting, so the check is repeated.
    // The client's constructor throws once the connection is refused.
    try {
      HttpsClient probe(port_, good());
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }));
  release_held();
  client.join();
  // Joined and reset here so that the port is closed for the last check, and so that TearDown does
  // not join the thread again.
  thread_.join();
  server_.reset();
  EXPECT_EQ(status.load(), 200);
  EXPECT_EQ(body, "released");
  EXPECT_THROW(HttpsClient(port_, good()), std::runtime_error);
}

TEST_F(ServerTest, AHandlerThatBlocksHoldsUpNoNewConnection) {
  // With two event loops, a server that ran the handler on a loop would have one of them stuck,
  // and some of the four callers below would land on it.
  threads_ = 2;
  start();
  std::atomic<int> slow_status{0};
  std::string slow_body;
  tarvo_test::TestThreads slow;
  slow.start([&] {
    HttpsClient c(port_, good());
    auto a = c.request("GET", "/base/held");  // held in its handler until released
    slow_body = a.body;
    slow_status = a.status;
  });
  ASSERT_TRUE(held_reached(1));
  // Kept open, so that the loops' connection counts even out and only the
  // running handler tells the loops apart. Served while the handler is held:
  // a server that made them wait for it would answer them only after the
  // handler gave up, and the held request would say so.
  std::vector<std::unique_ptr<HttpsClient>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::make_unique<HttpsClient>(port_, good()));
    EXPECT_EQ(callers.back()->request("GET", "/base/echo?n=" + std::to_string(i)).status, 200) << i;
  }
  release_held();
  slow.join();
  EXPECT_EQ(slow_status.load(), 200);
  EXPECT_EQ(slow_body, "released") << "the other callers waited for the held handler";
}

TEST_F(ServerTest, AHandlerThatBlocksHoldsUpNoOtherConnectionOnItsLoop) {
  threads_ = 1;  // one event loop for every connection
  start();
  std::atomic<int> slow_status{0};
  std::string slow_body;
  tarvo_test::TestThreads slow;
  slow.start([&] {
    HttpsClient c(port_, good());
    auto a = c.request("GET", "/base/held");  // held in its handler until released
    slow_body = a.body;
    slow_status = a.status;
  });
  ASSERT_TRUE(held_reached(1));
  // Served while the handler is held: a loop that waited for it would answer
  // only after the handler gave up, and the held request would say so.
  HttpsClient other(port_, good());
  EXPECT_EQ(other.request("GET", "/base/echo?other").body, "other");
  release_held();
  slow.join();
  EXPECT_EQ(slow_status.load(), 200);
  EXPECT_EQ(slow_body, "released");
}

bool accepts(unsigned short port) {
  // The handle is closed before it is compared, which is fine because only its value is looked at.
  // After a failed connect NO_SOCKET itself is passed to the close.
  const tarvo_test::SocketHandle s = tarvo_test::loopback_connect(port);
  tarvo_test::socket_close(s);
  return s != tarvo_test::NO_SOCKET;
}

TEST_F(ServerTest, ARequestStillArrivingAtStopIsReadAndAnswered) {
  start();
  HttpsClient c(port_, good());
  // The header promises 10 bytes and only 5 are sent, so the server has to keep the request open
  // across the stop.
  c.raw_send("POST /base/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the first half is read before the stop
  server_->stop();
  const auto t = std::chrono::steady_clock::now();
  // Polls until new connections are refused, for at most 5 s. Only then is the stop certain to
  // have taken effect before the second half of the body is sent.
  while (accepts(port_) && std::chrono::steady_clock::now() - t < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string answer = c.raw_exchange("world", 5000, "helloworld");
  EXPECT_EQ(statuses_in(answer), std::vector<int>{200}) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 10), "helloworld");
  // The answer tells the client not to send another request here, since the server is going down
  // after this one.
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  thread_.join();
  server_.reset();
}

TEST_F(ServerTest, AfterTheDrainTimeoutTheServersStateIsFreed) {
  // A request that is still arriving, or still in its handler, outlives the
  // drain time; what the server holds must go all the same.
  struct Case {
    // Each case outlives the drain time in its own way: the first never sends the missing 7 of its
    // 10 bytes, the second sits in a handler that no one interrupts.
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a request still arriving", "POST /base/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhel"},
      {"a handler still running", "GET /base/slow HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto router = std::make_shared<Router>("/base");
    router->add_route("POST", "/echo", [](Request& rq, Response& rs) { rs.body = rq.body; });
    router->add_route("GET", "/slow", [](Request&, Response& rs) {
      // 600 ms is well past the 50 ms head start and the 200 ms of draining, so this handler is
      // still asleep when the drain time ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      rs.body = "done";
    });
    // A weak pointer lets the test see the router's end without prolonging its life. The shared
    // pointer is moved into the server below, so the test keeps no reference of its own.
    std::weak_ptr<Router> watch = router;
    ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.handle_signals = false;
    o.drain_timeout = std::chrono::milliseconds(200);
    o.tls = ssl_context({pki_->server_cert, pki_->server_key, pki_->ca_cert, true});
    auto server = std::make_unique<HttpServer>(o, std::move(router));
    server->listen();
    std::thread runner([&] { server->run(); });
    HttpsClient c(server->port(), good());
    c.raw_send(k.bytes);
    // Gives the bytes time to arrive and the handler time to start; otherwise stop() could find an
    // idle connection with nothing to drain.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto began = std::chrono::steady_clock::now();
    server->stop();
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    // Destroys the server with the client still connected. The check that follows does not wait,
    // so everything that refers to the router has to be gone when this returns.
    server.reset();
    EXPECT_TRUE(watch.expired()) << "the server's state, and the router in it, outlived the server";
  }
}

// Threads the system will not give (here for want of address space for their
// stacks) are an error for the caller, not the end of the process.
TEST(ServerStart, ThreadsThatCannotBeMadeFailTheRunInsteadOfAborting) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
#endif
  // The limit is set in a child process, so the test process keeps its memory. 64 MiB is room for
  // eight stacks of 8 MiB, while 256 threads would need 2 GiB of address space.
  const int code = tarvo_test::in_child_with_memory_limit(std::size_t{64} << 20, [] {
    ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.threads = 256;  // a stack of 8 MiB each
    o.handle_signals = false;
    HttpServer server(o, std::make_shared<Router>("/base"));
    server.listen();
    // The result is passed on as an exit code, because a failed expectation inside the child would
    // not reach this process. 0 is the only good outcome, and it requires the message to begin
    // with the expected words.
    try {
      server.run();
      return 2;
    } catch (const RuntimeError& e) {
      return std::string(e.what()).find("Cannot start the server's threads") == 0 ? 0 : 3;
    }
  });
  EXPECT_EQ(code, 0) << "2: every thread started; 3: another error; -1: the process did not exit";
}

TEST_F(ServerTest, TriggerChangeStopsForRestart) {
  tarvo_test::TempDir d;
  const std::string trigger = d / "restart";
  tarvo_test::write_file(trigger, "");
  namespace fs = std::filesystem;
  // The file is dated a year back first, so the later change to the present is a clear difference
  // even where file times are coarse.
  fs::last_write_time(trigger, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  ServerOptions o;
  o.restart_trigger = trigger;
  o.trigger_poll = std::chrono::milliseconds(50);
  start(o);
  HttpsClient c(port_, good());
  EXPECT_EQ(c.request("GET", "/base/echo").status, 200);
  fs::last_write_time(trigger, fs::file_time_type::clock::now());
  // Nothing calls stop() here: run() has to return by itself because the trigger changed. The
  // reason is read after the join, when it has been written.
  thread_.join();
  EXPECT_EQ(reason_.load(), StopReason::Restart);
  server_.reset();
}

TEST_F(ServerTest, SlowClientIsTimedOutWithoutBlockingOthers) {
  ServerOptions o;
  o.request_timeout = std::chrono::milliseconds(300);
  start(o);
  HttpsClient slow(port_, good());
  auto began = std::chrono::steady_clock::now();
  // The client would wait 30 s; the server's limit ends it long before.
  tarvo_test::TestThreads trickle;
  // The header breaks off in the middle of a field name, so the request never becomes complete and
  // the 300 ms limit applies to it.
  trickle.start([&] { slow.raw_exchange("GET /base/echo HTTP/1.1\r\nHo", 30000); });
  HttpsClient other(port_, good());
  EXPECT_EQ(other.request("GET", "/base/echo?x").status, 200);
  trickle.join();
  // The bound lies between the server's 300 ms and the 30 s that the client would have waited, so
  // a slow machine passes and a missing limit does not.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
}

TEST_F(ServerTest, KeepAliveRequestsMoveTheIdleLimitAndAnIdleConnectionIsClosedAtIt) {
  ServerOptions o;
  // The pauses of 450 ms lie between the two limits: longer than the 300 ms for a request, shorter
  // than the 700 ms of idling. Three of them make 1350 ms, so an idle limit counted from the first
  // request would have closed the connection.
  o.request_timeout = std::chrono::milliseconds(300);
  o.idle_timeout = std::chrono::milliseconds(700);
  start(o);
  HttpsClient c(port_, good());
  // Each pause is longer than the first request's limit and, added up, longer
  // than the idle limit: only a limit that restarts with every request keeps
  // the connection.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(c.request("GET", "/base/echo?n=" + std::to_string(i)).status, 200) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
  }
  ASSERT_EQ(c.request("GET", "/base/echo?last").status, 200);
  const auto began = std::chrono::steady_clock::now();
  const std::string rest = c.raw_exchange("", 30000);  // returns when the server closes
  const auto waited = std::chrono::steady_clock::now() - began;
  // An idle connection is closed without a word. A 408 here would be an answer to a request that
  // was never sent.
  EXPECT_EQ(rest, "");
  // The server's 700 ms begin a little before the client starts its own clock, so the lower bound
  // leaves 150 ms for that.
  EXPECT_GE(waited, std::chrono::milliseconds(550));
  EXPECT_LT(waited, std::chrono::seconds(15));
}

// A TLS client that keeps the sessions the server hands out and offers one
// again on its next connection.
class ResumingClient {
 public:
  // With no `client`, the PKI's client certificate.
  ResumingClient(const tarvo_test::Pki& pki, int version, tarvo_test::CertAndKey client = {})
      : ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    // Both files are replaced together, so a caller gives either a full pair or nothing.
    if (client.cert.empty()) client = {pki.client_cert, pki.client_key};
    // The lower and upper bound are the same, which pins the client to one protocol version. The
    // way sessions are handed out differs between TLS 1.2 and 1.3, and the tests go through both.
    SSL_CTX_set_min_proto_version(ctx_.get(), version);
    SSL_CTX_set_max_proto_version(ctx_.get(), version);
    SSL_CTX_load_verify_locations(ctx_.get(), pki.ca_cert.c_str(), nullptr);
    SSL_CTX_use_certificate_file(ctx_.get(), client.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_.get(), client.key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    // Client caching has to be on for the callback below to be called. The internal store is off,
    // so the session kept by this class is the only one there is.
    SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // The context now points back at this object, so the object must stay where it is. It cannot
    // be copied because of ctx_, and the test that keeps two of them in an array holds them
    // through unique_ptr.
    SSL_CTX_set_app_data(ctx_.get(), this);
    SSL_CTX_sess_set_new_cb(ctx_.get(), [](SSL* ssl, SSL_SESSION* session) {
      auto* self = static_cast<ResumingClient*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
      ++self->sessions_received_;
      // Only the newest session is kept; the reference to the one before is dropped first, or it
      // would leak.
      if (self->session_) SSL_SESSION_free(self->session_);
      self->session_ = session;  // kept: returning 1 takes the reference over
      return 1;
    });
  }
  ~ResumingClient() {
    if (session_) SSL_SESSION_free(session_);
  }

  // A status of 0 stands for no HTTP answer at all: the connection failed, the handshake was
  // refused, or nothing readable came back.
  struct Outcome {
    int status = 0;
    bool resumed = false;
  };

  // One request on a new connection, offering the last session received.
  Outcome get(unsigned short port, const std::string& target) {
    Outcome out;
    const tarvo_test::SocketHandle fd = tarvo_test::loopback_connect(port);
    if (fd == tarvo_test::NO_SOCKET) return out;
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, static_cast<int>(fd));
    // SSL_set_session takes a reference of its own, so session_ remains this object's even when
    // the handshake brings a newer one.
    if (session_) SSL_set_session(ssl, session_);
    if (SSL_connect(ssl) == 1) {
      out.resumed = SSL_session_reused(ssl) == 1;
      // The request asks the server to close, so the read loop below runs to the end of the
      // stream. With TLS 1.3 that matters twice over: session tickets arrive after the handshake
      // and are only processed while reading.
      const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      std::string answer;
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
      // "HTTP/1.1 " is 9 characters long, so the three that follow it are the status code. An
      // answer that does not start that way leaves the status at 0.
      if (answer.rfind("HTTP/1.1 ", 0) == 0) out.status = std::stoi(answer.substr(9, 3));
      SSL_shutdown(ssl);  // a connection ended without it spoils its session
    }
    // SSL_set_fd does not hand the socket over, so freeing the SSL object leaves it open and it is
    // closed separately.
    SSL_free(ssl);
    tarvo_test::socket_close(fd);
    return out;
  }

  int sessions_received() const { return sessions_received_; }
  // The size of the last session's ticket: a few bytes when it only names a
  // session that the server keeps.
  std::size_t ticket_size() const {
    // Without a session, or with one that carries no ticket, the length stays 0, which passes the
    // size check in the test.
    const unsigned char* tick = nullptr;
    std::size_t len = 0;
    if (session_) SSL_SESSION_get0_ticket(session_, &tick, &len);
    return len;
  }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  // Owned by this object: set by the callback, offered by get() and freed in the destructor.
  SSL_SESSION* session_ = nullptr;
  int sessions_received_ = 0;
};

TEST_F(ServerTest, SessionsResumeFromTheServersOwnCacheOnly) {
  start();
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    ResumingClient client(*pki_, version);
    // Nothing has been received yet, so this is a full handshake. It also supplies the session
    // which the second request offers.
    ResumingClient::Outcome first = client.get(port_, "/base/echo?first");
    EXPECT_EQ(first.status, 200);
    EXPECT_FALSE(first.resumed);
    // One session per full handshake; its ticket, if any, is only a reference
    // to the server's cache (the session's state, client certificate included,
    // never leaves the server).
    EXPECT_EQ(client.sessions_received(), 1);
    // A ticket that carried the session itself, with the client's certificate in it, would be far
    // longer than 64 bytes.
    EXPECT_LE(client.ticket_size(), 64u);
    ResumingClient::Outcome again = client.get(port_, "/base/echo?again");
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.resumed);
  }
  // A server started afresh knows none of the sessions of the one before.
  ResumingClient client(*pki_, TLS1_3_VERSION);
  EXPECT_EQ(client.get(port_, "/base/echo").status, 200);
  // The client object outlives the restart and with it the session it got from the first server,
  // which it then offers to the second.
  server_->stop();
  thread_.join();
  server_.reset();
  start();
  ResumingClient::Outcome after = client.get(port_, "/base/echo");
  // A session the server does not know is no error: the handshake falls back to a full one and the
  // request is served.
  EXPECT_EQ(after.status, 200);
  EXPECT_FALSE(after.resumed);
}

TEST_F(ServerTest, ASessionDoesNotResumePastTheEndOfItsClientCertificate) {
  start();
  tarvo_test::TempDir d;
  // Long enough for both callers' first two requests on a loaded machine.
  constexpr auto kValidFor = std::chrono::seconds(6);
  // The clients are made in a loop further down, each with its own certificate that is valid for 6
  // seconds. They sit behind pointers because a ResumingClient cannot be moved.
  struct Caller {
    const char* what;
    int version;
    std::unique_ptr<ResumingClient> client;
  } callers[] = {{"TLS 1.2", TLS1_2_VERSION, nullptr}, {"TLS 1.3", TLS1_3_VERSION, nullptr}};
  for (auto& c : callers)
    c.client = std::make_unique<ResumingClient>(
        *pki_, c.version,
        tarvo_test::make_client(*pki_, d.path(), std::string("brief-") + c.what, kValidFor));
  // Both certificates end at most kValidFor after this.
  const std::time_t made = std::time(nullptr);
  for (auto& c : callers) {
    SCOPED_TRACE(c.what);
    // The first two requests have to fit into the certificate's lifetime. They show that the
    // session does resume while the certificate is valid, without which the later refusal would
    // prove nothing.
    ASSERT_EQ(c.client->get(port_, "/base/echo?first").status, 200);
    ResumingClient::Outcome again = c.client->get(port_, "/base/echo?again");
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.resumed);
  }
  // The certificates are valid through the second their validity ends in.
  std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(made) + kValidFor +
                                std::chrono::seconds(2));
  for (auto& c : callers) {
    SCOPED_TRACE(c.what);
    // The session is offered again about 8 seconds after the certificates were made. Resuming it
    // would skip the certificate check, so the server must insist on a full handshake.
    ResumingClient::Outcome late = c.client->get(port_, "/base/echo?late");
    EXPECT_FALSE(late.resumed);
    EXPECT_EQ(late.status, 0);  // the full handshake refuses the expired certificate
  }
}

TEST_F(ServerTest, Tls12OffersOnlyForwardSecretAeadSuitesInTheServersOrder) {
  start();
  // Starts from the accepted client and changes only version and ciphers. TLS 1.2 is pinned
  // because OpenSSL configures the suites of TLS 1.3 separately, and a connection over 1.3 would
  // get round the list.
  auto at_tls12 = [&](const char* ciphers) {
    ClientTls t = good();
    t.min_version = t.max_version = TLS1_2_VERSION;
    t.ciphers = ciphers;
    return t;
  };
  // Each client offers a single suite, so the handshake succeeds only if the server has that very
  // one. The four refused suites use CBC with an HMAC; the three accepted ones are AEAD suites.
  struct Case {
    const char* ciphers;
    bool accepted;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-SHA256", false},    {"ECDHE-ECDSA-AES256-SHA384", false},
      {"ECDHE-ECDSA-AES128-SHA", false},       {"ECDHE-ECDSA-AES256-SHA", false},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true}, {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarvo_test::handshake_succeeds(port_, at_tls12(c.ciphers)), c.accepted) << c.ciphers;
  // The client would rather have ChaCha20; the server's order decides.
  HttpsClient c(port_, at_tls12("ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-AES128-GCM-SHA256"));
  // The client lists this suite last, so it can only have been chosen by the server's preference.
  EXPECT_EQ(c.cipher(), "ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_EQ(c.request("GET", "/base/echo").status, 200);
}

TEST_F(ServerTest, ACrlRefusesTheClientsItRevokesInTheHandshake) {
  tarvo_test::TempDir d;
  // Both certificates come from the same CA and differ in nothing but their place on the list, so
  // a different outcome can only be due to the CRL.
  const tarvo_test::CertAndKey revoked = tarvo_test::make_client(*pki_, d.path(), "revoked");
  const tarvo_test::CertAndKey kept = tarvo_test::make_client(*pki_, d.path(), "kept");
  const std::string crl = tarvo_test::make_crl(*pki_, d / "ca.crl", {revoked.cert});
  ServerOptions o;
  o.tls = ssl_context({pki_->server_cert, pki_->server_key, pki_->ca_cert, true, crl});
  start(o);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    // Repeated for both versions, as the client certificate is checked at a different point of the
    // handshake in each.
    EXPECT_FALSE(
        tarvo_test::handshake_succeeds(port_, {pki_->ca_cert, revoked.cert, revoked.key, version, version}));
    EXPECT_TRUE(
        tarvo_test::handshake_succeeds(port_, {pki_->ca_cert, kept.cert, kept.key, version, version}));
    EXPECT_TRUE(tarvo_test::handshake_succeeds(
        port_, {pki_->ca_cert, pki_->client_cert, pki_->client_key, version, version}));
    // Checking against the CRL must not replace the check of the issuer: a certificate from
    // another CA is on no list here and is still refused.
    EXPECT_FALSE(tarvo_test::handshake_succeeds(
        port_, {pki_->ca_cert, pki_->other_client_cert, pki_->other_client_key, version, version}));
  }
  // Without the CRL the same certificate is served.
  server_->stop();
  thread_.join();
  server_.reset();
  // Started with default options, and so with the fixture's context, which has no CRL.
  start();
  EXPECT_TRUE(tarvo_test::handshake_succeeds(port_, {pki_->ca_cert, revoked.cert, revoked.key, 0, 0}));
}

// The subjects of the certificates the server sends in a handshake, leaf
// first, as a client that trusts `ca_file` receives them; empty when that
// client cannot verify the server.
std::vector<std::string> served_chain(unsigned short port, const tarvo_test::Pki& pki,
                                      const std::string& ca_file) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr);
  SSL_CTX_use_certificate_file(ctx.get(), pki.client_cert.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx.get(), pki.client_key.c_str(), SSL_FILETYPE_PEM);
  // With verification on, SSL_connect fails for a server whose chain does not lead to ca_file, and
  // the list stays empty.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::vector<std::string> subjects;
  const tarvo_test::SocketHandle fd = tarvo_test::loopback_connect(port);
  if (fd != tarvo_test::NO_SOCKET) {
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, static_cast<int>(fd));
    // On the client's side the chain begins with the server's own certificate. It belongs to the
    // SSL object, so it is read before SSL_free and not freed here.
    if (SSL_connect(ssl) == 1)
      if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl))
        for (int i = 0; i < sk_X509_num(chain); ++i) {
          char name[256];
          // Gives the subject in the form /CN=leaf, which is how the expected lists are written.
          X509_NAME_oneline(X509_get_subject_name(sk_X509_value(chain, i)), name, sizeof name);
          subjects.emplace_back(name);
        }
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  tarvo_test::socket_close(fd);
  return subjects;
}

// A certificate file that holds only the server's own certificate gets its
// chain from the CA file, as far as the last authority below the root: a
// client that trusts only the root verifies the server, and is not sent the
// root it holds. A chain in the certificate file is sent as it stands.
TEST_F(ServerTest, TheServersChainIsCompletedFromTheCaFileWithoutTheRoot) {
  tarvo_test::TempDir d;
  // Runs the openssl command line tool, which has to be on the search path. A failing command is
  // reported with what it printed to its error output.
  auto openssl = [](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    tarvo_test::CommandResult r = tarvo_test::run_command(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  const std::string sub_cert = d / "sub.crt", sub_key = d / "sub.key", leaf_cert = d / "leaf.crt",
                    leaf_key = d / "leaf.key";
  // Without CA:TRUE and the right to sign certificates, a verifying client would not accept this
  // certificate as the issuer of the leaf.
  tarvo_test::write_file(d / "sub.ext",
                         "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
  tarvo_test::write_file(d / "leaf.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", sub_key,
           "-out", d / "sub.csr", "-subj", "/CN=sub-ca"});
  // The suite's root signs the intermediate authority, and that one signs the leaf below, giving
  // the chain root, sub-ca, leaf. The client trusts the root alone, so it needs sub-ca from the
  // server.
  openssl({"x509", "-req", "-in", d / "sub.csr", "-CA", pki_->ca_cert, "-CAkey", pki_->ca_key,
           "-CAcreateserial", "-out", sub_cert, "-days", "30", "-extfile", d / "sub.ext"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", leaf_key,
           "-out", d / "leaf.csr", "-subj", "/CN=leaf"});
  openssl({"x509", "-req", "-in", d / "leaf.csr", "-CA", sub_cert, "-CAkey", sub_key, "-CAcreateserial",
           "-out", leaf_cert, "-days", "30", "-extfile", d / "leaf.ext"});
  const std::string root = tarvo_test::read_file(pki_->ca_cert), sub = tarvo_test::read_file(sub_cert),
                    leaf = tarvo_test::read_file(leaf_cert);
  // The first file holds both authorities, from which the server has to pick only the intermediate
  // one for sending. The second holds a ready chain for the case that brings its own.
  tarvo_test::write_file(d / "cas.pem", root + sub);
  tarvo_test::write_file(d / "leaf-and-sub.pem", leaf + sub);
  // The list revokes no one. It is there to show that loading a CRL leaves the chain that is sent
  // unchanged.
  const std::string crl = tarvo_test::make_crl(*pki_, d / "ca.crl", {});
  // sent is the full list in order, so a root sent along, a missing authority or a repeated one
  // each make the case fail. The last case has no intermediate authority, so the leaf goes out
  // alone.
  struct Case {
    const char* what;
    std::string cert, cas, crl;
    std::vector<std::string> sent;
  } cases[] = {
      {"leaf only, its authority in the CA file", leaf_cert, d / "cas.pem", "", {"/CN=leaf", "/CN=sub-ca"}},
      {"the same with a CRL", leaf_cert, d / "cas.pem", crl, {"/CN=leaf", "/CN=sub-ca"}},
      {"the chain in the certificate file",
       d / "leaf-and-sub.pem",
       pki_->ca_cert,
       "",
       {"/CN=leaf", "/CN=sub-ca"}},
      {"issued by the root itself", pki_->server_cert, pki_->ca_cert, "", {"/CN=server"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case needs a server with a context of its own. On the first pass none is running yet,
    // and the last one is left to TearDown.
    if (server_) {
      server_->stop();
      thread_.join();
      server_.reset();
    }
    ServerOptions o;
    // The key has to belong to the certificate: only the last case uses the suite's server
    // certificate, all others the leaf made here.
    o.tls =
        ssl_context({c.cert, c.cert == pki_->server_cert ? pki_->server_key : leaf_key, c.cas, true, c.crl});
    start(o);
    EXPECT_EQ(served_chain(port_, *pki_, pki_->ca_cert), c.sent);
  }
}

TEST_F(ServerTest, ACrlPastItsNextUpdateRefusesEveryClient) {
  tarvo_test::TempDir d;
  // The list is empty but its next update was due 30 seconds ago. A client that is not revoked is
  // refused all the same, since an outdated list cannot vouch for it.
  const std::string crl = tarvo_test::make_crl(*pki_, d / "old.crl", {}, std::chrono::seconds(-30));
  ServerOptions o;
  o.tls = ssl_context({pki_->server_cert, pki_->server_key, pki_->ca_cert, true, crl});
  start(o);
  EXPECT_FALSE(tarvo_test::handshake_succeeds(port_, good()));
}

TEST_F(ServerTest, MissingOrMismatchedTlsFilesFailToLoad) {
  // Three ways to fail: a file that is not there, a key that belongs to another certificate, and a
  // key file in the place of the CA certificates. Each has to be noticed while loading, before any
  // client connects.
  EXPECT_THROW(ssl_context({dir_->path() + "/nope.crt", pki_->server_key, pki_->ca_cert, true}), IOError);
  EXPECT_THROW(ssl_context({pki_->server_cert, pki_->client_key, pki_->ca_cert, true}), IOError);
  EXPECT_THROW(ssl_context({pki_->server_cert, pki_->server_key, pki_->server_key, true}), IOError);
  // A CRL file that is missing or holds no CRL is named in the error.
  for (const std::string& crl : {dir_->path() + "/nope.crl", pki_->ca_cert}) {
    // The second file exists and is valid PEM but holds a certificate, so the loader must look at
    // the content. The colon and blank after the path mean that a reason follows.
    const std::string message = tarvo_test::error_of<IOError>([&] {
      ssl_context({pki_->server_cert, pki_->server_key, pki_->ca_cert, true, crl});
    });
    EXPECT_EQ(message.rfind("Cannot load CRL " + crl + ": ", 0), 0u) << message;
  }
}

TEST_F(ServerTest, AnEncryptedKeyIsRefusedWithoutAskingForItsPassphrase) {
  tarvo_test::TempDir d;
  const std::string key = d / "encrypted.key";
  tarvo_test::CommandResult r = tarvo_test::run_command(
      {"openssl", "pkey", "-in", pki_->server_key, "-out", key, "-aes-256-cbc", "-passout", "pass:secret"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // By default OpenSSL asks for a passphrase on the terminal, which would leave a daemon, or this
  // test, waiting for input. The loader has to turn that into an error at once.
  const std::string message = tarvo_test::error_of<IOError>([&] {
    ssl_context({pki_->server_cert, key, pki_->ca_cert, true});
  });
  EXPECT_EQ(message,
            "Cannot load private key " + key + ": the key is encrypted; give the daemon an unencrypted key");
}

TEST_F(ServerTest, SetTlsServesNewConnectionsWithTheNewContextAndLeavesOpenOnesAlone) {
  tarvo_test::TempDir d;
  // Issued by the same CA, so the client trusts both servers, and only the subject tells which
  // context served it.
  const tarvo_test::CertAndKey renewed = tarvo_test::make_server(*pki_, d.path(), "renewed");
  start();
  HttpsClient before(port_, good());
  ASSERT_EQ(before.request("GET", "/base/echo?a").status, 200);
  EXPECT_EQ(before.server_subject(), "/CN=server");

  // Called while the server runs and a connection is open. The next handshake already has to use
  // the new certificate, without a restart.
  server_->set_tls(ssl_context({renewed.cert, renewed.key, pki_->ca_cert, true}));
  HttpsClient after(port_, good());
  EXPECT_EQ(after.request("GET", "/base/echo?b").body, "b");
  EXPECT_EQ(after.server_subject(), "/CN=renewed");
  // The connection made before goes on with the context it began with.
  auto a = before.request("GET", "/base/echo?c");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "c");
  // The subject is that of the certificate received in this connection's handshake; still seeing
  // the old one shows that the client did not reconnect in between.
  EXPECT_EQ(before.server_subject(), "/CN=server");
}

TEST_F(ServerTest, SetTlsRefusesToTurnAServerPlainOrAPlainServerTls) {
  start();
  // A null context would mean plain HTTP. The request that follows shows that the refused call
  // left the old context in use.
  EXPECT_THROW(server_->set_tls(nullptr), ValueError);
  EXPECT_EQ(HttpsClient(port_, good()).request("GET", "/base/echo").status, 200);
  // Called by hand to stop and join the first server. Resetting server_ afterwards is what lets
  // the second start() and the fixture's own TearDown work on the new one.
  TearDown();
  server_.reset();
  use_tls_ = false;
  start();
  EXPECT_THROW(server_->set_tls(ssl_context({pki_->server_cert, pki_->server_key, pki_->ca_cert, true})),
               ValueError);
  EXPECT_EQ(HttpsClient(port_, std::nullopt).request("GET", "/base/echo").status, 200);
}

// SIGHUP, or HttpServer::reload() (Windows has no SIGHUP), runs the reload
// hook on a thread of its own, one reload at a time: the requests that arrive
// during one make exactly one more.
void ServerTest::reloads_one_at_a_time_off_the_servers_threads(const std::function<void()>& ask) {
  // Collects the log records, which are the only sign the test has that a request made during a
  // reload was noticed, as the hook is not run for it at once.
  omblen::log::LogCapture capture;
  std::mutex m;
  std::condition_variable cv;
  int runs = 0;
  bool release = false;
  std::vector<std::thread::id> threads;
  ServerOptions o;
  // The hook stays in its first run until the test releases it, which makes "during a reload" a
  // state the test controls. Once release is set, the later run goes straight through.
  o.on_reload = [&] {
    std::unique_lock<std::mutex> lock(m);
    ++runs;
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
  };
  handle_signals_ = true;
  start(o);
  // The id is taken while the thread runs, because after a join thread_ no longer has one.
  const std::thread::id accepting = thread_.get_id();
  auto wait_runs = [&](int n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return runs >= n; });
  };
  // Counts exact matches from the server's logger; each comparison adds 0 or 1. The same texts are
  // expected from the direct call as from the signal, since both tests share this code.
  auto lines = [&](std::string_view text) {
    int n = 0;
    for (const auto& r : capture.records()) n += r.logger == "omblen.web.server" && r.message == text;
    return n;
  };
  ask();
  ASSERT_TRUE(wait_runs(1));
  // The server serves while a reload runs.
  EXPECT_EQ(HttpsClient(port_, good()).request("GET", "/base/echo?x").body, "x");
  for (int i = 0; i < 3; ++i) {
    // Each request is confirmed by a new log line before the next is made. Signals sent in quick
    // succession can merge into one, and then the three requests would not be three.
    const int before = lines("Received signal 1 during a reload; one more reload follows it");
    ask();
    ASSERT_TRUE(tarvo_test::eventually(
        [&] { return lines("Received signal 1 during a reload; one more reload follows it") > before; }));
  }
  {
    std::lock_guard<std::mutex> lock(m);
    // Three more requests have been noticed by now, yet the hook has been entered once: a reload
    // in progress is not overlapped by another.
    EXPECT_EQ(runs, 1);
    release = true;
    cv.notify_all();
  }
  // The three requests made during the first reload are together worth one more run, so the total
  // comes to 2 and not 4.
  ASSERT_TRUE(wait_runs(2));
  EXPECT_EQ(HttpsClient(port_, good()).request("GET", "/base/echo?y").body, "y");
  server_->stop();
  thread_.join();  // run() returns once the reload has ended
  std::lock_guard<std::mutex> lock(m);
  // Checked after the server has ended, when no late run can follow and raise the number.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(lines("Received signal 1; reloading"), 2);
  ASSERT_EQ(threads.size(), 2u);
  // The reload must not run on the thread that called run(), or the server could not have answered
  // while the hook was held.
  EXPECT_NE(threads[0], accepting);
  server_.reset();
}

TEST_F(ServerTest, SighupRunsTheReloadHookOneAtATimeOffTheServersThreads) {
  reloads_one_at_a_time_off_the_servers_threads([] { ASSERT_TRUE(tarvo_test::raise_reload_signal()); });
}

TEST_F(ServerTest, TheReloadCallRunsTheReloadHookOneAtATimeOffTheServersThreads) {
  reloads_one_at_a_time_off_the_servers_threads([this] { server_->reload(); });
}

// The drain hook hears why the server stops, once, as it stops accepting.
TEST_F(ServerTest, TheDrainHookRunsOnceWithTheReason) {
  std::mutex m;
  std::vector<StopReason> reasons;
  ServerOptions o;
  o.on_drain = [&](StopReason why) {
    std::lock_guard<std::mutex> g(m);
    reasons.push_back(why);
  };
  // Needed before the signal is raised: without the server's handler, SIGTERM would end the test
  // process.
  handle_signals_ = true;
  start(o);
  ASSERT_EQ(std::raise(SIGTERM), 0);
  // The signal alone has to end run(), as stop() is not called. After the join the hook cannot be
  // called any more, so an extra call would already be in the list.
  thread_.join();
  server_.reset();
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(reasons, std::vector<StopReason>{StopReason::Signal});
}

}  // namespace
}  // namespace omblen::web

namespace omblen::web {
namespace {

// A random UUID has a 4 at the start of its third group and one of 8, 9, a or b at the start of
// its fourth. Only lower case is accepted.
bool is_uuid4(const std::string& id) {
  return std::regex_match(id,
                          std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

// The value of a header field in a raw answer; empty when it is missing.
std::string raw_field(const std::string& answer, const std::string& name) {
  std::smatch m;
  // The line break before the name keeps it from matching the tail of a longer one, and case is
  // ignored. The name becomes part of the pattern as it is, so it must not hold characters special
  // to regular expressions.
  if (!std::regex_search(answer, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)))
    return {};
  return m[1];
}

TEST_F(ServerTest, RequestIdsAreTheCallersWhenUsableElseFreshAndEveryAnswerCarriesOne) {
  std::mutex m;
  std::vector<std::string> observed;
  ServerOptions o;
  o.request_ids = true;
  // Short so that the request with the unfinished body, near the end, gets its 408 soon.
  o.request_timeout = std::chrono::milliseconds(300);
  o.on_exchange = [&](const Exchange& e) {
    std::lock_guard<std::mutex> g(m);
    observed.push_back(e.request_id);
  };
  start(o);
  HttpsClient c(port_, good());
  // The rows lie on both sides of each limit: 128 characters are kept and 129 are not, and a
  // blank, a tab or a byte beyond ASCII makes the id unusable. An unusable id is replaced; the
  // request itself is still served.
  struct Case {
    const char* what;
    std::optional<std::string> sent;
    bool kept;
  } cases[] = {
      {"printable", "abc-123_XYZ.~!", true},
      {"128 characters", std::string(128, 'r'), true},
      {"129 characters", std::string(129, 'r'), false},
      {"a blank inside", "two words", false},
      {"a tab inside", "tab\there", false},
      {"non-ASCII", "caf\xc3\xa9", false},
      {"empty", "", false},
      {"absent", std::nullopt, false},
  };
  std::vector<std::string> answered;
  for (const auto& k : cases) {
    std::map<std::string, std::string> headers;
    // The field is left out entirely when there is no value, which makes "absent" a different
    // request from "empty".
    if (k.sent) headers["X-Request-Id"] = *k.sent;
    auto a = c.request("GET", "/base/request-id", {}, headers);
    ASSERT_EQ(a.status, 200) << k.what;
    const std::string id = a.headers["x-request-id"];
    if (k.kept)
      EXPECT_EQ(id, *k.sent) << k.what;
    else
      EXPECT_TRUE(is_uuid4(id)) << k.what << ": " << id;
    // The id in the answer, in the request, on the handler's thread and in its log record must all
    // be the same one.
    EXPECT_EQ(a.body, id + " " + id + " " + id) << k.what;
    answered.push_back(id);
  }
  // Entries 6 and 7 are the empty and the absent id, both replaced by fresh ones.
  EXPECT_NE(answered[6], answered[7]) << "every request gets an id of its own";

  // Answers of the router and of the server itself.
  auto not_found = c.request("GET", "/base/nowhere", {}, {{"X-Request-Id", "nf-1"}});
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(not_found.headers["x-request-id"], "nf-1");
  auto not_allowed = c.request("DELETE", "/base/echo", {}, {{"X-Request-Id", "na-1"}});
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(not_allowed.headers["x-request-id"], "na-1");
  {
    HttpsClient big(port_, good());
    auto a =
        big.request("POST", "/base/echo", std::string(1024 * 1024 + 1, 'b'), {{"X-Request-Id", "big-1"}});
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.headers["x-request-id"], "big-1");
  }
  {
    // The header never arrived whole: the caller's id cannot be read.
    HttpsClient huge(port_, good());
    auto a = huge.request("GET", "/base/echo", {},
                          {{"X-Request-Id", "huge-1"}, {"X-Big", std::string(9000, 'a')}});
    EXPECT_EQ(a.status, 431);
    EXPECT_TRUE(is_uuid4(a.headers["x-request-id"])) << a.headers["x-request-id"];
  }
  {
    HttpsClient slow(port_, good());
    // The header is complete, so the caller's id is known, but only 3 of the 10 body bytes arrive.
    // The 408 that ends the wait has to carry that id.
    const std::string answer = slow.raw_exchange(
        "POST /base/echo HTTP/1.1\r\nHost: x\r\nX-Request-Id: slow-1\r\nContent-Length: 10\r\n\r\nabc", 5000);
    EXPECT_NE(answer.find(" 408 "), std::string::npos) << answer;
    EXPECT_EQ(raw_field(answer, "X-Request-Id"), "slow-1") << answer;
  }
  ASSERT_TRUE(tarvo_test::eventually([&] {
    std::lock_guard<std::mutex> g(m);
    // Eight answers from the table and five more: 404, 405, 413, 431 and 408, so 13 in all.
    return observed.size() == answered.size() + 5;
  }));
  std::lock_guard<std::mutex> g(m);
  // The table's requests went one after the other over one connection, so the reports are in the
  // same order. The 404 came next, at index 8, and the 408 was last.
  for (std::size_t i = 0; i < answered.size(); ++i) EXPECT_EQ(observed[i], answered[i]) << i;
  EXPECT_EQ(observed[answered.size()], "nf-1");
  EXPECT_EQ(observed.back(), "slow-1");
}

TEST_F(ServerTest, WithoutRequestIdsNoneIsMadeOrAnswered) {
  start();
  HttpsClient c(port_, good());
  auto a = c.request("GET", "/base/request-id", {}, {{"X-Request-Id", "abc"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.count("x-request-id"), 0u);
  // The two blanks that the route puts between three empty ids: the field the caller sent is not
  // picked up when ids are off.
  EXPECT_EQ(a.body, "  ");
}

TEST_F(ServerTest, CountsOpenConnectionsAndTellsWhenItStops) {
  start();
  EXPECT_FALSE(server_->stopping());
  EXPECT_EQ(server_->open_connections(), 0u);
  {
    std::vector<std::unique_ptr<HttpsClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<HttpsClient>(port_, good()));
      // A finished request proves that the server has taken the connection on, so the count below
      // can be checked without waiting.
      ASSERT_EQ(clients.back()->request("GET", "/base/echo").status, 200);
    }
    EXPECT_EQ(server_->open_connections(), 3u);
    clients.pop_back();
    // The server learns of a closed connection only when it reads from it, which takes a moment,
    // so here the count is polled.
    EXPECT_TRUE(tarvo_test::eventually([&] { return server_->open_connections() == 2; }));
  }
  EXPECT_TRUE(tarvo_test::eventually([&] { return server_->open_connections() == 0; }));

  // A request in flight keeps the server draining: it says so until then.
  HttpsClient held(port_, good());
  std::thread t([&] { EXPECT_EQ(held.request("GET", "/base/held").body, "released"); });
  ASSERT_TRUE(held_reached(1));
  // Returns although a request is in flight. TearDown calls stop() once more on the same server,
  // so a second call has to be harmless.
  server_->stop();
  EXPECT_TRUE(tarvo_test::eventually([&] { return server_->stopping(); }));
  // The connection with the held request still counts while the server drains.
  EXPECT_EQ(server_->open_connections(), 1u);
  release_held();
  t.join();
}

TEST(ServerHandlers, RunOnTheirPoolOrOnTheConnectionsLoopAsAsked) {
  struct Case {
    const char* what;
    bool all_on_loop;    // ServerOptions::handlers_on_loop
    Router::Runs route;  // as the route was added
    bool on_loop;
  } cases[] = {
      {"a route off the loops", false, Router::Runs::off_loop, false},
      {"a route on the loop", false, Router::Runs::on_loop, true},
      {"every handler on the loop", true, Router::Runs::off_loop, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex m;
    // Default-made ids name no thread. They show further down whether the handler and the observer
    // have run at all.
    std::thread::id handler, observer;
    std::string id_seen;
    auto router = std::make_shared<Router>();
    router->add_route(
        "GET", "/where",
        [&](Request&, Response& rs) {
          std::lock_guard<std::mutex> g(m);
          handler = std::this_thread::get_id();
          id_seen = omblen::log::current_request_id();
          rs.body = "here";
        },
        c.route);
    ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    // One loop and one handler thread leave just two candidates: the handler ran either on the
    // thread that tells the observer or on the other one.
    o.threads = 1;
    o.handler_threads = 1;
    o.handle_signals = false;
    o.handlers_on_loop = c.all_on_loop;
    o.request_ids = true;
    // Observers are told on the connection's loop.
    o.on_exchange = [&](const Exchange&) {
      std::lock_guard<std::mutex> g(m);
      observer = std::this_thread::get_id();
    };
    HttpServer server(o, router);
    server.listen();
    std::thread t([&] { server.run(); });
    {
      HttpsClient c(server.port(), std::nullopt);
      tarvo_test::HttpAnswer a = c.request("GET", "/where?x=1", {}, {{"X-Request-Id", "given-id"}});
      EXPECT_EQ(a.body, "here");
      // Wherever the handler runs, the request id reaches its records and
      // the answer.
      EXPECT_EQ(a.headers["x-request-id"], "given-id");
    }
    // The observer may be told after the client has its answer, so its thread id is waited for
    // before the two are compared.
    EXPECT_TRUE(tarvo_test::eventually([&] {
      std::lock_guard<std::mutex> g(m);
      return observer != std::thread::id();
    }));
    server.stop();
    t.join();
    EXPECT_NE(handler, std::thread::id());
    EXPECT_EQ(handler == observer, c.on_loop);
    EXPECT_EQ(id_seen, "given-id");
  }
}

// Handlers that block take at most the pool's threads (by default twice the
// loops, from 4 to 8), and a route on the loops is answered meanwhile.
TEST(ServerHandlers, BlockedHandlersHoldUpOnlyThePoolAndItsSizeIsBounded) {
  // With handler_threads 0 the size follows from the loops: one gives 2, raised to 4; three give
  // 6; twelve give 24, cut to 8. An explicit 10 is used as it is, even above 8.
  struct Case {
    unsigned loops;
    unsigned handler_threads;
    unsigned expected;
  } cases[] = {{1, 0, 4}, {3, 0, 6}, {12, 0, 8}, {12, 10, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loops << " loops, handler_threads " << c.handler_threads);
    std::mutex m;
    std::condition_variable cv;
    unsigned running = 0, most = 0;
    bool release = false;
    auto router = std::make_shared<Router>();
    router->add_route("GET", "/block", [&](Request&, Response& rs) {
      std::unique_lock<std::mutex> g(m);
      // Records the highest number of handlers that were inside at the same time. It is updated
      // under the mutex, together with running.
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait_for(g, std::chrono::seconds(20), [&] { return release; });
      --running;
      rs.body = "released";
    });
    router->add_route(
        "GET", "/quick", [](Request&, Response& rs) { rs.body = "quick"; }, Router::Runs::on_loop);
    ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.threads = c.loops;
    o.handler_threads = c.handler_threads;
    o.handle_signals = false;
    HttpServer server(o, router);
    server.listen();
    std::thread t([&] { server.run(); });
    // Two callers more than the pool has threads, so that two requests must wait their turn while
    // the rest are blocked.
    const unsigned callers = c.expected + 2;
    std::vector<std::thread> blocked;
    for (unsigned i = 0; i < callers; ++i)
      blocked.emplace_back([&] {
        HttpsClient b(server.port(), std::nullopt);
        EXPECT_EQ(b.request("GET", "/block").body, "released");
      });
    {
      std::unique_lock<std::mutex> g(m);
      EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return running == c.expected; }));
    }
    // Every pool thread is held: the quick route still answers, and no
    // further handler starts.
    HttpsClient q(server.port(), std::nullopt);
    EXPECT_EQ(q.request("GET", "/quick").body, "quick");
    // Time for a surplus handler to start, if the server allowed one. A missing limit would then
    // show in most.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::lock_guard<std::mutex> g(m);
      EXPECT_EQ(most, c.expected);
      release = true;
    }
    cv.notify_all();
    // The two callers that had to wait get a thread once the others leave, and since release stays
    // set they are answered at once.
    for (auto& b : blocked) b.join();
    server.stop();
    t.join();
  }
}

// A TLS client on a blocking socket whose every wait is bounded (10 s), so
// that a test controls what reaches the server and when.
class RawTlsClient {
 public:
  // `receive_buffer`: the socket's receive buffer, set before connecting so
  // that a reader that stops reading soon stops the server's writes.
  RawTlsClient(unsigned short port, const ClientTls& t, int receive_buffer = 0) {
    // The smaller buffer has to be asked for here, because TCP settles the window scale while
    // connecting.
    fd_ = tarvo_test::loopback_connect(port, std::chrono::seconds(10), receive_buffer);
    if (fd_ == tarvo_test::NO_SOCKET) throw std::runtime_error("connect");
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, t.ca_cert.c_str(), nullptr);
    SSL_CTX_use_certificate_chain_file(ctx_, t.client_cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, t.client_key.c_str(), SSL_FILETYPE_PEM);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, static_cast<int>(fd_));
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("handshake");
  }
  ~RawTlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    tarvo_test::socket_close(fd_);
  }
  // The object frees its handles in the destructor, so a copy would free them twice.
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  bool write(const std::string& bytes) {
    std::size_t n = 0;
    // True only if every byte was taken, so a test can rely on the whole request being on its way.
    return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1 && n == bytes.size();
  }
  // Up to `most` bytes, as they come; empty at the end of the stream (then
  // `clean` says whether it ended with close_notify) or after 10 s without any.
  std::string read(std::size_t most = 65536) {
    std::string out(most, '\0');
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, out.data(), most, &n) != 1) {
      // SSL_read_ex reports failure as 0, which is the result SSL_get_error is given. Zero return
      // means that the peer sent close_notify; an error, a reset or a timeout leaves clean_ false.
      clean_ = SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN;
      // OpenSSL's error queue belongs to the thread, not the connection. Entries left in it could
      // mislead SSL_get_error on a later call.
      ERR_clear_error();
      n = 0;
    }
    out.resize(n);
    return out;
  }
  // The whole answer: header and a body of its Content-Length.
  std::string read_answer() {
    std::string got;
    // Reads until the blank line is found and the announced number of body bytes has followed it.
    // Only these two are looked for, so it also works when the status line has been read before.
    // If the stream ends early, what came so far is returned.
    for (;;) {
      const std::size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::smatch m;
        const std::string head = got.substr(0, end);
        if (!std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase))) return got;
        // The body begins 4 bytes after end, behind the two line breaks.
        if (got.size() >= end + 4 + std::stoul(m[1])) return got;
      }
      std::string more = read();
      if (more.empty()) return got;
      got += more;
    }
  }
  // Sends close_notify; the client may still read what the server sends.
  void send_close_notify() { SSL_shutdown(ssl_); }
  // Closes at once with a reset, whatever is still unread.
  void reset() {
    // The handle is forgotten after the reset, or the destructor would close a descriptor that may
    // already belong to something else.
    tarvo_test::socket_reset(fd_);
    fd_ = tarvo_test::NO_SOCKET;
  }
  bool clean() const { return clean_; }

 private:
  tarvo_test::SocketHandle fd_ = tarvo_test::NO_SOCKET;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool clean_ = false;
};

std::string body_of(const std::string& answer) {
  // Without a blank line there is no complete header, and the result is empty, just as for an
  // answer with an empty body.
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// A connection to the port on which the test writes raw bytes.
tarvo_test::SocketHandle raw_connect(unsigned short port) {
  const tarvo_test::SocketHandle fd = tarvo_test::loopback_connect(port);
  EXPECT_NE(fd, tarvo_test::NO_SOCKET);
  return fd;
}

TEST_F(ServerTest, AHandshakeThatStopsInsideARecordEndsAtTheHandshakeTimeout) {
  std::mutex m;
  std::vector<Handshake> handshakes;
  ServerOptions o;
  o.handshake_timeout = std::chrono::milliseconds(300);
  o.on_handshake = [&](const Handshake& h) {
    std::lock_guard<std::mutex> g(m);
    handshakes.push_back(h);
  };
  start(o);
  // A record header that promises 512 bytes of ClientHello, and a few of them.
  struct Case {
    const char* what;
    // Both are built with an explicit length of 2 and 11, as the second contains zero bytes at
    // which a plain C string would end.
    std::string bytes;
  } cases[] = {
      {"half a record header", std::string("\x16\x03", 2)},
      {"a header and part of its record", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}};
  for (const auto& c : cases) {
    const tarvo_test::SocketHandle fd = raw_connect(port_);
    ASSERT_EQ(tarvo_test::socket_send(fd, c.bytes.data(), c.bytes.size()), static_cast<long>(c.bytes.size()));
    const auto t0 = std::chrono::steady_clock::now();
    char byte;
    // The server's close (bounded by the receive timeout).
    const long n = tarvo_test::socket_receive(fd, &byte, 1);
    const auto waited = std::chrono::steady_clock::now() - t0;
    tarvo_test::socket_close(fd);
    // Nothing may be received: 0 is an orderly close and a negative value an error such as a
    // reset.
    EXPECT_LE(n, 0) << c.what;
    // The clock starts after the bytes were sent and the server's 300 ms a little earlier, hence
    // the 50 ms of slack.
    EXPECT_GE(waited, std::chrono::milliseconds(250)) << c.what;
    EXPECT_LT(waited, std::chrono::seconds(5)) << c.what;
    ASSERT_TRUE(tarvo_test::eventually([&] {
      std::lock_guard<std::mutex> g(m);
      return !handshakes.empty();
    })) << c.what;
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(handshakes.size(), 1u) << c.what;
    EXPECT_EQ(handshakes[0].result, HandshakeResult::Timeout) << c.what << ": " << handshakes[0].detail;
    // Emptied while the lock is held, so that the next case again finds exactly one handshake.
    handshakes.clear();
  }
  EXPECT_TRUE(tarvo_test::eventually([&] { return server_->open_connections() == 0; }));
}

// The answers a server tells its observer of.
class ExchangeLog {
 public:
  void watch(ServerOptions& o) {
    // Takes the place of any observer already in the options. The reports come from the server's
    // threads, hence the mutex.
    o.on_exchange = [this](const Exchange& e) {
      std::lock_guard<std::mutex> g(m_);
      answers_.push_back(e);
    };
  }
  // Those told of so far, once there are `n` (or 30 s have passed).
  std::vector<Exchange> wait_for(std::size_t n) {
    // The outcome of the wait is not passed on: after a timeout the list is simply shorter, so
    // callers check its size before they index it. The list is returned as a copy, which later
    // reports do not change.
    tarvo_test::eventually([&] {
      std::lock_guard<std::mutex> g(m_);
      return answers_.size() >= n;
    });
    std::lock_guard<std::mutex> g(m_);
    return answers_;
  }

 private:
  std::mutex m_;
  std::vector<Exchange> answers_;
};

TEST_F(ServerTest, TheFactsOfARequestReachTheObserverOfItsExchangeAlone) {
  ExchangeLog log;
  ServerOptions o;
  log.watch(o);
  start(o);
  // One connection: a request that sets no fact follows one that did.
  const struct {
    const char* target;
    const char* path;
    std::optional<std::string> fact;
  } cases[] = {
      {"/base/fact?a", "/base/fact", "a"},
      {"/base/fact", "/base/fact", std::nullopt},
      {"/base/fact-on-loop?b", "/base/fact-on-loop", "b"},
      {"/base/fact-on-loop", "/base/fact-on-loop", std::nullopt},
      {"/base/fact?c", "/base/fact", "c"},
      {"/base/nowhere", "/base/nowhere", std::nullopt},
  };
  HttpsClient c(port_, good());
  // Only what the observer hears is of interest, so the answers are dropped. The requests go one
  // by one over a single connection, which puts the reports in the table's order.
  for (const auto& k : cases) c.request("GET", k.target);
  const std::vector<Exchange> answers = log.wait_for(std::size(cases));
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(answers[i].path, cases[i].path) << i;
    // A request without a query must give no fact, not that of the request before it, and this
    // holds for handlers in the pool as well as on the loop.
    EXPECT_EQ(answers[i].facts.get(QUERY_FACT), cases[i].fact) << cases[i].target;
  }
}

TEST_F(ServerTest, ALargeAnswerReachesAReaderThatPausesIntact) {
  ExchangeLog log;
  ServerOptions o;
  log.watch(o);
  start(o);
  // A receive buffer of 16 KiB against an answer of 16 MiB: once the client pauses, the server can
  // send only a small part and has to resume later.
  RawTlsClient c(port_, good(), 16384);
  // The second round uses the same connection, so an answer that was written in pieces must also
  // leave it ready for the next request.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(c.write("GET /base/big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The server fills the socket buffers and must wait to write the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string answer = c.read_answer();
    ASSERT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << round;
    const std::string body = body_of(answer);
    EXPECT_EQ(body.size(), big_body().size()) << round;
    // Compared as a plain truth value, because EXPECT_EQ would print both bodies of 16 MiB when
    // they differ.
    EXPECT_TRUE(body == big_body()) << "round " << round << ": the answer's bytes differ";
  }
  const std::vector<Exchange> answers = log.wait_for(2);
  ASSERT_EQ(answers.size(), 2u);
  for (const Exchange& e : answers) {
    EXPECT_TRUE(e.written);
    EXPECT_GT(e.bytes, big_body().size());
  }
}

TEST_F(ServerTest, APeerThatResetsDuringAnAnswerEndsOnlyItsOwnConnection) {
  // Writing to the reset connection must fail, not end the process.
  tarvo_test::DefaultSigpipe sigpipe;
  ExchangeLog log;
  ServerOptions o;
  log.watch(o);
  start(o);
  HttpsClient other(port_, good());
  ASSERT_EQ(other.request("GET", "/base/echo?a").status, 200);
  {
    RawTlsClient c(port_, good(), 16384);
    ASSERT_TRUE(c.write("GET /base/big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Having read the status line, the client knows that the answer is under way, and the reset
    // falls in the middle of it.
    EXPECT_EQ(c.read(15), "HTTP/1.1 200 OK");
    c.reset();
  }
  {
    // The first report is the small request of the other client, the second the big answer that
    // was cut off. That one is still reported, marked as not written and with fewer bytes than the
    // body has.
    const std::vector<Exchange> answers = log.wait_for(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[1].written);
    EXPECT_LT(answers[1].bytes, big_body().size());
  }
  // The one connection left is that of the client made before, which then has to be served as
  // usual.
  EXPECT_TRUE(tarvo_test::eventually([&] { return server_->open_connections() == 1; }));
  EXPECT_EQ(other.request("GET", "/base/echo?b").body, "b");
  // Reset while the server waits for the next request: its read fails, and
  // so does the close_notify it then sends.
  for (int i = 0; i < 20; ++i) {
    RawTlsClient c(port_, good());
    ASSERT_TRUE(c.write("GET /base/echo?c HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(body_of(c.read_answer()), "c");
    c.reset();
  }
  EXPECT_TRUE(tarvo_test::eventually([&] { return server_->open_connections() == 1; }));
  EXPECT_EQ(other.request("GET", "/base/echo?d").body, "d");
  // The observer uses this test's locals: it is not told of anything after.
  server_->stop();
  thread_.join();
  server_.reset();
}

TEST_F(ServerTest, CloseNotifyDuringAnAnswerLetsTheAnswerFinishThenEndsTheConnectionCleanly) {
  start();
  RawTlsClient c(port_, good(), 16384);
  ASSERT_TRUE(c.write("GET /base/big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Makes sure that the answer has begun before close_notify is sent, so that the server receives
  // it while still writing.
  EXPECT_EQ(c.read(15), "HTTP/1.1 200 OK");
  c.send_close_notify();
  // The client has closed only its own sending side and can go on reading. The status line was
  // consumed above, so it is put back in front for the comparison.
  std::string rest = c.read_answer();
  EXPECT_TRUE(body_of("HTTP/1.1 200 OK" + rest) == big_body()) << "the answer's bytes differ";
  // Nothing follows but the server's close_notify.
  EXPECT_EQ(c.read(), "");
  // Tells an orderly end from a reset or a timeout, both of which would also have given an empty
  // read.
  EXPECT_TRUE(c.clean());
  EXPECT_TRUE(tarvo_test::eventually([&] { return server_->open_connections() == 0; }));
}

}  // namespace
}  // namespace omblen::web
