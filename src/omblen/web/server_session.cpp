#include "omblen/web/server_session.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include "omblen/log/logger.hpp"
#include "omblen/os.hpp"
#include "omblen/web/server_platform.hpp"
#include "omblen/web/server_state.hpp"
#include "omblen/web/server_tls_context.hpp"
#include "omblen/web/server_tls_stream.hpp"

namespace omblen::web {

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

namespace detail {

namespace http = beast::http;

namespace {

log::Logger& logger() { return log::get_logger("omblen.web.server"); }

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
    const std::tm t = omblen::os::utc_time(now);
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

}  // namespace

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

namespace {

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
    const Router::Placement place = server_->options.handlers_on_loop ? Router::Placement{true, std::nullopt}
                                                                      : server_->router->place(req);
    if (place.on_loop) {
      Response resp = answer(req);
      begin_exchange(std::move(req.method), std::move(req.path), std::move(req.route),
                     std::move(req.request_id));
      exchange_.facts = std::move(req.facts);
      return write_response(resp, version, keep_alive && !server_->stopping.load(), head);
    }
    SlowShare* share = nullptr;
    if (place.slow_share) {
      share = server_->slow_shares[*place.slow_share].get();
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
    pool.submit(
        [self = derived().shared_from_this(), work = net::make_work_guard(loop), req = std::move(req),
         keep_alive, version, head, share]() mutable {
          auto resp = std::make_shared<Response>(self->answer(req));
          if (share) share->held.fetch_sub(1, std::memory_order_relaxed);
          net::post(work.get_executor(), [self = std::move(self), resp, keep_alive, version, head,
                                          method = std::move(req.method), path = std::move(req.path),
                                          route = std::move(req.route), id = std::move(req.request_id),
                                          facts = std::move(req.facts)]() mutable {
            self->begin_exchange(std::move(method), std::move(path), std::move(route), std::move(id));
            self->exchange_.facts = std::move(facts);
            self->write_response(*resp, version, keep_alive && !self->server_->stopping.load(), head);
          });
        },
        worker_.index);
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
    exchange_.facts.clear();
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
        const platform::IoResult r =
            platform::peek_byte(static_cast<platform::SocketHandle>(self->socket_.native_handle()));
        if (r.would_block) return self->wait_first_bytes();
        if (r.bytes > 0) return self->begin_handshake();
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

void start_session(Socket socket, std::shared_ptr<TlsContext> tls, std::shared_ptr<ServerState> server,
                   Worker& worker, std::string client) {
  if (tls)
    std::make_shared<TlsSession>(std::move(socket), std::move(tls), std::move(server), worker)
        ->run(std::move(client));
  else
    std::make_shared<PlainSession>(std::move(socket), std::move(server), worker)->run(std::move(client));
}

}  // namespace detail

}  // namespace omblen::web
