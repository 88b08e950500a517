// Certificates made for a test with the openssl command: a CA with a server
// certificate for 127.0.0.1 and localhost and a client certificate, plus a
// client certificate from another CA and an expired one from the right CA.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tarvo_test {

struct Pki {
  std::string ca_cert, ca_key;
  std::string server_cert, server_key;
  std::string client_cert, client_key;
  std::string other_ca_cert, other_client_cert, other_client_key;
  std::string expired_client_cert, expired_client_key;
};

// Writes the files into `dir` (which must exist). Throws std::runtime_error
// when openssl fails.
Pki make_pki(const std::string& dir);

struct CertAndKey {
  std::string cert, key;
};

// A client certificate from the PKI's CA, valid from a minute ago until
// `valid_for` from now (to the second), written as {dir}/{name}.crt and .key.
CertAndKey make_client(const Pki& pki, const std::string& dir, const std::string& name,
                       std::chrono::seconds valid_for = std::chrono::hours(24 * 30));

// Another server certificate from the PKI's CA for 127.0.0.1 and localhost,
// with the subject CN={name}, written as {dir}/{name}.crt and .key.
CertAndKey make_server(const Pki& pki, const std::string& dir, const std::string& name);

// The names of a client certificate: the subject's common name (empty: a
// subject without one) and the subject alternative names.
struct ClientNames {
  std::string common_name;
  std::vector<std::string> dns_names{};
  std::vector<std::string> uri_names{};
};

// A client certificate from the PKI's CA that carries `names`, written as
// {dir}/{file}.crt and .key; otherwise like make_client above.
CertAndKey make_client(const Pki& pki, const std::string& dir, const std::string& file,
                       const ClientNames& names,
                       std::chrono::seconds valid_for = std::chrono::hours(24 * 30));

// Writes to `path` a PEM CRL of the PKI's CA that revokes the certificates in
// the files `revoked` (none: an empty list), valid from a minute ago until
// `valid_for` from now. Returns `path`.
std::string make_crl(const Pki& pki, const std::string& path, const std::vector<std::string>& revoked,
                     std::chrono::seconds valid_for = std::chrono::hours(24));

}  // namespace tarvo_test
