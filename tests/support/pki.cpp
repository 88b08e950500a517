#include "support/pki.hpp"

#include <stdexcept>

#include "support/test_support.hpp"

namespace tarvo_test {

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = run_command(argv);
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
}

void make_ca(const std::string& dir, const std::string& name, std::string& cert, std::string& key) {
  cert = dir + "/" + name + ".crt";
  key = dir + "/" + name + ".key";
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
           "-out", cert, "-days", "30", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

void make_leaf(const std::string& dir, const std::string& name, const std::string& ca_cert, const std::string& ca_key,
               const std::string& ext, std::string& cert, std::string& key, bool expired = false) {
  cert = dir + "/" + name + ".crt";
  key = dir + "/" + name + ".key";
  const std::string csr = dir + "/" + name + ".csr";
  const std::string extfile = dir + "/" + name + ".ext";
  write_file(extfile, ext);
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr,
           "-subj", "/CN=" + name});
  // An expired certificate: its validity ended a day before it began.
  openssl({"x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days",
           expired ? "-1" : "30", "-extfile", extfile});
}

}  // namespace

Pki make_pki(const std::string& dir) {
  Pki p;
  make_ca(dir, "ca", p.ca_cert, p.ca_key);
  make_leaf(dir, "server", p.ca_cert, p.ca_key,
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n", p.server_cert, p.server_key);
  make_leaf(dir, "client", p.ca_cert, p.ca_key, "extendedKeyUsage=clientAuth\n", p.client_cert, p.client_key);
  std::string other_ca_key;
  make_ca(dir, "other-ca", p.other_ca_cert, other_ca_key);
  make_leaf(dir, "other-client", p.other_ca_cert, other_ca_key, "extendedKeyUsage=clientAuth\n", p.other_client_cert,
            p.other_client_key);
  make_leaf(dir, "expired-client", p.ca_cert, p.ca_key, "extendedKeyUsage=clientAuth\n", p.expired_client_cert,
            p.expired_client_key, true);
  return p;
}

}  // namespace tarvo_test
