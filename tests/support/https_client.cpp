/*
 * Speaks HTTP/1.1 over one loopback connection, TLS or plain TCP, using Boost.Beast with direct
 * OpenSSL calls for the TLS settings. The constructor connects and handshakes, so a client that
 * exists is ready for use, and the later calls share its single stream. request() and raw_send()
 * block and throw on an error; raw_exchange() drives the io_context itself and returns whatever
 * arrived before an error or the deadline.
 */
#include "support/https_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <stdexcept>

namespace tarvo_test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

struct HttpsClient::Impl {
  // Declared before the streams: members are destroyed in reverse order, so the streams go before
  // the io_context they use.
  net::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  // The constructor fills exactly one of tls and plain; the helpers below test only tls and
  // dereference plain otherwise.
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  std::optional<beast::tcp_stream> plain;
  // Kept between requests, since a read may take in bytes beyond the current answer;
  // raw_exchange() reads the stream directly and does not see them.
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // The two streams differ in type, so callers pass a generic lambda; both instantiations must
  // return the same type for auto.
  template <class F>
  auto with_stream(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }
};

HttpsClient::HttpsClient(unsigned short port, std::optional<ClientTls> opts)
    : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  beast::error_code ec;
  if (opts) {
    auto& ctx = impl_->ctx;
    // Without a CA file no root is loaded, yet verification stays on, so the handshake then fails.
    if (!opts->ca_cert.empty()) ctx.load_verify_file(opts->ca_cert);
    ctx.set_verify_mode(ssl::verify_peer);
    if (!opts->client_cert.empty()) {
      ctx.use_certificate_chain_file(opts->client_cert);
      ctx.use_private_key_file(opts->client_key, ssl::context::pem);
    }
    if (opts->min_version) {
      // Old protocols need the lowest security level to be offered at all.
      SSL_CTX_set_security_level(ctx.native_handle(), 0);
      SSL_CTX_set_min_proto_version(ctx.native_handle(), opts->min_version);
    }
    if (opts->max_version) SSL_CTX_set_max_proto_version(ctx.native_handle(), opts->max_version);
    // Governs suites up to TLS 1.2 only; OpenSSL configures the TLS 1.3 suites separately.
    if (!opts->ciphers.empty() && SSL_CTX_set_cipher_list(ctx.native_handle(), opts->ciphers.c_str()) != 1)
      throw std::runtime_error("cipher list: " + opts->ciphers);
    // The SSL object takes its settings from ctx on creation, so all context changes must come
    // before this.
    impl_->tls.emplace(impl_->ioc, ctx);
    // Goes out in the ClientHello, hence before the handshake; SNI carries host names, not IP
    // addresses.
    SSL_set_tlsext_host_name(impl_->tls->native_handle(), "localhost");
    beast::get_lowest_layer(*impl_->tls).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(*impl_->tls).connect(ep, ec);
    if (ec) throw std::runtime_error("connect: " + ec.message());
    impl_->tls->handshake(ssl::stream_base::client, ec);
    if (ec) throw std::runtime_error("handshake: " + ec.message());
    // With TLS 1.3 a refused client certificate shows only at the first read;
    // the caller sees it from request().
  } else {
    impl_->plain.emplace(impl_->ioc);
    impl_->plain->expires_after(std::chrono::seconds(10));
    impl_->plain->connect(ep, ec);
    if (ec) throw std::runtime_error("connect: " + ec.message());
  }
}

HttpsClient::~HttpsClient() = default;

HttpAnswer HttpsClient::request(const std::string& method, const std::string& target, const std::string& body,
                                const std::map<std::string, std::string>& headers) {
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  // set() replaces a field of the same name, so a caller can override Host, while the payload and
  // keep-alive calls below act after these headers.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  req.keep_alive(true);
  impl_->lowest().expires_after(std::chrono::seconds(30));
  http::response<http::string_body> res;
  beast::error_code ec;
  impl_->with_stream([&](auto& s) {
    http::write(s, req, ec);
    if (!ec) http::read(s, impl_->buffer, res, ec);
    return 0;
  });
  if (ec) throw std::runtime_error("request: " + ec.message());
  HttpAnswer a;
  a.status = res.result_int();
  a.body = res.body();
  a.keep_alive = res.keep_alive();
  // Field names are case-insensitive, so they are lowered for lookup; of repeated fields the map
  // keeps only the last value.
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = std::string(f.value());
  }
  return a;
}

std::string HttpsClient::cipher() const {
  if (!impl_->tls) return {};
  const char* name = SSL_get_cipher_name(impl_->tls->native_handle());
  return name ? name : "";
}

std::string HttpsClient::server_subject() const {
  if (!impl_->tls) return {};
  // Borrowed from the SSL object, so it must not be freed here.
  X509* cert = SSL_get0_peer_certificate(impl_->tls->native_handle());
  if (!cert) return {};
  char text[256];
  return X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text) ? text : "";
}

std::string HttpsClient::raw_exchange(const std::string& bytes, int timeout_ms, std::string_view until) {
  // Asynchronous, because the stream's expiry bounds only asynchronous
  // operations; when it passes, the stream closes.
  impl_->lowest().expires_after(std::chrono::milliseconds(timeout_ms));
  std::string out;
  beast::error_code ec;
  auto run = [this] {
    // A run() that ran out of work leaves the context stopped; without restart() the next run()
    // would return at once.
    impl_->ioc.restart();
    impl_->ioc.run();
  };
  impl_->with_stream([&](auto& s) {
    net::async_write(s, net::buffer(bytes), [&](beast::error_code e, std::size_t) { ec = e; });
    run();
    char buf[4096];
    // Searches all the text so far, so an `until` split across two reads is still found.
    while (!ec && (until.empty() || out.find(until) == std::string::npos)) {
      std::size_t n = 0;
      s.async_read_some(net::buffer(buf), [&](beast::error_code e, std::size_t k) {
        ec = e;
        n = k;
      });
      run();
      out.append(buf, n);
    }
    return 0;
  });
  return out;
}

void HttpsClient::raw_send(const std::string& bytes) {
  beast::error_code ec;
  impl_->with_stream([&](auto& s) {
    net::write(s, net::buffer(bytes), ec);
    return 0;
  });
  if (ec) throw std::runtime_error("send: " + ec.message());
}

// Only the exchange counts, not the status: a 404 gives true, while a failed TCP connect gives
// false like a refused handshake.
bool handshake_succeeds(unsigned short port, const ClientTls& tls) {
  try {
    HttpsClient c(port, tls);
    // The server may refuse the certificate after the client's handshake ends
    // (TLS 1.3); a request shows it.
    c.request("GET", "/");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tarvo_test
