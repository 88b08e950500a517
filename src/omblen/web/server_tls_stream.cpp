#include "omblen/web/server_tls_stream.hpp"

#include <cerrno>
#include <cstdint>
#include <new>

#include "omblen/web/server_platform.hpp"

namespace omblen::web::detail {

namespace {

// The socket as OpenSSL's transport: a write to a peer that has gone fails
// rather than raising SIGPIPE in the process. A failure leaves its errno
// value for TlsStream::failure.
platform::SocketHandle handle_of(BIO* bio) {
  return static_cast<platform::SocketHandle>(reinterpret_cast<std::uintptr_t>(BIO_get_data(bio)));
}

int socket_bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const platform::IoResult r = platform::send_some(handle_of(bio), data, static_cast<std::size_t>(size));
  if (r.bytes < 0) errno = r.error;
  if (r.would_block) BIO_set_retry_write(bio);
  return static_cast<int>(r.bytes);
}

int socket_bio_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const platform::IoResult r = platform::receive_some(handle_of(bio), data, static_cast<std::size_t>(size));
  if (r.bytes < 0) errno = r.error;
  if (r.would_block) BIO_set_retry_read(bio);
  if (r.bytes == 0 && size > 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(r.bytes);
}

long socket_bio_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:  // tells an end of the stream from a failed read
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int socket_bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The socket stays the caller's to close.
BIO* socket_bio(platform::SocketHandle socket) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "omblen socket");
    if (m) {
      BIO_meth_set_write(m, socket_bio_write);
      BIO_meth_set_read(m, socket_bio_read);
      BIO_meth_set_ctrl(m, socket_bio_ctrl);
      BIO_meth_set_create(m, socket_bio_create);
    }
    return m;
  }();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (bio) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::uintptr_t>(socket)));
  return bio;
}

}  // namespace

TlsStream::TlsStream(Socket socket, SSL_CTX* ctx) : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
  BIO* bio = ssl_ ? socket_bio(static_cast<platform::SocketHandle>(socket_.native_handle())) : nullptr;
  if (!bio) throw std::bad_alloc();
  beast::error_code ignored;
  if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ignored);
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_accept_state(ssl_.get());
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record's header and body in one system call, not two.
  SSL_set_read_ahead(ssl_.get(), 1);
}

}  // namespace omblen::web::detail
