// The server's TLS context: certificate and key loading, the chain completed
// from the CA store, CRLs, and sessions bounded by the client's certificate.
#include "omblen/web/server_tls_context.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "omblen/errors.hpp"
#include "omblen/web/server_platform.hpp"

namespace omblen::web {

namespace ssl = boost::asio::ssl;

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
  if (const int error = detail::platform::unreadable(path))
    throw IOError(fmt::format("Cannot load {} {}: {}", what, path, os_error_text(error)), error);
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
  return detail::platform::utc_seconds(tm);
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

}  // namespace omblen::web
