// The access log's buffers after a burst: a round far larger than the usual
// leaves no buffer of its size behind, in the writer or in the loops' lanes.

// tarvo-test-labels: tsan

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "omblen/log/handler.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/web/server.hpp"
#include "support/https_client.hpp"
#include "support/pki.hpp"
#include "support/test_support.hpp"
#include "tarvo/executor/server/access_log.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tarvo_test {
namespace {

using tarvo::executor::server::ACCESS_LOGGER;
using tarvo::executor::server::AccessLog;
using tarvo::executor::server::AccessLogOptions;

// Holds the first record until released, so that the lanes fill meanwhile.
class GateHandler : public omblen::log::Handler {
 public:
  void release() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }

 protected:
  void emit(const omblen::log::LogRecord&) override {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Bytes the allocator has handed out and not had back (only the test below,
// which needs the C library's own allocator, reads it).
std::size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}
#endif

TEST(AccessLogMemory, ABurstLeavesNoBufferOfItsSizeBehind) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the C library's own allocator is not in use";
#else
  TempDir dir;
  Pki pki = make_pki(dir.path());
  auto gate = std::make_shared<GateHandler>();
  omblen::log::Logger& logger = omblen::log::get_logger(ACCESS_LOGGER);
  const omblen::log::Level level = logger.level();
  const bool propagate = logger.propagate();
  logger.set_level(omblen::log::Level::INFO);
  logger.set_propagate(false);
  logger.add_handler(gate);
  {
    constexpr int kRequests = 3000;
    AccessLogOptions ao;
    ao.queue_limit = kRequests + 10;  // nothing dropped: all of it waits in the lane
    AccessLog log(ao);
    omblen::web::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.threads = 1;
    o.handle_signals = false;
    o.tls = omblen::web::ssl_context({pki.server_cert, pki.server_key, pki.ca_cert, true});
    log.install(o);
    auto router = std::make_shared<omblen::web::Router>("/base");
    router->add_route("GET", "/ok", [](omblen::web::Request&, omblen::web::Response& rs) { rs.body = "ok"; });
    omblen::web::HttpServer server(o, router);
    server.listen();
    std::thread runner([&] { server.run(); });
    HttpsClient client(server.port(), ClientTls{pki.ca_cert, pki.client_cert, pki.client_key, 0, 0});
    ASSERT_EQ(client.request("GET", "/base/ok").status, 200);  // the writer now waits at the gate
    const std::size_t before = heap_in_use();
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(client.request("GET", "/base/ok").status, 200);
    const std::size_t held = heap_in_use();
    gate->release();
    log.flush();
    log.flush();  // a second round, which takes the lane's buffers back from the first one
    const std::size_t after = heap_in_use();
    EXPECT_EQ(log.dropped(), 0u);
    // The burst's records took well over a megabyte while they waited.
    ASSERT_GT(held, before + (1u << 20));
    EXPECT_LT(after, before + (held - before) / 4)
        << "before " << before << ", with the burst waiting " << held << ", after " << after;
    server.stop();
    runner.join();
  }
  logger.remove_handler(gate);
  logger.set_propagate(propagate);
  logger.set_level(level);
#endif
}

}  // namespace
}  // namespace tarvo_test
