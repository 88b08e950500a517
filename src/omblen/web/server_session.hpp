// Internal to omblen_web (not installed): a connection's life from accept to
// close, plain or TLS (handshake, requests read and answered, time limits),
// and the keys its client is counted under.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "omblen/web/server_net.hpp"

namespace omblen::web {
class TlsContext;
}

namespace omblen::web::detail {

struct ServerState;
struct Worker;

// The keys that clients are counted under: "a" and the address's bytes (an
// IPv4 address mapped into IPv6 as the IPv4 one), "c" and the SHA-256 of the
// certificate. Empty when not known.
std::string address_key(Socket& socket);
std::string certificate_key(X509* cert);

// Serves the accepted `socket` on `worker`'s loop: over TLS with `tls`, or
// plain HTTP when it is null. The connection is counted under `client` (its
// address key; empty: not counted) until its handshake names it otherwise.
void start_session(Socket socket, std::shared_ptr<TlsContext> tls, std::shared_ptr<ServerState> server,
                   Worker& worker, std::string client);

}  // namespace omblen::web::detail
