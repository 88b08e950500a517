#include "omblen/web/server.hpp"

#include <openssl/ssl.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/https_client.hpp"
#include "support/pki.hpp"
#include "support/test_support.hpp"

namespace omblen::web {
namespace {

using tarvo_test::ClientTls;
using tarvo_test::HttpsClient;

// A real server on a kernel-chosen loopback port, run on its own thread.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tarvo_test::TempDir();
    pki_ = new tarvo_test::Pki(tarvo_test::make_pki(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  void start(ServerOptions o = {}) {
    auto router = std::make_shared<Router>("/base");
    router->add_route("GET", "/echo", [](Request& rq, Response& rs) { rs.body = rq.query; });
    router->add_route("POST", "/echo", [](Request& rq, Response& rs) { rs.body = rq.body; });
    router->add_route("GET", "/slow", [](Request&, Response& rs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      rs.body = "done";
    });
    o.host = "127.0.0.1";
    o.port = 0;
    o.threads = 4;
    o.handle_signals = false;
    if (!o.tls && use_tls_) o.tls = ssl_context({pki_->server_cert, pki_->server_key, pki_->ca_cert, true});
    server_ = std::make_unique<HttpServer>(o, router);
    server_->listen();
    port_ = server_->port();
    thread_ = std::thread([this] { reason_ = server_->run(); });
  }

  void TearDown() override {
    if (server_) {
      server_->stop();
      thread_.join();
    }
  }

  ClientTls good() const { return {pki_->ca_cert, pki_->client_cert, pki_->client_key, 0, 0}; }

  static tarvo_test::TempDir* dir_;
  static tarvo_test::Pki* pki_;
  bool use_tls_ = true;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::atomic<StopReason> reason_{StopReason::Requested};
  unsigned short port_ = 0;
};
tarvo_test::TempDir* ServerTest::dir_ = nullptr;
tarvo_test::Pki* ServerTest::pki_ = nullptr;

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  start();
  HttpsClient c(port_, good());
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
  struct Case {
    const char* what;
    ClientTls tls;
    bool accepted;
  } cases[] = {
      {"valid certificate, TLS 1.2", {pki_->ca_cert, pki_->client_cert, pki_->client_key, TLS1_2_VERSION, TLS1_2_VERSION}, true},
      {"valid certificate, TLS 1.3", {pki_->ca_cert, pki_->client_cert, pki_->client_key, TLS1_3_VERSION, TLS1_3_VERSION}, true},
      {"no client certificate", {pki_->ca_cert, "", "", 0, 0}, false},
      {"certificate from another CA", {pki_->ca_cert, pki_->other_client_cert, pki_->other_client_key, 0, 0}, false},
      {"expired certificate", {pki_->ca_cert, pki_->expired_client_cert, pki_->expired_client_key, 0, 0}, false},
      {"TLS 1.0", {pki_->ca_cert, pki_->client_cert, pki_->client_key, TLS1_VERSION, TLS1_VERSION}, false},
      {"TLS 1.1", {pki_->ca_cert, pki_->client_cert, pki_->client_key, TLS1_1_VERSION, TLS1_1_VERSION}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvo_test::handshake_succeeds(port_, c.tls), c.accepted) << c.what;
}

TEST_F(ServerTest, PlainHttpOnTheTlsPortGetsNoHttpAnswer) {
  start();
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
    EXPECT_EQ(c.request("POST", "/base/echo", std::string(1024 * 1024 + 1, 'b')).status, 413);
  }
  HttpsClient c(port_, good());
  EXPECT_EQ(c.request("POST", "/base/echo", "still here").body, "still here");
}

TEST_F(ServerTest, StopFinishesRequestInFlight) {
  start();
  std::atomic<int> status{0};
  std::thread client([&] {
    HttpsClient c(port_, good());
    status = c.request("GET", "/base/slow").status;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  server_->stop();
  client.join();
  thread_.join();
  server_.reset();
  EXPECT_EQ(status.load(), 200);
  EXPECT_THROW(HttpsClient(port_, good()), std::runtime_error);
}

TEST_F(ServerTest, TriggerChangeStopsForRestart) {
  tarvo_test::TempDir d;
  const std::string trigger = d / "restart";
  tarvo_test::write_file(trigger, "");
  struct utimbuf old_times{1000, 1000};
  ASSERT_EQ(utime(trigger.c_str(), &old_times), 0);
  ServerOptions o;
  o.restart_trigger = trigger;
  o.trigger_poll = std::chrono::milliseconds(50);
  start(o);
  HttpsClient c(port_, good());
  EXPECT_EQ(c.request("GET", "/base/echo").status, 200);
  ASSERT_EQ(utime(trigger.c_str(), nullptr), 0);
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
  std::thread trickle([&] { slow.raw_exchange("GET /base/echo HTTP/1.1\r\nHo", 3000); });
  HttpsClient other(port_, good());
  EXPECT_EQ(other.request("GET", "/base/echo?x").status, 200);
  trickle.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
}

TEST_F(ServerTest, MissingOrMismatchedTlsFilesFailToLoad) {
  EXPECT_THROW(ssl_context({dir_->path() + "/nope.crt", pki_->server_key, pki_->ca_cert, true}), IOError);
  EXPECT_THROW(ssl_context({pki_->server_cert, pki_->client_key, pki_->ca_cert, true}), IOError);
  EXPECT_THROW(ssl_context({pki_->server_cert, pki_->server_key, pki_->server_key, true}), IOError);
}

}  // namespace
}  // namespace omblen::web
