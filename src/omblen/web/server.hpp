// The HTTPS server: Boost.Beast over Asio, TLS by OpenSSL on the socket's
// descriptor, a fixed number of threads each running an event loop of its
// own (a connection stays on the loop it is given when accepted; the thread
// that calls run() accepts and watches signals and the restart trigger),
// request handlers on a fixed pool of threads apart from the loops (and
// those of slow routes on bounded shares of their own),
// keep-alive, the library's default limits on header (8 KiB) and body
// (1 MiB) size answered 431 and 413, a bound on the framing of chunked bodies
// answered 400, and a time limit on every TLS handshake and every request
// read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "omblen/web/router.hpp"

namespace omblen::web {

// A loaded server TLS context (opaque; shared by all connections).
class TlsContext;

namespace detail {
struct ServerState;
}

// The most bytes a chunk-size line of a chunked request body may hold with its
// extensions (leading zeros included), and likewise the trailer after the last
// chunk; a longer one is answered 400 and the connection closed.
inline constexpr std::size_t CHUNK_FRAMING_LIMIT = 4096;

// Descriptors kept for everything but connections (log and data files, child
// processes, database connections) when the connection limit follows from the
// process's limit on open descriptors.
inline constexpr std::size_t DESCRIPTOR_RESERVE = 128;

// The most connections one client may hold unless configured otherwise.
inline constexpr std::size_t DEFAULT_CONNECTIONS_PER_CLIENT = 64;
// A max_connections_per_client of no limit (for listeners whose clients all
// share one address).
inline constexpr std::size_t NO_CLIENT_LIMIT = static_cast<std::size_t>(-1);

struct TlsSettings {
  std::string certificate;  // PEM certificate chain presented to clients
  std::string private_key;  // PEM private key
  std::string ca_certs;     // PEM CA certificates that client certificates must chain to
  // Refuse TLS 1.0 and 1.1, and at TLS 1.2 offer only ECDHE suites with AEAD
  // ciphers (AES-GCM, ChaCha20-Poly1305).
  bool tls12_floor = true;
  // PEM certificate revocation lists; empty: none. When given, every
  // certificate of a client's chain is checked against a CRL of its issuer, so
  // the file must hold a current CRL from each CA that issues in the chain.
  std::string crl{};
};

// A server context for client authentication: every client must present a
// certificate that verifies against `ca_certs` (and, with `crl`, is not
// revoked), or its handshake fails. The server's order of cipher suites wins.
// A session resumes only while the client's certificate chain is valid.
// Reads every file now; loading again (a reload) is another call.
// Throws omblen::IOError naming the file and the TLS layer's reason when a file
// is missing or does not load, when the key is encrypted (no passphrase is
// ever asked for), or when the key does not match the certificate.
std::shared_ptr<TlsContext> ssl_context(const TlsSettings& settings);

// One answered request as the server saw it (for access logs and metrics).
struct Exchange {
  std::string method;  // empty when the request line did not parse
  std::string path;    // percent-decoded, without the query
  std::string route;   // the matched path template; empty when none matched or the server answered itself
  std::shared_ptr<const Peer> peer;
  std::string request_id;  // empty unless ServerOptions::request_ids
  int status = 0;
  std::size_t bytes = 0;                  // written: status line, header fields and body
  std::chrono::microseconds duration{0};  // from the request's first byte until its answer was written
  bool written = true;                    // false: the connection failed while the answer was written
  Facts facts;                            // Request::facts as the handler left them
};

// How a TLS handshake ended.
enum class HandshakeResult { Ok, NoCertificate, UnknownCa, Expired, ProtocolVersion, Timeout, Other };

struct Handshake {
  std::string address;  // the client's, numeric
  std::uint16_t port = 0;
  HandshakeResult result = HandshakeResult::Ok;
  std::string detail;  // the TLS library's reason when it failed
};

// "ok", "no certificate", "unknown CA", "expired", "protocol version",
// "timeout", "other".
const char* to_string(HandshakeResult result);

enum class StopReason { Requested, Signal, Restart };

struct ServerOptions {
  std::string host = "0.0.0.0";
  std::uint16_t port = 2224;  // 0: a port chosen by the kernel
  unsigned threads = 1;       // event loops, each on a thread of its own
  // Threads that run request handlers; 0: twice the loops, from 4 to 8. More
  // handlers at once than that only wait on each other in the kernel when
  // they write files in one directory.
  unsigned handler_threads = 0;
  // Threads of each route added with Router::Runs::slow, a share of its own
  // apart from the handler threads (at least 1). As many requests again may
  // wait for them; a request beyond that is answered at once with 503, a
  // Retry-After of busy_retry_after and the JSON error body with the code
  // "RESOURCE_BUSY".
  unsigned slow_threads = 2;
  std::chrono::seconds busy_retry_after{5};
  // Handlers run on the connection's event loop, saving two thread hand-offs
  // per request: only for handlers that are quick and never block.
  bool handlers_on_loop = false;
  std::shared_ptr<TlsContext> tls;  // null: plain HTTP
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds request_timeout{30000};  // a whole request must arrive within it
  std::chrono::milliseconds idle_timeout{60000};     // keep-alive connection without a request
  std::chrono::milliseconds drain_timeout{30000};    // requests in flight at stop
  std::optional<std::string> restart_trigger;        // a change of its modification time restarts
  std::chrono::milliseconds trigger_poll{500};
  // SIGTERM and SIGINT stop the server; SIGHUP runs on_reload.
  bool handle_signals = true;
  // Run on a thread of its own (neither an event loop nor the accepting
  // thread) for each SIGHUP, one at a time: a SIGHUP that arrives during a
  // reload makes one more after it; none runs once the server stops. An
  // exception it lets out is logged. Without it a SIGHUP is only logged.
  std::function<void()> on_reload;
  // Run on the accepting thread when the server stops accepting and begins
  // to drain, with the reason; must be quick. An exception it lets out is
  // logged.
  std::function<void(StopReason)> on_drain;
  // Open connections at most; 0: the soft limit on open descriptors less
  // DESCRIPTOR_RESERVE. At the limit a new connection closes the one that has
  // waited longest for its handshake to finish, else the one that has waited
  // longest for a request (idle between requests, or with a request's header
  // still arriving; never one whose request is being handled or answered),
  // else it is itself closed at once (logged once a second at most).
  std::size_t max_connections = 0;
  // Open connections of one client at most: counted by the client's address
  // until its TLS handshake is done (throughout on plain HTTP), then by the
  // SHA-256 fingerprint of its certificate. A connection over its address's
  // share closes that address's connection that has waited longest for its
  // handshake (or, when there is none, is itself closed); one that finishes
  // its handshake over its certificate's share is closed (logged once a
  // second at most). 0: a quarter of the connection limit, at most
  // DEFAULT_CONNECTIONS_PER_CLIENT; NO_CLIENT_LIMIT: no share.
  std::size_t max_connections_per_client = 0;
  // Told on a connection's event loop after each answer has been written (or
  // writing it failed), and after each TLS handshake, refused ones included
  // (a connection that closes before sending a byte has had none). They must
  // be quick, must not block and must not throw.
  std::function<void(const Exchange&)> on_exchange;
  // Give every request an id: the caller's X-Request-Id when usable
  // (usable_request_id), else a random UUID. It is in Request::request_id,
  // is the request id of every log record made while its handler runs,
  // goes back in the answer's X-Request-Id (the server's own error answers
  // included) and to on_exchange.
  bool request_ids = false;
  std::function<void(const Handshake&)> on_handshake;
};

class HttpServer {
 public:
  HttpServer(ServerOptions options, std::shared_ptr<const Router> router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; with handle_signals, SIGTERM, SIGINT and SIGHUP are
  // caught from here on (acted on once run() runs). Throws omblen::IOError when the
  // address cannot be used.
  void listen();
  // The bound port (after listen()).
  std::uint16_t port() const;
  // The bound address, numeric (after listen()).
  std::string address() const;

  // Serves until stopped: stops accepting, lets the requests in flight,
  // those still arriving included, finish (up to drain_timeout; a handler
  // that is running then is waited for), closes idle connections, returns.
  // Once only.
  StopReason run();

  // Thread-safe; may be called before or during run().
  void stop(StopReason reason = StopReason::Requested);
  // Runs on_reload as the reload signal does (SIGHUP; on Windows, which has
  // none, this is the only way). Thread-safe; acted on once run() runs.
  void reload();

  // The TLS context of the connections accepted from now on; those accepted
  // before keep theirs (and their session cache) until they close.
  // Thread-safe. Throws omblen::ValueError when `tls` is null or the server
  // was made without TLS: a server stays plain or TLS for its life.
  void set_tls(std::shared_ptr<TlsContext> tls);
  // Thread-safe and lock-free, for health checks and metrics. True once a stop
  // has begun (a drain, a restart), also after run() returned.
  bool stopping() const noexcept;
  // Connections open now, those still in their handshake included.
  std::size_t open_connections() const noexcept;

 private:
  std::shared_ptr<detail::ServerState> impl_;
};

// Remembers the command line and the absolute path of the program as started
// (resolved now against the working directory and PATH, symbolic links kept),
// for reexec().
void remember_command_line(int argc, char** argv);

// Replaces the process by a fresh start of the program from the remembered
// path with the original arguments and environment. Returns only on failure
// (after logging it). Windows cannot replace a process's program: there a new
// process starts from the same command line and this one exits (status 0).
void reexec();

// Makes reexec() end the process with status `code` instead, for a process
// whose service manager starts it again: a Windows service, whose manager
// takes an exit without its stop reported for a failure and restarts it.
void restart_by_exiting(int code);

}  // namespace omblen::web
