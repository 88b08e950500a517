// Internal to omblen_web (not installed): TLS on a connection's socket, with
// OpenSSL reading and writing the descriptor itself, as an Asio stream that
// Beast reads requests from and writes answers to.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "omblen/web/server_net.hpp"

namespace omblen::web::detail {

// OpenSSL reads and writes the non-blocking socket itself; the loop only waits
// for readiness. With SSL_MODE_RELEASE_BUFFERS an idle connection then holds
// no record buffer at all, where a memory-BIO stream keeps four of some 17 KiB
// each for its whole life.
class TlsStream {
 public:
  using executor_type = Executor;

  // Takes the socket over. Throws std::bad_alloc when OpenSSL has no memory
  // for the connection.
  TlsStream(Socket socket, SSL_CTX* ctx);

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }
  SSL* native_handle() { return ssl_.get(); }
  // Decrypted bytes that the socket's readiness cannot show.
  bool has_pending() { return SSL_has_pending(ssl_.get()) == 1; }

  template <class Token>
  auto async_handshake(Token&& token) {
    return async_without_data(Op::Handshake, std::forward<Token>(token));
  }

  // Sends close_notify and waits for the peer's (or its end of the stream).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return async_without_data(Op::Shutdown, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          net::mutable_buffer first;
          for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it)
            if ((first = *it).size() > 0) break;
          run(Op::Read, first.data(), first.size(), std::move(handler));
        },
        token, buffers);
  }

  // Writes from the first 16 KiB of the buffers as one record: Beast hands an
  // answer over in many small pieces, and a record for each would cost a
  // system call and an encryption each.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::size_t size = 0, pieces = 0;
          const void* only = nullptr;
          for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b) && size < kRecord;
               ++it) {
            const net::const_buffer piece = *it;
            if (piece.size() == 0) continue;
            if (pieces++ == 0) only = piece.data();
            size += piece.size();
          }
          size = std::min(size, kRecord);
          if (pieces > 1) {
            // Gathered into the thread's buffer, which other connections of
            // the loop use too: a write that must wait keeps its own copy.
            net::buffer_copy(net::buffer(scratch(), size), b);
            only = scratch();
          }
          run(Op::Write, const_cast<void*>(only), size, std::move(handler));
        },
        token, buffers);
  }

 private:
  enum class Op { Handshake, Read, Write, Shutdown };

  // An operation that moves no bytes of the caller's, completing with its
  // error alone.
  template <class Token>
  auto async_without_data(Op op, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code)>(
        [this, op](auto handler) {
          run(op, nullptr, 0,
              [h = std::move(handler)](beast::error_code ec, std::size_t) mutable { std::move(h)(ec); });
        },
        token);
  }
  static constexpr std::size_t kRecord = 16384;

  static char* scratch() {
    thread_local std::unique_ptr<char[]> buffer(new char[kRecord]);
    return buffer.get();
  }

  // One attempt at the operation; waits for the readiness OpenSSL asks for
  // and tries again, until it ends.
  template <class Handler>
  void run(Op op, void* data, std::size_t size, Handler&& handler) {
    attempt(op, data, size, std::forward<Handler>(handler), false);
  }

  template <class Handler>
  void attempt(Op op, void* data, std::size_t size, Handler&& handler, bool waited) {
    // The descriptor's number may belong to another connection once closed.
    if (!socket_.is_open())
      return complete(std::forward<Handler>(handler), net::error::operation_aborted, 0, waited);
    if ((op == Op::Read || op == Op::Write) && size == 0)
      return complete(std::forward<Handler>(handler), {}, 0, waited);
    ERR_clear_error();
    errno = 0;
    int r = 0;
    std::size_t n = 0;
    bool wait_for_close = false;
    switch (op) {
      case Op::Handshake:
        r = SSL_do_handshake(ssl_.get());
        break;
      case Op::Read:
        r = SSL_read_ex(ssl_.get(), data, size, &n);
        break;
      case Op::Write:
        r = SSL_write_ex(ssl_.get(), data, size, &n);
        break;
      case Op::Shutdown:
        r = SSL_shutdown(ssl_.get());
        if (r == 0) {
          // close_notify is out: the peer sees the stream end too, and its
          // close_notify or its end of the stream ends the wait.
          if (!sent_fin_) {
            sent_fin_ = true;
            beast::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_send, ignored);
          }
          r = SSL_shutdown(ssl_.get());
          wait_for_close = r == 0;
        }
        break;
    }
    const int saved = errno;
    if (r > 0) {
      held_.reset();
      return complete(std::forward<Handler>(handler), {}, n, waited);
    }
    const int error = wait_for_close ? SSL_ERROR_WANT_READ : SSL_get_error(ssl_.get(), r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      if (op == Op::Write && !held_ && data == scratch()) {
        // OpenSSL asks for the same bytes again; the thread's buffer will
        // hold another connection's by then.
        held_.reset(new char[size]);
        std::memcpy(held_.get(), data, size);
        data = held_.get();
      }
      return socket_.async_wait(
          error == SSL_ERROR_WANT_READ ? Socket::wait_read : Socket::wait_write,
          [this, op, data, size, h = std::forward<Handler>(handler)](beast::error_code ec) mutable {
            if (ec) {
              held_.reset();
              return complete(std::move(h), ec, 0, true);
            }
            attempt(op, data, size, std::move(h), true);
          });
    }
    held_.reset();
    complete(std::forward<Handler>(handler), failure(error, saved), 0, waited);
  }

  // The error of a failed call, in the codes the Asio stream gave.
  static beast::error_code failure(int error, int saved) {
    const unsigned long first = ERR_get_error();
    ERR_clear_error();
    switch (error) {
      case SSL_ERROR_ZERO_RETURN:
        return net::error::eof;
      case SSL_ERROR_SYSCALL:
        if (first) break;
        // The peer went without close_notify, or the socket failed.
        if (saved == 0 || saved == EPIPE || saved == ECONNRESET) return net::ssl::error::stream_truncated;
        return {saved, net::error::get_system_category()};
      case SSL_ERROR_SSL:
        if (ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
          return net::ssl::error::stream_truncated;
        break;
      default:
        break;
    }
    if (!first) return net::ssl::error::stream_truncated;
    return {static_cast<int>(first), net::error::get_ssl_category()};
  }

  // A result ready at once goes through the loop, as Asio's own operations
  // do: the caller's handler never runs inside the call that started it.
  template <class Handler>
  void complete(Handler&& handler, beast::error_code ec, std::size_t n, bool waited) {
    if (waited) return std::forward<Handler>(handler)(ec, n);
    net::post(socket_.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
  }

  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  Socket socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::unique_ptr<char[]> held_;  // a gathered write's bytes while it waits
  bool sent_fin_ = false;
};

}  // namespace omblen::web::detail
