// Certificates made for a test with the openssl command: a CA with a server
// certificate for 127.0.0.1 and localhost and a client certificate, plus a
// client certificate from another CA and an expired one from the right CA.
#pragma once

#include <string>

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

}  // namespace tarvo_test
