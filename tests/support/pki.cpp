/*
 * Generates throwaway P-256 keys, certificates and revocation lists with OpenSSL and writes them
 * as PEM files. Callers exchange file paths, not OpenSSL objects: a CA is written first, and later
 * steps load its certificate and key back from disk to sign with. Certificates come from two
 * builders, issue() for the fixed set and the ClientNames form of make_client() for clients with
 * chosen names and lifetimes. OpenSSL failures become exceptions through check(), and owning
 * pointers release whatever was built up to then.
 */
#include "support/pki.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace tarvo_test {

namespace {

// Turns an OpenSSL free function into a stateless deleter type, so an Owned pointer needs no
// stored function pointer.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

// Callers pass the success test itself, because OpenSSL's conventions differ: some calls return 1,
// some a positive size, some a pointer.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("pki: ") + what + " failed");
}

// Used as a temporary within one statement, the returned BIO is flushed and closed at the end of
// that statement, so the file is complete before the next one runs.
Owned<BIO, BIO_free_all> open_bio(const std::string& path, const char* mode) {
  Owned<BIO, BIO_free_all> bio(BIO_new_file(path.c_str(), mode));
  check(bio != nullptr, ("open " + path).c_str());
  return bio;
}

Owned<X509, X509_free> read_cert(const std::string& path) {
  Owned<X509, X509_free> cert(PEM_read_bio_X509(open_bio(path, "r").get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, ("read " + path).c_str());
  return cert;
}

Owned<EVP_PKEY, EVP_PKEY_free> read_key(const std::string& path) {
  Owned<EVP_PKEY, EVP_PKEY_free> key(
      PEM_read_bio_PrivateKey(open_bio(path, "r").get(), nullptr, nullptr, nullptr));
  check(key != nullptr, ("read " + path).c_str());
  return key;
}

// The null last argument means "relative to the current time", and a negative offset gives a
// moment in the past.
void set_time(ASN1_TIME* t, std::chrono::seconds from_now) {
  check(X509_time_adj_ex(t, 0, static_cast<long>(from_now.count()), nullptr) != nullptr, "set time");
}

void write_pem(const Owned<X509, X509_free>& cert, const Owned<EVP_PKEY, EVP_PKEY_free>& key,
               const std::string& cert_path, const std::string& key_path) {
  // The null cipher and password arguments of the key call below leave the private key
  // unencrypted, so tests can load it without a passphrase.
  check(PEM_write_bio_X509(open_bio(cert_path, "w").get(), cert.get()) == 1, "write certificate");
  check(PEM_write_bio_PrivateKey(open_bio(key_path, "w").get(), key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) == 1,
        "write key");
}

// A P-256 key and a certificate for it named CN=`name`, signed by `issuer`
// (itself when null), with the extensions `ext` gives as "name=value" lines
// after the key identifiers, as openssl req -x509 and x509 -req make them.
void issue(const std::string& name, X509* issuer, EVP_PKEY* issuer_key, const std::string& ext,
           std::chrono::seconds not_before, std::chrono::seconds not_after, const std::string& cert_path,
           const std::string& key_path) {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  Owned<X509, X509_free> cert(X509_new());
  // Versions are encoded from zero, so 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the serial a positive number that fits 16 bytes in DER: a first
  // byte of 0xff becomes 0x7f. With the bit set, DER would need an extra leading zero byte.
  serial[0] &= 0x7f;
  Owned<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  check(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())), "serial");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1,
        "subject");
  // For a self-signed certificate the signer is the certificate itself, so its subject has to be
  // filled in before the issuer name is copied from it.
  X509* signer = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  set_time(X509_getm_notBefore(cert.get()), not_before);
  set_time(X509_getm_notAfter(cert.get()), not_after);
  // Must come before the extensions, because subjectKeyIdentifier "hash" is computed from this
  // public key.
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  X509V3_CTX ctx;
  // Tells the extension code which certificates to take key identifiers and issuer details from.
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  // The order matters: when the certificate signs itself, the authority identifier is copied from
  // the subject identifier already added to it, and "always" makes a missing one an error.
  std::vector<std::pair<std::string, std::string>> extensions{
      {"subjectKeyIdentifier", "hash"}, {"authorityKeyIdentifier", issuer ? "keyid,issuer" : "keyid:always"}};
  std::size_t at = 0;
  // Splits ext into lines. For "extendedKeyUsage=clientAuth\n" the newline is at 27, so at becomes
  // 28, the string's size, and the loop ends without an empty line. A last line lacking its
  // newline is still taken.
  while (at < ext.size()) {
    std::size_t end = ext.find('\n', at);
    if (end == std::string::npos) end = ext.size();
    const std::string line = ext.substr(at, end - at);
    at = end + 1;
    // Cuts at the first '=', so a value may contain further ones; a line with none is skipped.
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) extensions.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  for (const auto& [ext_name, value] : extensions) {
    Owned<X509_EXTENSION, X509_EXTENSION_free> e(
        X509V3_EXT_nconf(nullptr, &ctx, ext_name.c_str(), value.c_str()));
    // X509_add_ext() stores a copy, so e still frees its own object; -1 appends at the end.
    check(e && X509_add_ext(cert.get(), e.get(), -1) == 1, ext_name.c_str());
  }
  // Signing comes last because the signature covers all the fields and extensions set above. The
  // call returns the signature's length, hence the test for more than 0.
  check(X509_sign(cert.get(), issuer ? issuer_key : key.get(), EVP_sha256()) > 0, "signature");
  write_pem(cert, key, cert_path, key_path);
}

constexpr std::chrono::seconds kThirtyDays{30 * 24 * 3600};

// Fills cert and key with the paths it writes. The null issuer makes the certificate self-signed,
// and cRLSign in its key usage is what allows the same CA to sign the lists from make_crl().
void make_ca(const std::string& dir, const std::string& name, std::string& cert, std::string& key) {
  cert = dir + "/" + name + ".crt";
  key = dir + "/" + name + ".key";
  issue(name, nullptr, nullptr, "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n",
        std::chrono::seconds(0), kThirtyDays, cert, key);
}

// An expired certificate's validity ended a day before it began.
void make_leaf(const std::string& dir, const std::string& name, const std::string& ca_cert,
               const std::string& ca_key, const std::string& ext, std::string& cert, std::string& key,
               bool expired = false) {
  cert = dir + "/" + name + ".crt";
  key = dir + "/" + name + ".key";
  // The CA's files must already exist, as both are read back here for each leaf.
  Owned<X509, X509_free> ca = read_cert(ca_cert);
  Owned<EVP_PKEY, EVP_PKEY_free> ca_private = read_key(ca_key);
  issue(name, ca.get(), ca_private.get(), ext, std::chrono::seconds(0),
        expired ? std::chrono::seconds(-24 * 3600) : kThirtyDays, cert, key);
}

}  // namespace

// Uses name both for the file names and for the certificate's names.
CertAndKey make_client(const Pki& pki, const std::string& dir, const std::string& name,
                       std::chrono::seconds valid_for) {
  return make_client(pki, dir, name, ClientNames{name}, valid_for);
}

// Builds the certificate directly instead of through issue(), because the subject may be absent
// and the validity is the caller's. A negative valid_for gives an expired certificate: -30 makes
// it valid from 60 to 30 seconds ago.
CertAndKey make_client(const Pki& pki, const std::string& dir, const std::string& file,
                       const ClientNames& names, std::chrono::seconds valid_for) {
  Owned<X509, X509_free> ca = read_cert(pki.ca_cert);
  Owned<EVP_PKEY, EVP_PKEY_free> ca_key = read_key(pki.ca_key);
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  Owned<X509, X509_free> cert(X509_new());
  check(X509_set_version(cert.get(), 2) == 1, "version");
  // A random serial, as the CA's other certificates have.
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  serial[0] &= 0x7f;
  Owned<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  check(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())), "serial");
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // With no common name the subject stays an empty sequence, and the alternative names below have
  // to identify the client.
  if (!names.common_name.empty())
    check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(names.common_name.c_str()), -1,
                                     -1, 0) == 1,
          "subject");
  // Starts a minute in the past, so a small clock difference does not make the certificate "not
  // yet valid".
  set_time(X509_getm_notBefore(cert.get()), std::chrono::seconds(-60));
  set_time(X509_getm_notAfter(cert.get()), valid_for);
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  X509V3_CTX ctx;
  // The CA is passed as issuer and the new certificate as subject; the null arguments are the
  // request and CRL, which play no part.
  X509V3_set_ctx(&ctx, ca.get(), cert.get(), nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> eku(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, const_cast<char*>("clientAuth")));
  check(eku && X509_add_ext(cert.get(), eku.get(), -1) == 1, "extended key usage");
  std::string alt;
  // Builds OpenSSL's comma-separated form: DNS names a and b with URI c give "DNS:a,DNS:b,URI:c".
  // Names are not escaped, so a comma inside one would start a new entry.
  for (const std::string& n : names.dns_names) alt += (alt.empty() ? "DNS:" : ",DNS:") + n;
  for (const std::string& n : names.uri_names) alt += (alt.empty() ? "URI:" : ",URI:") + n;
  if (!alt.empty()) {
    // Without a subject, the names are the certificate's only identity and
    // the extension must be critical.
    if (names.common_name.empty()) alt = "critical," + alt;
    Owned<X509_EXTENSION, X509_EXTENSION_free> san(
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, const_cast<char*>(alt.c_str())));
    check(san && X509_add_ext(cert.get(), san.get(), -1) == 1, "subject alternative names");
  }
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signature");
  CertAndKey out{dir + "/" + file + ".crt", dir + "/" + file + ".key"};
  write_pem(cert, key, out.cert, out.key);
  return out;
}

// Takes the revoked certificates as PEM paths and needs only their serial numbers. An empty list
// still yields a signed CRL that revokes nothing, and a negative valid_for yields one whose next
// update is already past.
std::string make_crl(const Pki& pki, const std::string& path, const std::vector<std::string>& revoked,
                     std::chrono::seconds valid_for) {
  Owned<X509, X509_free> ca = read_cert(pki.ca_cert);
  Owned<EVP_PKEY, EVP_PKEY_free> ca_key = read_key(pki.ca_key);
  Owned<X509_CRL, X509_CRL_free> crl(X509_CRL_new());
  // Encoded from zero as well: 1 means a version 2 CRL.
  check(X509_CRL_set_version(crl.get(), 1) == 1, "CRL version");
  check(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.get())) == 1, "CRL issuer");
  // last serves twice, as the list's issue time and as the revocation date of its entries.
  Owned<ASN1_TIME, ASN1_TIME_free> last(ASN1_TIME_new()), next(ASN1_TIME_new());
  set_time(last.get(), std::chrono::seconds(-60));
  set_time(next.get(), valid_for);
  check(X509_CRL_set1_lastUpdate(crl.get(), last.get()) == 1 &&
            X509_CRL_set1_nextUpdate(crl.get(), next.get()) == 1,
        "CRL times");
  for (const std::string& file : revoked) {
    Owned<X509, X509_free> cert = read_cert(file);
    // Held as a raw pointer because X509_CRL_add0_revoked() takes ownership on success. It is the
    // last call in the condition, so on any failure the entry is still ours to free.
    X509_REVOKED* entry = X509_REVOKED_new();
    check(entry != nullptr, "CRL entry");
    if (X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(cert.get())) != 1 ||
        X509_REVOKED_set_revocationDate(entry, last.get()) != 1 ||
        X509_CRL_add0_revoked(crl.get(), entry) != 1) {
      X509_REVOKED_free(entry);
      check(false, "CRL entry");
    }
  }
  // Orders the entries by serial number; this must precede signing, since the signature covers
  // their encoded order.
  check(X509_CRL_sort(crl.get()) == 1, "CRL sort");
  check(X509_CRL_sign(crl.get(), ca_key.get(), EVP_sha256()) > 0, "CRL signature");
  check(PEM_write_bio_X509_CRL(open_bio(path, "w").get(), crl.get()) == 1, "write CRL");
  return path;
}

// Issues a further server certificate from the same CA with the same names as the one from
// make_pki(); a name already used in dir overwrites those files.
CertAndKey make_server(const Pki& pki, const std::string& dir, const std::string& name) {
  CertAndKey out;
  make_leaf(dir, name, pki.ca_cert, pki.ca_key,
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n", out.cert, out.key);
  return out;
}

// Creates the CA first, since the leaves are signed with the files it leaves in dir. The directory
// must already exist, as nothing here creates it.
Pki make_pki(const std::string& dir) {
  Pki p;
  make_ca(dir, "ca", p.ca_cert, p.ca_key);
  make_leaf(dir, "server", p.ca_cert, p.ca_key,
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n", p.server_cert,
            p.server_key);
  make_leaf(dir, "client", p.ca_cert, p.ca_key, "extendedKeyUsage=clientAuth\n", p.client_cert, p.client_key);
  // Needed only to sign the client below; its path is not handed to the caller.
  std::string other_ca_key;
  // A second, unrelated root, so that its client certificate is well formed but does not chain to
  // the main CA.
  make_ca(dir, "other-ca", p.other_ca_cert, other_ca_key);
  make_leaf(dir, "other-client", p.other_ca_cert, other_ca_key, "extendedKeyUsage=clientAuth\n",
            p.other_client_cert, p.other_client_key);
  // Signed by the main CA, so only its validity period sets it apart from the ordinary client.
  make_leaf(dir, "expired-client", p.ca_cert, p.ca_key, "extendedKeyUsage=clientAuth\n",
            p.expired_client_cert, p.expired_client_key, true);
  return p;
}

}  // namespace tarvo_test
