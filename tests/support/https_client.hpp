// A small blocking HTTP(S) client for tests: one connection, keep-alive,
// optional client certificate and protocol version bounds.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo_test {

struct ClientTls {
  std::string ca_cert;      // to verify the server
  std::string client_cert;  // empty: present no certificate
  std::string client_key;
  int min_version = 0;  // e.g. TLS1_2_VERSION; 0: library default
  int max_version = 0;
  std::string ciphers{};  // the TLS 1.2 suites offered, in OpenSSL's notation; empty: library default
};

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  bool keep_alive = false;
};

class HttpsClient {
 public:
  // Connects to 127.0.0.1:port; with `tls`, performs the handshake. Throws
  // std::runtime_error when the connection or the handshake fails.
  HttpsClient(unsigned short port, std::optional<ClientTls> tls);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Sends one request and reads the answer. Throws std::runtime_error when the
  // connection breaks.
  HttpAnswer request(const std::string& method, const std::string& target, const std::string& body = {},
                     const std::map<std::string, std::string>& headers = {});

  // The negotiated cipher suite (OpenSSL's name); empty without TLS.
  std::string cipher() const;
  // The subject of the certificate the server presented ("/CN=server");
  // empty without TLS.
  std::string server_subject() const;

  // Sends raw bytes and reads until the peer closes or `timeout_ms` passes
  // (the connection is then closed), or, with `until`, until that text has
  // arrived (the connection stays usable).
  std::string raw_exchange(const std::string& bytes, int timeout_ms = 2000, std::string_view until = {});
  // Sends raw bytes only. Throws std::runtime_error when the connection breaks.
  void raw_send(const std::string& bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when a TLS handshake with these settings completes (the server accepts
// the client); false when it is refused.
bool handshake_succeeds(unsigned short port, const ClientTls& tls);

}  // namespace tarvo_test
