#include "omblen/web/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "omblen/errors.hpp"
#include "omblen/log/logger.hpp"
#include "omblen/mutex.hpp"

extern char** environ;

namespace omblen::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {
log::Logger& logger() { return log::get_logger("omblen.web.server"); }
}  // namespace

class TlsContext {
 public:
  ssl::context ctx{ssl::context::tls_server};
};

namespace {

std::string ssl_reason(const boost::system::system_error& e) {
  std::string text = e.code().message();
  return text.empty() ? e.what() : text;
}

// The reason of the TLS layer's latest error, and the error queue emptied.
std::string openssl_reason(const char* fallback) {
  const unsigned long err = ERR_peek_last_error();
  const char* reason = err ? ERR_reason_error_string(err) : nullptr;
  std::string text = reason ? reason : fallback;
  ERR_clear_error();
  return text;
}

// Connections that must have closed since the most connections were open
// before memory is given back to the system.
constexpr std::size_t kTrimAfter = 256;

// Connections closed to make room that may still hold their descriptors
// before accepting waits for them (well within DESCRIPTOR_RESERVE).
constexpr std::size_t kClosingSlack = 32;

// Sessions kept for resumption; the oldest go first.
constexpr long kSessionCacheSize = 256;
// Authorities above the server's certificate that its chain may hold.
constexpr int kMaxChain = 8;

// At TLS 1.2 only forward-secret suites with AEAD ciphers, in the server's
// order (TLS 1.3 suites are all of that kind already).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

void require_readable(const std::string& path, const char* what) {
  if (::access(path.c_str(), R_OK) != 0)
    throw IOError(fmt::format("Cannot load {} {}: {}", what, path, os_error_text(errno)), errno);
}

// A daemon has no one to type a passphrase: asking fails at once and is noted,
// so that an encrypted key is named as such instead of waiting on a terminal.
int refuse_passphrase(char*, int, int, void* asked) {
  if (asked) *static_cast<bool*>(asked) = true;
  return 0;
}

void load_private_key(ssl::context& ctx, const std::string& path) {
  SSL_CTX* native = ctx.native_handle();
  bool asked = false;
  SSL_CTX_set_default_passwd_cb(native, refuse_passphrase);
  SSL_CTX_set_default_passwd_cb_userdata(native, &asked);
  std::optional<std::string> failure;
  try {
    ctx.use_private_key_file(path, ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    failure = ssl_reason(e);
  }
  // Asio's context takes any user data left here for its own at destruction.
  SSL_CTX_set_default_passwd_cb_userdata(native, nullptr);
  if (asked) {
    ERR_clear_error();
    throw IOError(fmt::format(
        "Cannot load private key {}: the key is encrypted; give the daemon an unencrypted key", path));
  }
  if (failure) throw IOError(fmt::format("Cannot load private key {}: {}", path, *failure));
}

// Adds the CRLs of a PEM file to the context's trust store and checks every
// certificate of a client's chain against them. Kept apart so that a reload
// of the TLS files can call it on a fresh context.
void load_crl(SSL_CTX* native, const std::string& path) {
  require_readable(path, "CRL");
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_file(path.c_str(), "r"), BIO_free_all);
  ERR_clear_error();
  STACK_OF(X509_INFO)* items =
      bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, refuse_passphrase, nullptr) : nullptr;
  if (!items) throw IOError(fmt::format("Cannot load CRL {}: {}", path, openssl_reason("not a PEM file")));
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  int crls = 0;
  bool added = true;
  for (int i = 0; i < sk_X509_INFO_num(items); ++i)
    if (X509_CRL* crl = sk_X509_INFO_value(items, i)->crl) {
      added = added && X509_STORE_add_crl(store, crl) == 1;
      ++crls;
    }
  sk_X509_INFO_pop_free(items, X509_INFO_free);
  if (!added) throw IOError(fmt::format("Cannot load CRL {}: {}", path, openssl_reason("not added")));
  if (crls == 0) throw IOError(fmt::format("Cannot load CRL {}: no CRL in the file", path));
  X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
}

// Adds to the context's certificate its issuers from the CA store, nearest
// first, up to but without the root. Issuers are matched by name, key
// identifier and key usage: signatures are the client's to check, as they
// were when the chain was built at every handshake. A certificate whose
// issuer is not in the store goes alone.
void complete_chain(SSL_CTX* native) {
  X509* at = SSL_CTX_get0_certificate(native);
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(native));
  for (int depth = 0; at && depth < kMaxChain; ++depth) {
    if (X509_check_issued(at, at) == X509_V_OK) return;  // a root
    X509* issuer = nullptr;
    for (int i = 0; i < sk_X509_OBJECT_num(objects) && !issuer; ++i) {
      X509* ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (ca && ca != at && X509_check_issued(ca, at) == X509_V_OK) issuer = ca;
    }
    if (!issuer || X509_check_issued(issuer, issuer) == X509_V_OK) return;
    if (SSL_CTX_add1_chain_cert(native, issuer) != 1) {
      ERR_clear_error();
      return;
    }
    at = issuer;
  }
}

// A certificate's end of validity as seconds since the epoch.
std::optional<std::int64_t> not_after(const X509* cert) {
  std::tm tm{};
  if (!cert || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

// The end of the verified chain, kept with the session: a TLS 1.3 session
// handed out on a resumed connection is a copy with a fresh start time and no
// chain of its own, and must still end with the first one.
int chain_end_index() {
  static const int index = SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A resumed session skips certificate verification, so no session may last
// past the end of the client's certificate chain.
int bound_session_by_certificate(SSL* ssl, SSL_SESSION* session) {
  std::optional<std::int64_t> end;
  if (STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      std::optional<std::int64_t> t = not_after(sk_X509_value(chain, i));
      if (t && (!end || *t < *end)) end = t;
    }
  } else if (void* kept = SSL_SESSION_get_ex_data(session, chain_end_index())) {
    end = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(kept));
  }
  if (std::optional<std::int64_t> leaf = not_after(SSL_SESSION_get0_peer(session));
      leaf && (!end || *leaf < *end))
    end = leaf;
  if (end) {
    SSL_SESSION_set_ex_data(session, chain_end_index(),
                            reinterpret_cast<void*>(static_cast<std::intptr_t>(*end)));
    const std::int64_t left = *end - static_cast<std::int64_t>(SSL_SESSION_get_time(session));
    if (left < SSL_SESSION_get_timeout(session)) SSL_SESSION_set_timeout(session, std::max<long>(0, left));
  }
  return 0;  // the cache keeps its own reference
}

}  // namespace

std::shared_ptr<TlsContext> ssl_context(const TlsSettings& settings) {
  auto tls = std::make_shared<TlsContext>();
  ssl::context& ctx = tls->ctx;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::single_dh_use);
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (settings.tls12_floor) {
    ctx.set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx.native_handle(), kTls12Ciphers) != 1)
      throw IOError(fmt::format("Cannot set the TLS 1.2 cipher suites: {}", openssl_reason("none usable")));
  }
  require_readable(settings.certificate, "certificate");
  require_readable(settings.private_key, "private key");
  require_readable(settings.ca_certs, "CA certificates");
  try {
    ctx.use_certificate_chain_file(settings.certificate);
  } catch (const boost::system::system_error& e) {
    throw IOError(fmt::format("Cannot load certificate {}: {}", settings.certificate, ssl_reason(e)));
  }
  load_private_key(ctx, settings.private_key);
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
    throw IOError(fmt::format("Private key {} does not match certificate {}", settings.private_key,
                              settings.certificate));
  try {
    ctx.load_verify_file(settings.ca_certs);
  } catch (const boost::system::system_error& e) {
    throw IOError(fmt::format("Cannot load CA certificates {}: {}", settings.ca_certs, ssl_reason(e)));
  }
  // A certificate file without its chain would have the chain looked up in
  // the CA store and checked at every handshake, and sent with its root,
  // which each client holds already and parses for nothing. Completed once
  // here instead; the handshake then sends what the context holds.
  STACK_OF(X509)* file_chain = nullptr;
  SSL_CTX_get0_chain_certs(ctx.native_handle(), &file_chain);
  if (sk_X509_num(file_chain) <= 0) complete_chain(ctx.native_handle());
  SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_NO_AUTO_CHAIN);
  if (!settings.crl.empty()) load_crl(ctx.native_handle(), settings.crl);
  // Tell clients which authorities their certificate must chain to.
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.ca_certs.c_str()))
    SSL_CTX_set_client_CA_list(ctx.native_handle(), names);
  ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  // Session tickets would let a client resume without presenting its
  // certificate again; resumption stays within this process's cache only.
  // TLS 1.2 clients resume by session id, TLS 1.3 clients get one ticket
  // that only names the cached session (the default of two self-contained
  // tickets costs two encodings of the session, client certificate and all,
  // in every handshake). The cache is bounded: a session with its client
  // certificate takes about 12 KiB.
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_session_id_context(native, reinterpret_cast<const unsigned char*>("tarvo"), 5);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(native, 1);
  SSL_CTX_sess_set_cache_size(native, kSessionCacheSize);
  SSL_CTX_sess_set_new_cb(native, bound_session_by_certificate);
  return tls;
}

// ---------------------------------------------------------------------------
// Sessions

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection if no request is being handled (called at stop).
  virtual void close_if_idle() = 0;
  // Closes the connection whatever it is doing (to make room for another).
  virtual void abort() = 0;

  // The connection's place among those that have not finished their
  // handshake (in the order accepted); 0 once it has.
  std::uint64_t accepted_as = 0;
  // The key its client is counted under (empty: none); with accepted_as,
  // the server's to change under its sessions lock.
  std::string client;
  // Since when (steady clock ticks) the connection has waited for a request
  // or for the rest of a request's header; 0 while none is awaited. Written
  // by its loop without a lock, read when a connection must make room.
  std::atomic<std::int64_t> idle_since{0};
};

namespace {
// A connection's socket and timer carry their event loop's executor type, so
// no handler goes through a type-erased executor.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, Executor>;
using Clock = std::chrono::steady_clock;

// One event loop per request thread: a connection stays on the loop it was
// given at accept until it closes, so its handlers never meet another
// thread's and no lock or wake-up is shared between connections.
struct Worker {
  std::atomic<unsigned> sessions{0};
  // Destroyed at the end of run(), and with it every handler still queued:
  // those hold the connections, which hold the server's state.
  std::optional<net::io_context> ioc{std::in_place, 1};
  std::optional<net::executor_work_guard<Executor>> guard{ioc->get_executor()};
};

// The threads that run request handlers, so that a handler that blocks (a
// child process, a slow disk) holds up no event loop. Each connection has at
// most one request here at a time.
class HandlerPool {
 public:
  void start(unsigned threads) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { work(); });
  }
  void submit(std::function<void()> task) {
    {
      omblen::MutexLock g(mutex_);
      tasks_.push_back(std::move(task));
      queued_.fetch_add(1, std::memory_order_relaxed);
    }
    ready_.notify_one();
  }
  // Lets the handlers that run finish; those still waiting are dropped.
  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      omblen::MutexLock g(mutex_);
      stopping_ = true;
      dropped.swap(tasks_);
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  ~HandlerPool() {
    if (!threads_.empty()) stop();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      // A thread that just finished looks for the next task a moment before
      // it sleeps: under load one comes within microseconds, and submit()
      // then wakes no one.
      omblen::detail::spin_until([this] { return queued_.load(std::memory_order_relaxed) != 0; });
      {
        omblen::MutexLock g(mutex_);
        ready_.wait(g, [this]() REQUIRES(mutex_) { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.fetch_sub(1, std::memory_order_relaxed);
      }
      task();
    }
  }

  omblen::Mutex mutex_;
  omblen::CondVar ready_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  std::atomic<std::size_t> queued_{0};  // tasks_.size(), read without the lock
  std::vector<std::thread> threads_;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

// The threads of one Router::Runs::slow route, and how many of its requests
// it holds (running or waiting for one of them): a bound, so that callers
// who pile up on a resource that hangs are told to come back instead of
// waiting without end.
struct SlowShare {
  HandlerPool pool;
  std::size_t bound = 0;
  std::atomic<std::size_t> held{0};

  bool admit() {
    if (held.fetch_add(1, std::memory_order_relaxed) < bound) return true;
    held.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
};

}  // namespace

namespace {
std::size_t default_max_connections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024 - DESCRIPTOR_RESERVE;
  const rlim_t soft = rl.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : rl.rlim_cur;
  if (soft > 2 * DESCRIPTOR_RESERVE) return static_cast<std::size_t>(soft - DESCRIPTOR_RESERVE);
  return std::max<std::size_t>(1, static_cast<std::size_t>(soft / 2));
}
}  // namespace

struct detail::ServerState : std::enable_shared_from_this<detail::ServerState> {
  ServerOptions options;
  std::shared_ptr<const Router> router;
  // The control loop, run by the thread that calls run(): accepting, signals,
  // the restart trigger and the drain. It never runs a request handler, so a
  // handler that takes long never holds up new connections.
  net::io_context ioc{1};
  std::vector<std::unique_ptr<Worker>> workers;
  HandlerPool handlers;
  // One per slow route of the router, started by run().
  std::vector<std::unique_ptr<SlowShare>> slow_shares;
  std::size_t next_worker = 0;
  tcp::acceptor acceptor{ioc};
  net::signal_set signals{ioc};
  net::steady_timer trigger_timer{ioc};
  net::steady_timer drain_timer{ioc};
  std::atomic<bool> stopping{false};
  std::atomic<StopReason> reason{StopReason::Requested};
  std::optional<std::int64_t> trigger_mtime;  // nanoseconds; absent when the file did not exist
  bool trigger_read = false;                  // trigger_mtime holds the reading taken at listen()

  omblen::Mutex sessions_mutex;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions GUARDED_BY(sessions_mutex);
  // Connections without a finished handshake by the order of their accept:
  // at the connection limit the one that has waited longest makes room.
  std::map<std::uint64_t, std::weak_ptr<SessionBase>> unready GUARDED_BY(sessions_mutex);
  std::uint64_t accepted GUARDED_BY(sessions_mutex) = 0;
  // Open connections by SessionBase::client.
  std::unordered_map<std::string, std::size_t> clients GUARDED_BY(sessions_mutex);
  // Connections closed over their certificate's share since the last line
  // that said so, and when that was.
  unsigned long over_share GUARDED_BY(sessions_mutex) = 0;
  Clock::time_point last_share_line GUARDED_BY(sessions_mutex){};

  std::size_t max_connections;
  std::size_t max_per_client;
  // The context of new connections (set_tls swaps it).
  std::mutex tls_mutex;
  std::shared_ptr<TlsContext> tls;
  // Control loop only.
  int reserve_fd = -1;  // given up to accept (and close) a connection when out of descriptors
  net::steady_timer housekeeping{ioc};
  std::size_t peak_connections = 0;  // since memory was last given back
  Clock::time_point last_limit_line{};
  unsigned long evicted = 0, idle_closed = 0, refused = 0;
  Clock::time_point last_accept_line{};
  unsigned long accept_failures = 0;
  bool reloading = false, reload_again = false;
  std::thread reload_thread;  // joined at the end of run()

  // How long a connection's timer waits at most: the shortest of the limits
  // that every connection goes through.
  std::chrono::milliseconds check_every;

  ServerState(ServerOptions o, std::shared_ptr<const Router> r)
      : options(std::move(o)),
        router(std::move(r)),
        max_connections(options.max_connections ? options.max_connections : default_max_connections()),
        max_per_client(options.max_connections_per_client
                           ? options.max_connections_per_client
                           : std::clamp<std::size_t>(max_connections / 4, 1, DEFAULT_CONNECTIONS_PER_CLIENT)),
        tls(options.tls),
        check_every(
            std::max(std::chrono::milliseconds(1),
                     std::min({options.handshake_timeout, options.request_timeout, options.idle_timeout}))) {
    for (unsigned i = 0; i < std::max(1u, options.threads); ++i)
      workers.push_back(std::make_unique<Worker>());
    reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  ~ServerState() {
    if (reload_thread.joinable()) reload_thread.join();  // run() ended by an exception
    if (reserve_fd >= 0) ::close(reserve_fd);
  }

  // The loop for the next connection: the one with the fewest connections,
  // starting the search after the last choice.
  Worker& pick_worker() {
    const std::size_t n = workers.size();
    Worker* best = nullptr;
    for (std::size_t k = 0; k < n; ++k) {
      Worker* w = workers[(next_worker + k) % n].get();
      if (!best ||
          w->sessions.load(std::memory_order_relaxed) < best->sessions.load(std::memory_order_relaxed))
        best = w;
    }
    next_worker = (next_worker + 1) % n;
    return *best;
  }

  void release_workers() {
    for (auto& w : workers) w->guard.reset();
  }
  void stop_all() {
    ioc.stop();
    for (auto& w : workers)
      if (w->ioc) w->ioc->stop();
  }

  // Counts the connection under `client` (its address).
  void add_session(SessionBase* s, std::weak_ptr<SessionBase> w, std::string client) {
    omblen::MutexLock g(sessions_mutex);
    s->accepted_as = ++accepted;
    unready.emplace(s->accepted_as, w);
    sessions.emplace(s, std::move(w));
    if (!client.empty()) ++clients[client];
    s->client = std::move(client);
  }
  void uncount_client(SessionBase* s) REQUIRES(sessions_mutex) {
    if (s->client.empty()) return;
    if (auto it = clients.find(s->client); it != clients.end() && --it->second == 0) clients.erase(it);
    s->client.clear();
  }
  // The connection has finished its handshake (or, without TLS, sent
  // bytes). With an `identity` (its certificate's) it is counted under that
  // from now on; false when that identity holds its share already, and the
  // connection must close.
  bool session_ready(SessionBase* s, std::string identity = {});
  // Logs, once a second at most, that a client (named by `who`) had a
  // connection closed over its share.
  void note_over_share(const std::string& who);
  void remove_session(SessionBase* s) {
    omblen::MutexLock g(sessions_mutex);
    if (s->accepted_as) unready.erase(s->accepted_as);
    uncount_client(s);
    sessions.erase(s);
    // The drain timer is the last work keeping run() alive once stopping.
    if (sessions.empty() && stopping.load()) net::post(ioc, [this] { drain_timer.cancel(); });
  }

  void do_accept();
  void on_accept(Worker& worker, beast::error_code ec, Socket socket);
  bool make_room(const std::string& client);
  enum class Limited { Evicted, IdleClosed, Refused };
  void note_limit(Limited what);
  void on_accept_error(beast::error_code ec);
  void keep_house();
  void begin_stop(StopReason why);
  void wait_signal();
  void reload();
  std::shared_ptr<TlsContext> current_tls() {
    std::lock_guard<std::mutex> g(tls_mutex);
    return tls;
  }
  void watch_trigger();
  static std::optional<std::int64_t> read_mtime(const std::string& path);
};

const char* to_string(HandshakeResult result) {
  switch (result) {
    case HandshakeResult::Ok:
      return "ok";
    case HandshakeResult::NoCertificate:
      return "no certificate";
    case HandshakeResult::UnknownCa:
      return "unknown CA";
    case HandshakeResult::Expired:
      return "expired";
    case HandshakeResult::ProtocolVersion:
      return "protocol version";
    case HandshakeResult::Timeout:
      return "timeout";
    case HandshakeResult::Other:
      break;
  }
  return "other";
}

namespace {

// Fills a Request from a parsed Beast request.
Request to_request(http::request<http::string_body>& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& field : msg) req.headers.add(std::string(field.name_string()), std::string(field.value()));
  req.body = std::move(msg.body());
  return req;
}

// The Date field's value (IMF-fixdate), formatted once per second per thread.
std::string_view http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm t{};
    ::gmtime_r(&now, &t);
    length = fmt::format_to_n(text, sizeof text, "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[t.tm_wday],
                              t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec)
                 .size;
    cached = now;
  }
  return {text, length};
}

// A name from a certificate, or nothing when it holds a NUL (which would let
// "a.example\0.evil" pass for "a.example").
std::optional<std::string> asn1_text(const ASN1_STRING* value) {
  if (!value) return std::nullopt;
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

void read_certificate(Peer& peer, X509* cert) {
  if (X509_NAME* name = X509_get_subject_name(cert)) {
    if (BIO* bio = BIO_new(BIO_s_mem())) {
      if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        if (n > 0) peer.subject.assign(data, static_cast<std::size_t>(n));
      }
      BIO_free(bio);
    }
    int last = -1;
    for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) last = i;
    if (last >= 0)
      if (auto cn = asn1_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last))))
        peer.common_name = *cn;
  }
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)) {
    if (char* hex = BN_bn2hex(bn)) {
      peer.serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(bn);
  }
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      if (auto text = asn1_text(gn->d.dNSName)) peer.dns_names.push_back(std::move(*text));
    } else if (gn->type == GEN_URI) {
      if (auto text = asn1_text(gn->d.uniformResourceIdentifier)) peer.uri_names.push_back(std::move(*text));
    }
  }
  GENERAL_NAMES_free(names);
}

std::shared_ptr<const Peer> make_peer(Socket& socket, X509* cert) {
  auto peer = std::make_shared<Peer>();
  beast::error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (!ec) {
    const net::ip::address a = ep.address();
    peer->address = a.is_v6() && a.to_v6().is_v4_mapped()
                        ? net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string()
                        : a.to_string();
    peer->port = ep.port();
  }
  if (cert) read_certificate(*peer, cert);
  return peer;
}

// The keys that clients are counted under: "a" and the address's bytes (an
// IPv4 address mapped into IPv6 as the IPv4 one), "c" and the SHA-256 of the
// certificate. Empty when not known.
std::string address_key(Socket& socket) {
  beast::error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return {};
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  std::string key = "a";
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    key.append(bytes.begin(), bytes.end());
  } else {
    const auto bytes = a.to_v6().to_bytes();
    key.append(bytes.begin(), bytes.end());
  }
  return key;
}

std::string certificate_key(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  std::string key = "c";
  key.append(reinterpret_cast<const char*>(md), n);
  return key;
}

// Why a handshake failed, from the TLS layer's error and the verification
// result.
HandshakeResult handshake_result(beast::error_code ec, SSL* ssl, bool timed_out) {
  if (!ec) return HandshakeResult::Ok;
  if (timed_out) return HandshakeResult::Timeout;
  if (ec.category() != net::error::get_ssl_category()) return HandshakeResult::Other;
  switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
      return HandshakeResult::NoCertificate;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
      return HandshakeResult::ProtocolVersion;
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
      switch (ssl ? SSL_get_verify_result(ssl) : X509_V_OK) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
          return HandshakeResult::Expired;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
          return HandshakeResult::UnknownCa;
        default:
          return HandshakeResult::Other;
      }
    default:
      return HandshakeResult::Other;
  }
}

// ---------------------------------------------------------------------------
// TLS over the socket's descriptor

// The socket as OpenSSL's transport: send with MSG_NOSIGNAL, so that writing
// to a peer that has gone fails rather than raising SIGPIPE in the process.
int socket_bio_write(BIO* bio, const char* data, int size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int socket_bio_read(BIO* bio, char* data, int size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do n = ::recv(fd, data, static_cast<std::size_t>(size), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  if (n == 0 && size > 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

long socket_bio_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:  // tells an end of the stream from a failed read
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int socket_bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The descriptor stays the socket's to close.
BIO* socket_bio(int fd) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "omblen socket");
    if (m) {
      BIO_meth_set_write(m, socket_bio_write);
      BIO_meth_set_read(m, socket_bio_read);
      BIO_meth_set_ctrl(m, socket_bio_ctrl);
      BIO_meth_set_create(m, socket_bio_create);
    }
    return m;
  }();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (bio) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return bio;
}

// OpenSSL reads and writes the non-blocking socket itself; the loop only waits
// for readiness. With SSL_MODE_RELEASE_BUFFERS an idle connection then holds
// no record buffer at all, where a memory-BIO stream keeps four of some 17 KiB
// each for its whole life.
class TlsStream {
 public:
  using executor_type = Executor;

  // Takes the socket over. Throws std::bad_alloc when OpenSSL has no memory
  // for the connection.
  TlsStream(Socket socket, SSL_CTX* ctx) : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
    BIO* bio = ssl_ ? socket_bio(socket_.native_handle()) : nullptr;
    if (!bio) throw std::bad_alloc();
    beast::error_code ignored;
    if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ignored);
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_accept_state(ssl_.get());
    SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                 SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A record's header and body in one system call, not two.
    SSL_set_read_ahead(ssl_.get(), 1);
  }

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }
  SSL* native_handle() { return ssl_.get(); }
  // Decrypted bytes that the socket's readiness cannot show.
  bool has_pending() { return SSL_has_pending(ssl_.get()) == 1; }

  template <class Token>
  auto async_handshake(Token&& token) {
    return async_without_data(Op::Handshake, std::forward<Token>(token));
  }

  // Sends close_notify and waits for the peer's (or its end of the stream).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return async_without_data(Op::Shutdown, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          net::mutable_buffer first;
          for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it)
            if ((first = *it).size() > 0) break;
          run(Op::Read, first.data(), first.size(), std::move(handler));
        },
        token, buffers);
  }

  // Writes from the first 16 KiB of the buffers as one record: Beast hands an
  // answer over in many small pieces, and a record for each would cost a
  // system call and an encryption each.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::size_t size = 0, pieces = 0;
          const void* only = nullptr;
          for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b) && size < kRecord;
               ++it) {
            const net::const_buffer piece = *it;
            if (piece.size() == 0) continue;
            if (pieces++ == 0) only = piece.data();
            size += piece.size();
          }
          size = std::min(size, kRecord);
          if (pieces > 1) {
            // Gathered into the thread's buffer, which other connections of
            // the loop use too: a write that must wait keeps its own copy.
            net::buffer_copy(net::buffer(scratch(), size), b);
            only = scratch();
          }
          run(Op::Write, const_cast<void*>(only), size, std::move(handler));
        },
        token, buffers);
  }

 private:
  enum class Op { Handshake, Read, Write, Shutdown };

  // An operation that moves no bytes of the caller's, completing with its
  // error alone.
  template <class Token>
  auto async_without_data(Op op, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code)>(
        [this, op](auto handler) {
          run(op, nullptr, 0,
              [h = std::move(handler)](beast::error_code ec, std::size_t) mutable { std::move(h)(ec); });
        },
        token);
  }
  static constexpr std::size_t kRecord = 16384;

  static char* scratch() {
    thread_local std::unique_ptr<char[]> buffer(new char[kRecord]);
    return buffer.get();
  }

  // One attempt at the operation; waits for the readiness OpenSSL asks for
  // and tries again, until it ends.
  template <class Handler>
  void run(Op op, void* data, std::size_t size, Handler&& handler) {
    attempt(op, data, size, std::forward<Handler>(handler), false);
  }

  template <class Handler>
  void attempt(Op op, void* data, std::size_t size, Handler&& handler, bool waited) {
    // The descriptor's number may belong to another connection once closed.
    if (!socket_.is_open())
      return complete(std::forward<Handler>(handler), net::error::operation_aborted, 0, waited);
    if ((op == Op::Read || op == Op::Write) && size == 0)
      return complete(std::forward<Handler>(handler), {}, 0, waited);
    ERR_clear_error();
    errno = 0;
    int r = 0;
    std::size_t n = 0;
    bool wait_for_close = false;
    switch (op) {
      case Op::Handshake:
        r = SSL_do_handshake(ssl_.get());
        break;
      case Op::Read:
        r = SSL_read_ex(ssl_.get(), data, size, &n);
        break;
      case Op::Write:
        r = SSL_write_ex(ssl_.get(), data, size, &n);
        break;
      case Op::Shutdown:
        r = SSL_shutdown(ssl_.get());
        if (r == 0) {
          // close_notify is out: the peer sees the stream end too, and its
          // close_notify or its end of the stream ends the wait.
          if (!sent_fin_) {
            sent_fin_ = true;
            beast::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_send, ignored);
          }
          r = SSL_shutdown(ssl_.get());
          wait_for_close = r == 0;
        }
        break;
    }
    const int saved = errno;
    if (r > 0) {
      held_.reset();
      return complete(std::forward<Handler>(handler), {}, n, waited);
    }
    const int error = wait_for_close ? SSL_ERROR_WANT_READ : SSL_get_error(ssl_.get(), r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      if (op == Op::Write && !held_ && data == scratch()) {
        // OpenSSL asks for the same bytes again; the thread's buffer will
        // hold another connection's by then.
        held_.reset(new char[size]);
        std::memcpy(held_.get(), data, size);
        data = held_.get();
      }
      return socket_.async_wait(
          error == SSL_ERROR_WANT_READ ? Socket::wait_read : Socket::wait_write,
          [this, op, data, size, h = std::forward<Handler>(handler)](beast::error_code ec) mutable {
            if (ec) {
              held_.reset();
              return complete(std::move(h), ec, 0, true);
            }
            attempt(op, data, size, std::move(h), true);
          });
    }
    held_.reset();
    complete(std::forward<Handler>(handler), failure(error, saved), 0, waited);
  }

  // The error of a failed call, in the codes the Asio stream gave.
  static beast::error_code failure(int error, int saved) {
    const unsigned long first = ERR_get_error();
    ERR_clear_error();
    switch (error) {
      case SSL_ERROR_ZERO_RETURN:
        return net::error::eof;
      case SSL_ERROR_SYSCALL:
        if (first) break;
        // The peer went without close_notify, or the socket failed.
        if (saved == 0 || saved == EPIPE || saved == ECONNRESET) return net::ssl::error::stream_truncated;
        return {saved, net::error::get_system_category()};
      case SSL_ERROR_SSL:
        if (ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
          return net::ssl::error::stream_truncated;
        break;
      default:
        break;
    }
    if (!first) return net::ssl::error::stream_truncated;
    return {static_cast<int>(first), net::error::get_ssl_category()};
  }

  // A result ready at once goes through the loop, as Asio's own operations
  // do: the caller's handler never runs inside the call that started it.
  template <class Handler>
  void complete(Handler&& handler, beast::error_code ec, std::size_t n, bool waited) {
    if (waited) return std::forward<Handler>(handler)(ec, n);
    net::post(socket_.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
  }

  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  Socket socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::unique_ptr<char[]> held_;  // a gathered write's bytes while it waits
  bool sent_fin_ = false;
};

// What a connection is waiting for, and so what its time limit means.
enum class Phase { None, Handshake, Read, Write, Shutdown, Linger };

template <class Derived>
class Session : public SessionBase {
 public:
  Session(std::shared_ptr<detail::ServerState> server, Worker& worker)
      : server_(std::move(server)), worker_(worker), executor_(worker.ioc->get_executor()) {
    worker_.sessions.fetch_add(1, std::memory_order_relaxed);
  }
  ~Session() override {
    worker_.sessions.fetch_sub(1, std::memory_order_relaxed);
    server_->remove_session(this);
  }

  // Called from other threads: they use only the loop's executor, never the
  // socket (whose TLS stream may be in the making).
  void close_if_idle() override {
    net::post(executor_, [self = derived().shared_from_this()] {
      if (!self->handling_ && !self->reading_request()) self->abort_socket();
    });
  }
  void abort() override {
    net::post(executor_, [self = derived().shared_from_this()] { self->abort_socket(); });
  }

 protected:
  Derived& derived() { return static_cast<Derived&>(*this); }

  // --- time limits -----------------------------------------------------------------
  // One timer per connection, armed lazily: a new limit only moves the
  // deadline, and the timer, which never waits longer than the shortest
  // configured limit, checks the deadline when it fires. A keep-alive
  // connection thus touches its timer about once per shortest limit rather
  // than for every read and write.
  void set_deadline(Phase phase, std::chrono::milliseconds limit) {
    phase_ = phase;
    const auto now = Clock::now();
    deadline_ = now + limit;
    if (!armed_ || deadline_ < expiry_) arm(std::min(deadline_, now + server_->check_every));
  }

  void arm(Clock::time_point at) {
    if (!timer_) timer_.emplace(derived().socket().get_executor());
    armed_ = true;
    expiry_ = at;
    const unsigned long generation = ++timer_generation_;
    timer_->expires_at(at);
    timer_->async_wait([self = derived().shared_from_this(), generation](beast::error_code ec) {
      self->on_timer(ec, generation);
    });
  }

  void on_timer(beast::error_code ec, unsigned long generation) {
    if (generation != timer_generation_) return;  // re-armed or stopped since
    armed_ = false;
    if (ec || phase_ == Phase::None) return;
    const auto now = Clock::now();
    if (now < deadline_) return arm(std::min(deadline_, now + server_->check_every));
    if (phase_ == Phase::Handshake) handshake_timed_out_ = true;
    if (phase_ != Phase::Read) return abort_socket();  // handshake, write, shutdown, linger
    // A read past its limit is cancelled so that it can be answered 408. It
    // may be between two reads of the socket, with nothing to cancel: cancel
    // again shortly until it has ended; after five seconds more, close.
    read_timed_out_ = true;
    if (now >= deadline_ + std::chrono::seconds(5)) return abort_socket();
    beast::error_code ignored;
    derived().socket().cancel(ignored);
    arm(now + std::chrono::milliseconds(20));
  }

  void stop_deadline() {
    phase_ = Phase::None;
    if (!armed_) return;
    armed_ = false;
    ++timer_generation_;
    timer_->cancel();
  }

  // Whether a request has begun to arrive (it is then read and answered at
  // stop, within the drain time).
  bool reading_request() {
    if (phase_ != Phase::Read) return false;
    if ((parser_ && parser_->got_some()) || buffer_.size() > 0 || derived().buffered()) return true;
    beast::error_code ec;
    return derived().socket().available(ec) > 0 && !ec;
  }

  // Ends whatever is pending on the connection: its handlers see an error.
  void abort_socket() {
    beast::error_code ignored;
    derived().socket().cancel(ignored);
    derived().socket().close(ignored);
  }

  // The connection is done with: nothing keeps it alive any longer.
  void finish() {
    idle_since.store(0, std::memory_order_relaxed);
    stop_deadline();
    abort_socket();
  }

  // --- requests --------------------------------------------------------------------
  void do_read() {
    if (server_->stopping.load()) return derived().do_close();
    // A large header grew the buffer; an idle connection keeps none of that.
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
    parser_.emplace();
    header_checked_ = false;
    read_timed_out_ = false;
    started_set_ = false;
    set_deadline(Phase::Read,
                 requests_ == 0 ? server_->options.request_timeout : server_->options.idle_timeout);
    idle_since.store(std::max<std::int64_t>(1, Clock::now().time_since_epoch().count()),
                     std::memory_order_relaxed);
    parse();
  }

  // Feeds the parser what the buffer holds, reading more while it needs more.
  // Beast's own read loop buffers a chunk-size line until its end arrives,
  // however long it grows; this one bounds it.
  void parse() {
    if (!started_set_ && buffer_.size() > 0) {
      started_set_ = true;
      started_ = Clock::now();
    }
    for (;;) {
      if (!header_checked_ && parser_->is_header_done()) {
        header_checked_ = true;
        idle_since.store(0, std::memory_order_relaxed);
        if (int status = refusal(); status != 0) return send_error(status);
        parser_->eager(true);
        if (expects_continue()) return send_continue();
      }
      if (parser_->is_done()) return on_request();
      if (buffer_.size() == 0) return read_some();
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        // Unparsed bytes in a chunked body are an unfinished chunk-size line
        // (with its extensions) or trailer.
        if (parser_->is_header_done() && parser_->chunked() && buffer_.size() > CHUNK_FRAMING_LIMIT)
          return send_error(400);
        return read_some();
      }
      if (ec) return on_read_error(ec);
    }
  }

  void read_some() {
    derived().stream().async_read_some(
        buffer_.prepare(beast::read_size(buffer_, kReadSize)),
        [self = derived().shared_from_this()](beast::error_code ec, std::size_t n) {
          self->on_read_some(ec, n);
        });
  }

  void on_read_some(beast::error_code ec, std::size_t n) {
    buffer_.commit(n);
    if (n > 0 && !ready_) {
      ready_ = true;
      server_->session_ready(this);
    }
    if (ec == net::error::eof && parser_->got_some() && !parser_->is_done()) {
      parser_->put_eof(ec);
      if (!ec) ec = http::error::partial_message;
    }
    if (ec) return on_read_error(ec);
    parse();
  }

  // The status that refuses a request from its header alone, or 0.
  int refusal() const {
    const auto& h = parser_->get();
    // One Host, and HTTP/1.1 must send it.
    const std::size_t hosts = h.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && h.version() >= 11)) return 400;
    // A body whose last coding is not chunked has no length that can be
    // known; reading on would take its bytes for the next request.
    // (The parser's reading, which takes "chunked" only once and last.)
    if (h.count(http::field::transfer_encoding) != 0 && !parser_->chunked()) return 400;
    return 0;
  }

  bool expects_continue() const {
    const auto& h = parser_->get();
    return h.version() >= 11 && !parser_->is_done() && beast::iequals(h[http::field::expect], "100-continue");
  }

  void send_continue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(derived().stream(), net::buffer(kContinue.data(), kContinue.size()),
                     [self = derived().shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->on_read_error(ec);
                       self->parse();
                     });
  }

  void on_read_error(beast::error_code ec) {
    phase_ = Phase::None;
    if (read_timed_out_ && ec == net::error::operation_aborted) ec = beast::error::timeout;
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted || ec == net::error::eof ||
        ec == net::ssl::error::stream_truncated)
      return derived().do_close();
    if (ec == http::error::header_limit) return send_error(431);
    if (ec == http::error::body_limit) return send_error(413);
    if (ec == beast::error::timeout) {
      if (parser_ && parser_->got_some()) return send_error(408);
      return derived().do_close();
    }
    if (ec.category() == http::make_error_code(http::error::bad_method).category()) return send_error(400);
    derived().do_close();
  }

  void on_request() {
    phase_ = Phase::None;
    ++requests_;
    handling_ = true;
    http::request<http::string_body> msg = parser_->release();
    bool keep_alive = msg.keep_alive();
    unsigned version = msg.version();
    const bool head = msg.method() == http::verb::head;
    Request req = to_request(msg);
    req.peer = peer();
    if (server_->options.handlers_on_loop || server_->router->runs_on_loop(req)) {
      Response resp = answer(req);
      begin_exchange(std::move(req.method), std::move(req.path), std::move(req.route),
                     std::move(req.request_id));
      exchange_.client_allowed = req.client_allowed;
      return write_response(resp, version, keep_alive && !server_->stopping.load(), head);
    }
    SlowShare* share = nullptr;
    if (const std::optional<std::size_t> n = server_->router->slow_share(req)) {
      share = server_->slow_shares[*n].get();
      if (!share->admit()) {
        Response resp = busy(req);
        begin_exchange(std::move(req.method), std::move(req.path), {}, std::move(req.request_id));
        return write_response(resp, version, keep_alive && !server_->stopping.load(), head);
      }
    }
    auto loop = executor_;
    // The guard keeps the loop running, even when stopping, until the answer
    // is back on it.
    HandlerPool& pool = share ? share->pool : server_->handlers;
    pool.submit([self = derived().shared_from_this(), work = net::make_work_guard(loop), req = std::move(req),
                 keep_alive, version, head, share]() mutable {
      auto resp = std::make_shared<Response>(self->answer(req));
      if (share) share->held.fetch_sub(1, std::memory_order_relaxed);
      net::post(work.get_executor(),
                [self = std::move(self), resp, keep_alive, version, head, method = std::move(req.method),
                 path = std::move(req.path), route = std::move(req.route), id = std::move(req.request_id),
                 allowed = req.client_allowed]() mutable {
                  self->begin_exchange(std::move(method), std::move(path), std::move(route), std::move(id));
                  self->exchange_.client_allowed = allowed;
                  self->write_response(*resp, version, keep_alive && !self->server_->stopping.load(), head);
                });
    });
  }

  // The router's answer to `req`, given a request id (kept in `req`) when
  // the server hands them out.
  Response answer(Request& req) {
    if (!server_->options.request_ids) return server_->router->handle(req);
    const std::optional<std::string> given = req.header(REQUEST_ID_HEADER);
    req.request_id = request_id_for(given ? std::optional<std::string_view>(*given) : std::nullopt);
    Response resp;
    {
      log::RequestIdScope scope(req.request_id);
      resp = server_->router->handle(req);
    }
    resp.set_header(REQUEST_ID_HEADER, req.request_id);
    return resp;
  }

  // The answer when the share of `req`'s route is full: 503 with the time
  // after which to try again.
  Response busy(Request& req) {
    Response resp;
    resp.status = 503;
    resp.body = error_body(503, "RESOURCE_BUSY",
                           "This resource is answering as many requests as it takes at once; retry later");
    resp.set_header("Retry-After", std::to_string(server_->options.busy_retry_after.count()));
    if (server_->options.request_ids) {
      const std::optional<std::string> given = req.header(REQUEST_ID_HEADER);
      req.request_id = request_id_for(given ? std::optional<std::string_view>(*given) : std::nullopt);
      resp.set_header(REQUEST_ID_HEADER, req.request_id);
    }
    return resp;
  }

  void send_error(int status) {
    phase_ = Phase::None;
    handling_ = true;
    linger_ = true;
    const bool header = parser_ && parser_->is_header_done();
    const bool head = header && parser_->get().method() == http::verb::head;
    // The request line is known once it has arrived, even when what follows
    // was refused.
    // The parser holds the fields it has read whole (none when the header
    // was too large to read).
    std::string id;
    if (server_->options.request_ids) {
      std::optional<std::string_view> given;
      if (parser_) {
        const auto& h = parser_->get();
        if (auto it = h.find(beast::string_view(REQUEST_ID_HEADER.data(), REQUEST_ID_HEADER.size()));
            it != h.end())
          given = std::string_view(it->value().data(), it->value().size());
      }
      id = request_id_for(given);
    }
    if (parser_ && !parser_->get().method_string().empty()) {
      const auto raw = parser_->get().target();
      std::string_view target(raw.data(), raw.size());
      target = target.substr(0, target.find('?'));
      begin_exchange(std::string(parser_->get().method_string()), percent_decode(target), {}, id);
    } else {
      begin_exchange({}, {}, {}, id);
    }
    Response resp;
    resp.status = status;
    resp.body = error_body(status);
    if (!id.empty()) resp.set_header(REQUEST_ID_HEADER, std::move(id));
    write_response(resp, 11, false, head);
  }

  // Takes the answer's body over rather than copying it. The answer to HEAD
  // keeps its status and header fields, Content-Length included, without the
  // body.
  void write_response(Response& r, unsigned version, bool keep_alive, bool head) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version);
    res->result(static_cast<http::status>(r.status));
    const std::string_view date = http_date();
    res->set(http::field::date, beast::string_view(date.data(), date.size()));
    res->set(http::field::content_type, r.content_type);
    for (const auto& [name, value] : r.headers.fields()) res->set(name, value);
    res->body() = std::move(r.body);
    exchange_.status = r.status;
    res->keep_alive(keep_alive);
    res->prepare_payload();
    if (head) res->body().clear();
    set_deadline(Phase::Write, server_->options.request_timeout);
    http::async_write(derived().stream(), *res,
                      [self = derived().shared_from_this(), res](beast::error_code ec, std::size_t n) {
                        self->on_write(ec, res->need_eof(), n);
                      });
  }

  // --- what observers are told -------------------------------------------------------
  const std::shared_ptr<const Peer>& peer() {
    if (!peer_) peer_ = make_peer(derived().socket(), derived().peer_certificate());
    return peer_;
  }

  void begin_exchange(std::string method, std::string path, std::string route, std::string request_id) {
    if (!server_->options.on_exchange) return;
    reporting_ = true;
    exchange_.method = std::move(method);
    exchange_.path = std::move(path);
    exchange_.route = std::move(route);
    exchange_.request_id = std::move(request_id);
    exchange_.client_allowed.reset();
  }

  void report_exchange(beast::error_code ec, std::size_t written) {
    if (!reporting_) return;
    reporting_ = false;
    exchange_.bytes = written;
    exchange_.written = !ec;
    exchange_.duration = std::chrono::duration_cast<std::chrono::microseconds>(
        Clock::now() - (started_set_ ? started_ : Clock::now()));
    exchange_.peer = peer();
    try {
      server_->options.on_exchange(exchange_);
    } catch (...) {
    }
    exchange_.peer.reset();
  }

  void on_write(beast::error_code ec, bool close, std::size_t written) {
    report_exchange(ec, written);
    phase_ = Phase::None;
    handling_ = false;
    if (ec) return derived().do_close();
    if (linger_) return do_linger();
    if (close || server_->stopping.load()) return derived().do_close();
    do_read();
  }

  // After refusing a request whose rest is still arriving, read and discard
  // for a moment before closing: closing with unread input makes the kernel
  // reset the connection, and the client would lose the answer.
  void do_linger() {
    if (!discard_) {
      discard_ = std::make_unique<char[]>(kDiscardSize);
      set_deadline(Phase::Linger, std::chrono::seconds(1));
    }
    derived().stream().async_read_some(
        net::buffer(discard_.get(), kDiscardSize),
        [self = derived().shared_from_this()](beast::error_code ec, std::size_t n) {
          self->lingered_ += n;
          if (ec || self->lingered_ > kLingerLimit) return self->derived().do_close();
          self->do_linger();
        });
  }

  std::shared_ptr<detail::ServerState> server_;
  Worker& worker_;
  Executor executor_;  // the loop's
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Timer> timer_;
  Phase phase_ = Phase::None;
  Clock::time_point deadline_{};
  Clock::time_point expiry_{};
  bool armed_ = false;
  unsigned long timer_generation_ = 0;
  bool read_timed_out_ = false;
  bool header_checked_ = false;
  bool ready_ = false;  // told the server that the handshake is done
  bool handshake_timed_out_ = false;
  std::shared_ptr<const Peer> peer_;  // made on first use
  Exchange exchange_;
  bool reporting_ = false;  // exchange_ is being answered
  bool started_set_ = false;
  Clock::time_point started_{};  // the current request's first byte
  static constexpr std::size_t kReadSize = 65536;
  static constexpr std::size_t kIdleBuffer = 4096;
  static constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;
  static constexpr std::size_t kDiscardSize = 16384;
  bool handling_ = false;
  bool linger_ = false;
  std::size_t lingered_ = 0;
  std::unique_ptr<char[]> discard_;
  unsigned long requests_ = 0;
};

class PlainSession : public Session<PlainSession>, public std::enable_shared_from_this<PlainSession> {
 public:
  PlainSession(Socket socket, std::shared_ptr<detail::ServerState> server, Worker& worker)
      : Session(std::move(server), worker), socket_(std::move(socket)) {}

  Socket& stream() { return socket_; }
  Socket& socket() { return socket_; }
  X509* peer_certificate() { return nullptr; }
  bool buffered() { return false; }
  void run(std::string client) {
    server_->add_session(this, weak_from_this(), std::move(client));
    net::dispatch(socket_.get_executor(),
                  beast::bind_front_handler(&PlainSession::do_read, shared_from_this()));
  }
  void do_close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    finish();
  }

 private:
  friend class Session<PlainSession>;
  Socket socket_;
};

class TlsSession : public Session<TlsSession>, public std::enable_shared_from_this<TlsSession> {
 public:
  TlsSession(Socket socket, std::shared_ptr<TlsContext> tls, std::shared_ptr<detail::ServerState> server,
             Worker& worker)
      : Session(std::move(server), worker), socket_(std::move(socket)), tls_(std::move(tls)) {}

  TlsStream& stream() { return *stream_; }
  Socket& socket() { return stream_ ? stream_->socket() : socket_; }
  X509* peer_certificate() { return stream_ ? SSL_get0_peer_certificate(stream_->native_handle()) : nullptr; }
  bool buffered() { return stream_ && stream_->has_pending(); }
  void run(std::string client) {
    server_->add_session(this, weak_from_this(), std::move(client));
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->set_deadline(Phase::Handshake, self->server_->options.handshake_timeout);
      self->wait_first_bytes();
    });
  }
  // The TLS state is made only once the client sends something: a connection
  // that never does costs little, and one that closes at once has had no
  // handshake.
  void wait_first_bytes() {
    socket_.async_wait(Socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) {
        char byte;
        const ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
          return self->wait_first_bytes();
        if (n > 0) return self->begin_handshake();
      }
      if (self->handshake_timed_out_) self->report_handshake(ec ? ec : net::error::operation_aborted);
      self->finish();
    });
  }
  void begin_handshake() {
    try {
      stream_.emplace(std::move(socket_), tls_->ctx.native_handle());
    } catch (const std::bad_alloc&) {
      logger().warning("No memory for a TLS connection; closing it");
      stream_.reset();
      return finish();
    }
    stream_->async_handshake(beast::bind_front_handler(&TlsSession::on_handshake, shared_from_this()));
  }
  void report_handshake(beast::error_code ec) {
    if (!server_->options.on_handshake) return;
    Handshake h;
    const std::shared_ptr<const Peer>& p = peer();
    h.address = p->address;
    h.port = p->port;
    h.result = handshake_result(ec, stream_ ? stream_->native_handle() : nullptr, handshake_timed_out_);
    if (ec) h.detail = ec.message();
    try {
      server_->options.on_handshake(h);
    } catch (...) {
    }
  }
  void on_handshake(beast::error_code ec) {
    report_handshake(ec);
    if (ec) {
      // Refused in the handshake (no or bad client certificate, old protocol,
      // plain HTTP, too slow): nothing is answered.
      logger().debug("TLS handshake failed: {}", ec.message());
      return finish();
    }
    ready_ = true;
    if (!server_->session_ready(this, server_->max_per_client == NO_CLIENT_LIMIT
                                          ? std::string()
                                          : certificate_key(peer_certificate()))) {
      server_->note_over_share(peer()->subject);
      return do_close();
    }
    do_read();
  }
  void do_close() {
    if (closing_ || !stream_) return finish();
    closing_ = true;
    set_deadline(Phase::Shutdown, std::chrono::seconds(5));
    stream_->async_shutdown([self = shared_from_this()](beast::error_code) { self->finish(); });
  }

 private:
  friend class Session<TlsSession>;
  Socket socket_;                    // until the stream takes it over
  std::shared_ptr<TlsContext> tls_;  // the one in force when accepted
  std::optional<TlsStream> stream_;
  bool closing_ = false;
};

}  // namespace

void detail::ServerState::do_accept() {
  Worker& worker = pick_worker();
  acceptor.async_accept(worker.ioc->get_executor(),
                        [self = this, &worker](beast::error_code ec, Socket socket) {
                          self->on_accept(worker, ec, std::move(socket));
                        });
}

void detail::ServerState::on_accept(Worker& worker, beast::error_code ec, Socket socket) {
  if (stopping.load() || !acceptor.is_open()) return;
  if (ec) return on_accept_error(ec);
  std::string client = max_per_client == NO_CLIENT_LIMIT ? std::string() : address_key(socket);
  if (!make_room(client)) {
    note_limit(Limited::Refused);
    return do_accept();  // the new connection closes here
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (std::shared_ptr<TlsContext> tls = current_tls())
    std::make_shared<TlsSession>(std::move(socket), std::move(tls), shared_from_this(), worker)
        ->run(std::move(client));
  else
    std::make_shared<PlainSession>(std::move(socket), shared_from_this(), worker)->run(std::move(client));
  std::size_t open;
  {
    omblen::MutexLock g(sessions_mutex);
    open = sessions.size();
  }
  if (open < max_connections + kClosingSlack) return do_accept();
  // The connections closed to make room have not closed yet (their loops are
  // slow to get to it): wait a moment rather than run out of descriptors.
  auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(2));
  timer->async_wait([self = this, timer](beast::error_code) { self->do_accept(); });
}

// True when there is room for one more connection from `client`, if need be
// by closing another: over the client's share, its own that has waited
// longest for its handshake; at the connection limit, the one that has
// waited longest for its handshake, else the one that has waited longest for
// a request.
bool detail::ServerState::make_room(const std::string& client) {
  std::shared_ptr<SessionBase> victim;
  Limited what = Limited::Evicted;
  {
    omblen::MutexLock g(sessions_mutex);
    peak_connections = std::max(peak_connections, sessions.size() + 1);
    const auto counted = client.empty() ? clients.end() : clients.find(client);
    if (counted != clients.end() && counted->second >= max_per_client) {
      for (auto it = unready.begin(); !victim && it != unready.end();) {
        std::shared_ptr<SessionBase> s = it->second.lock();
        if (!s || s->client != client) {
          ++it;
          continue;
        }
        s->accepted_as = 0;
        it = unready.erase(it);
        victim = std::move(s);
      }
      if (!victim) return false;
    } else {
      if (sessions.size() < max_connections) return true;
      while (!victim && !unready.empty()) {
        victim = unready.begin()->second.lock();
        if (victim) victim->accepted_as = 0;
        unready.erase(unready.begin());
      }
      if (!victim) {
        // Every connection has finished its handshake: the longest without
        // a request goes. A scan, but only at the limit, and cheaper than
        // the handshake that the newcomer costs.
        SessionBase* longest = nullptr;
        std::int64_t since = std::numeric_limits<std::int64_t>::max();
        for (const auto& [s, weak] : sessions) {
          const std::int64_t t = s->idle_since.load(std::memory_order_relaxed);
          if (t != 0 && t < since && s->accepted_as == 0) {
            since = t;
            longest = s;
          }
        }
        if (longest) {
          longest->idle_since.store(0, std::memory_order_relaxed);  // not chosen twice
          victim = sessions[longest].lock();
          what = Limited::IdleClosed;
        }
      }
    }
  }
  if (!victim) return false;
  victim->abort();
  note_limit(what);
  return true;  // (the last reference may go here, outside the lock)
}

bool detail::ServerState::session_ready(SessionBase* s, std::string identity) {
  omblen::MutexLock g(sessions_mutex);
  if (s->accepted_as) unready.erase(s->accepted_as);
  s->accepted_as = 0;
  if (identity.empty()) return true;
  uncount_client(s);
  std::size_t& n = clients[identity];
  if (n >= max_per_client) return false;  // (n is at least 1: the entry stays)
  ++n;
  s->client = std::move(identity);
  return true;
}

void detail::ServerState::note_over_share(const std::string& who) {
  unsigned long closed;
  {
    omblen::MutexLock g(sessions_mutex);
    ++over_share;
    const auto now = Clock::now();
    if (now - last_share_line < std::chrono::seconds(1)) return;
    last_share_line = now;
    closed = std::exchange(over_share, 0);
  }
  logger().warning(
      "Connection limit per client {} reached by {}: {} connections closed after their handshake",
      max_per_client, who.empty() ? "a client without a certificate name" : who, closed);
}

void detail::ServerState::note_limit(Limited what) {
  ++(what == Limited::Refused ? refused : what == Limited::Evicted ? evicted : idle_closed);
  const auto now = Clock::now();
  if (now - last_limit_line < std::chrono::seconds(1)) return;
  last_limit_line = now;
  logger().warning(
      "Connection limit {} reached: {} connections closed before their handshake finished, {} idle "
      "connections closed, {} refused",
      max_connections, evicted, idle_closed, refused);
  evicted = idle_closed = refused = 0;
}

void detail::ServerState::on_accept_error(beast::error_code ec) {
  if (ec == net::error::operation_aborted) return;
  const auto now = Clock::now();
  ++accept_failures;
  if (now - last_accept_line >= std::chrono::seconds(1)) {
    last_accept_line = now;
    logger().warning("accept failed: {} ({} times since the last such line)", ec.message(), accept_failures);
    accept_failures = 0;
  }
  if ((ec == net::error::no_descriptors || ec.value() == ENFILE) && reserve_fd >= 0) {
    // Out of descriptors: the waiting connection would make every accept
    // fail at once. Give up the reserve to take it, and close it.
    ::close(reserve_fd);
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) ::close(fd);
    reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return do_accept();
    // Nothing was waiting: the kernel refuses an accept for want of a
    // descriptor before it looks for a connection. Wait for one to arrive.
    acceptor.async_wait(tcp::acceptor::wait_read, [self = this](beast::error_code e) {
      if (!e && !self->stopping.load()) self->do_accept();
    });
    return;
  }
  // Back off briefly rather than spin.
  auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(50));
  timer->async_wait([self = this, timer](beast::error_code) { self->do_accept(); });
}

// Once a second: memory that a burst of connections left free goes back to
// the system once the connections have gone.
void detail::ServerState::keep_house() {
  housekeeping.expires_after(std::chrono::seconds(1));
  housekeeping.async_wait([self = this](beast::error_code ec) {
    if (ec || self->stopping.load()) return;
    std::size_t open;
    {
      omblen::MutexLock g(self->sessions_mutex);
      open = self->sessions.size();
    }
    if (self->peak_connections >= open + kTrimAfter) {
#ifdef __GLIBC__
      ::malloc_trim(0);
#endif
      self->peak_connections = open;
    }
    self->keep_house();
  });
}

std::optional<std::int64_t> detail::ServerState::read_mtime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void detail::ServerState::watch_trigger() {
  trigger_timer.expires_after(options.trigger_poll);
  trigger_timer.async_wait([self = this](beast::error_code ec) {
    if (ec || self->stopping.load()) return;
    std::optional<std::int64_t> now = read_mtime(*self->options.restart_trigger);
    if (now != self->trigger_mtime && now.has_value()) {
      logger().info("Restart trigger {} changed; restarting", *self->options.restart_trigger);
      self->begin_stop(StopReason::Restart);
      return;
    }
    self->trigger_mtime = now;
    self->watch_trigger();
  });
}

void detail::ServerState::begin_stop(StopReason why) {
  if (stopping.exchange(true)) return;
  reason.store(why);
  if (options.on_drain) {
    try {
      options.on_drain(why);
    } catch (const std::exception& e) {
      logger().error("The drain hook failed: {}", e.what());
    } catch (...) {
      logger().error("The drain hook failed");
    }
  }
  beast::error_code ec;
  acceptor.close(ec);
  signals.cancel(ec);
  trigger_timer.cancel();
  housekeeping.cancel();
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    omblen::MutexLock g(sessions_mutex);
    for (auto& [ptr, weak] : sessions)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->close_if_idle();
  // The loops end by themselves once their last connection has closed.
  release_workers();
  if (live.empty()) return;
  drain_timer.expires_after(options.drain_timeout);
  drain_timer.async_wait([self = this](beast::error_code e) {
    if (!e) {
      logger().warning("Requests still in flight after the drain timeout; stopping anyway");
      self->stop_all();
    }
  });
}

void detail::ServerState::wait_signal() {
  signals.async_wait([self = this](beast::error_code ec, int sig) {
    if (ec) return;
    if (sig == SIGHUP) {
      self->reload();
      return self->wait_signal();
    }
    logger().info("Received signal {}; finishing requests in flight", sig);
    self->begin_stop(StopReason::Signal);
  });
}

// Control loop only. The reload runs on a thread of its own: it reads files
// and may wait on a slow disk, which neither accepting nor a request should.
void detail::ServerState::reload() {
  if (stopping.load()) return;
  if (reloading) {
    logger().debug("Received signal {} during a reload; one more reload follows it", SIGHUP);
    reload_again = true;
    return;
  }
  logger().info("Received signal {}; reloading", SIGHUP);
  if (!options.on_reload) return;
  reloading = true;
  // A thread that is done posts its end just before it returns.
  if (reload_thread.joinable()) reload_thread.join();
  try {
    reload_thread = std::thread([self = this] {
      try {
        self->options.on_reload();
      } catch (const std::exception& e) {
        logger().error("Reload failed: {}", e.what());
      } catch (...) {
        logger().error("Reload failed");
      }
      net::post(self->ioc, [self] {
        self->reloading = false;
        if (std::exchange(self->reload_again, false)) self->reload();
      });
    });
  } catch (const std::system_error& e) {
    reloading = false;
    logger().error("Cannot reload: no thread for it: {}", e.what());
  }
}

HttpServer::HttpServer(ServerOptions options, std::shared_ptr<const Router> router)
    : impl_(std::make_shared<detail::ServerState>(std::move(options), std::move(router))) {}

HttpServer::~HttpServer() {
  beast::error_code ec;
  impl_->acceptor.close(ec);
  impl_->stop_all();
}

void HttpServer::listen() {
  beast::error_code ec;
  auto address = net::ip::make_address(impl_->options.host, ec);
  if (ec) {
    // A host name: resolve it.
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(impl_->options.host, std::to_string(impl_->options.port), ec);
    if (ec || results.empty())
      throw IOError(fmt::format("Cannot resolve listen address {}: {}", impl_->options.host, ec.message()));
    address = results.begin()->endpoint().address();
  }
  tcp::endpoint endpoint(address, impl_->options.port);
  auto& acc = impl_->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) acc.native_non_blocking(true, ec);
  if (ec)
    throw IOError(
        fmt::format("Cannot listen on {}:{}: {}", impl_->options.host, impl_->options.port, ec.message()),
        ec.value());
  ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
  // From now on a stop signal is caught (and kept until run() waits for it):
  // callers may announce the server as soon as it listens.
  if (impl_->options.handle_signals) {
    impl_->signals.add(SIGTERM);
    impl_->signals.add(SIGINT);
    impl_->signals.add(SIGHUP);
  }
  // Likewise the trigger's time: a change made as soon as the server is
  // announced is a change, not the starting point.
  if (impl_->options.restart_trigger) {
    impl_->trigger_mtime = detail::ServerState::read_mtime(*impl_->options.restart_trigger);
    impl_->trigger_read = true;
  }
}

std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string HttpServer::address() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

StopReason HttpServer::run() {
  detail::ServerState& impl = *impl_;
  if (!impl.acceptor.is_open()) listen();
  if (impl.options.handle_signals) impl.wait_signal();
  if (impl.options.restart_trigger) {
    if (!impl.trigger_read)
      impl.trigger_mtime = detail::ServerState::read_mtime(*impl.options.restart_trigger);
    impl.watch_trigger();
  }
  impl.do_accept();
  impl.keep_house();
  if (impl.stopping.load())
    net::post(impl.ioc, [self = &impl] {
      beast::error_code ec;
      self->acceptor.close(ec);
    });
  std::vector<std::thread> pool;
  pool.reserve(impl.workers.size());
  try {
    impl.handlers.start(impl.options.handler_threads
                            ? impl.options.handler_threads
                            : std::clamp(2 * static_cast<unsigned>(impl.workers.size()), 4u, 8u));
    const unsigned slow_threads = std::max(1u, impl.options.slow_threads);
    for (std::size_t i = impl.slow_shares.size(); i < impl.router->slow_shares(); ++i) {
      impl.slow_shares.push_back(std::make_unique<SlowShare>());
      impl.slow_shares.back()->bound = 2 * std::size_t{slow_threads};
      impl.slow_shares.back()->pool.start(slow_threads);
    }
    for (auto& w : impl.workers) pool.emplace_back([&loop = *w->ioc] { loop.run(); });
  } catch (const std::system_error& e) {
    // The system gave fewer threads than asked for: the ones it gave are
    // stopped and joined, so the error reaches the caller instead of ending
    // the process.
    impl.stop_all();
    for (auto& t : pool) t.join();
    impl.handlers.stop();
    for (auto& share : impl.slow_shares) share->pool.stop();
    throw RuntimeError(fmt::format("Cannot start the server's threads: {}", e.what()));
  }
  impl.ioc.run();
  if (impl.reload_thread.joinable()) impl.reload_thread.join();
  impl.release_workers();
  for (auto& t : pool) t.join();
  // Handlers still running finish (what they use goes when run() returns);
  // then the connections left behind by a drain timeout go with their loops.
  impl.handlers.stop();
  for (auto& share : impl.slow_shares) share->pool.stop();
  for (auto& w : impl.workers) {
    w->guard.reset();
    w->ioc.reset();
  }
  return impl.reason.load();
}

void HttpServer::stop(StopReason reason) {
  net::post(impl_->ioc, [self = impl_.get(), reason] { self->begin_stop(reason); });
}

void HttpServer::set_tls(std::shared_ptr<TlsContext> tls) {
  if (!tls) throw ValueError("set_tls needs a TLS context");
  std::lock_guard<std::mutex> g(impl_->tls_mutex);
  if (!impl_->tls) throw ValueError("set_tls on a server without TLS");
  impl_->tls = std::move(tls);
}

bool HttpServer::stopping() const noexcept { return impl_->stopping.load(); }

std::size_t HttpServer::open_connections() const noexcept {
  std::size_t n = 0;
  for (const auto& w : impl_->workers) n += w->sessions.load(std::memory_order_relaxed);
  return n;
}

// ---------------------------------------------------------------------------
// Restart by re-execution

namespace {

struct CommandLine {
  std::string program;
  std::vector<std::string> args;
};

CommandLine& command_line() {
  static CommandLine cl;
  return cl;
}

std::string resolve_program(const std::string& argv0) {
  if (argv0.empty()) return argv0;
  if (argv0.front() == '/') return argv0;
  if (argv0.find('/') != std::string::npos) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) return std::string(cwd) + "/" + argv0;
    return argv0;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + argv0;
    if (::access(candidate.c_str(), X_OK) == 0) return resolve_program(candidate);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return argv0;
}

}  // namespace

void remember_command_line(int argc, char** argv) {
  CommandLine& cl = command_line();
  cl.args.assign(argv, argv + argc);
  cl.program = resolve_program(argc > 0 ? argv[0] : "");
}

void reexec() {
  CommandLine& cl = command_line();
  if (cl.program.empty()) {
    logger().error("Cannot restart: the command line was not recorded");
    return;
  }
  std::vector<char*> args;
  for (auto& a : cl.args) args.push_back(a.data());
  args.push_back(nullptr);
  std::fflush(nullptr);
  ::execve(cl.program.c_str(), args.data(), environ);
  logger().error("Cannot restart {}: {}", cl.program, os_error_text(errno));
}

}  // namespace omblen::web
