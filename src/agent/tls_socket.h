// A TLS stream for Beast in which OpenSSL reads and writes the non-blocking socket itself and Asio
// only reports when the socket is ready. Nothing is buffered on this side, and OpenSSL gives its
// record buffers back while a connection is idle (SSL_MODE_RELEASE_BUFFERS), so an idle connection
// costs little more than its SSL object. Included by server.cpp only: it pulls in Asio.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace agent {

class TlsSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;

  TlsSocket(socket_type socket, SSL_CTX* ctx) : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    if (!ssl_) return;
    SSL_set_fd(ssl_.get(), static_cast<int>(socket_.native_handle()));
    SSL_set_accept_state(ssl_.get());
    // Whatever has arrived is read in one call rather than a record header and body at a time.
    SSL_set_read_ahead(ssl_.get(), 1);
    // A write that waits may be retried from another copy of the same bytes.
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  TlsSocket(TlsSocket&&) = default;
  TlsSocket& operator=(TlsSocket&&) = default;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& next_layer() noexcept { return socket_; }
  SSL* native_handle() noexcept { return ssl_.get(); }

  template <class Handler>
  auto async_handshake(Handler&& handler) {
    return start<void(boost::system::error_code)>(
        [](SSL* ssl, std::size_t&) { return SSL_do_handshake(ssl); }, std::forward<Handler>(handler));
  }

  // Sends close_notify; does not wait for the peer's.
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return start<void(boost::system::error_code)>(
        [](SSL* ssl, std::size_t&) {
          if (!SSL_is_init_finished(ssl)) return 1;
          int r = SSL_shutdown(ssl);
          return r >= 0 ? 1 : r;
        },
        std::forward<Handler>(handler));
  }

  // When OpenSSL holds nothing already received, the read starts by waiting for the socket.
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    boost::asio::mutable_buffer target;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (boost::asio::mutable_buffer b(*it); b.size() > 0) {
        target = b;
        break;
      }
    const bool waitFirst = ssl_ && target.size() > 0 && SSL_is_init_finished(ssl_.get()) && !SSL_has_pending(ssl_.get());
    return start<void(boost::system::error_code, std::size_t)>(
        [target](SSL* ssl, std::size_t& done) {
          if (target.size() == 0) return 1;
          return SSL_read_ex(ssl, target.data(), target.size(), &done);
        },
        std::forward<Handler>(handler), waitFirst);
  }

  // Small pieces (a frame header and its payload) go out as one record: they are gathered into a
  // buffer that lives only as long as the write.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    constexpr std::size_t kGather = 16 * 1024;
    auto first = boost::asio::const_buffer();
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (boost::asio::const_buffer b(*it); b.size() > 0) {
        first = b;
        break;
      }
    std::shared_ptr<std::vector<unsigned char>> gathered;
    const std::size_t total = boost::asio::buffer_size(buffers);
    if (first.size() < kGather && total > first.size()) {
      gathered = std::make_shared<std::vector<unsigned char>>(std::min(total, kGather));
      boost::asio::buffer_copy(boost::asio::buffer(*gathered), buffers);
      first = boost::asio::buffer(*gathered);
    }
    return start<void(boost::system::error_code, std::size_t)>(
        [first, gathered](SSL* ssl, std::size_t& done) {
          if (first.size() == 0) return 1;
          return SSL_write_ex(ssl, first.data(), first.size(), &done);
        },
        std::forward<Handler>(handler));
  }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // Runs `call` until OpenSSL is done, waiting for the socket whenever OpenSSL asks for it. A result
  // known at once is still delivered through the executor, never inside the initiating call.
  template <class Call, bool WithSize>
  struct Op {
    TlsSocket* self_;
    Call call_;
    bool waitFirst_ = false;
    int stage_ = 0;  // 0 first run, 1 after a wait, 2 result ready
    boost::system::error_code ec_{};
    std::size_t done_ = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      if (stage_ == 2) return complete(self);
      if (stage_ == 0 && waitFirst_) {
        stage_ = 1;
        return waitReadable(self);
      }
      // The end of the stream is OpenSSL's to judge (close_notify or a truncation).
      if (ec && ec != boost::asio::error::eof) return finish(self, ec, 0);
      SSL* ssl = self_->ssl_.get();
      if (ssl == nullptr) return finish(self, boost::asio::error::no_memory, 0);
      // OpenSSL knows the socket by its number only: once the socket is closed (a time limit, the
      // keep-alive), that number may already belong to another connection.
      if (!self_->socket_.is_open()) return finish(self, boost::asio::error::bad_descriptor, 0);
      ERR_clear_error();
      std::size_t done = 0;
      const int r = call_(ssl, done);
      if (r > 0) return finish(self, {}, done);
      switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_WANT_READ:
          stage_ = 1;
          return waitReadable(self);
        case SSL_ERROR_WANT_WRITE:
          stage_ = 1;
          return self_->socket_.async_wait(socket_type::wait_write, std::move(self));
        case SSL_ERROR_ZERO_RETURN:
          return finish(self, boost::asio::error::eof, 0);
        default:
          return finish(self, lastError(errno), 0);
      }
    }

    // Waits until a byte can be read, by peeking at it: unlike a plain wait, the peek is tried at
    // once and costs no change of the poller's registration.
    template <class Self>
    void waitReadable(Self& self) {
      self_->socket_.async_receive(boost::asio::buffer(&self_->peek_, 1), socket_type::message_peek, std::move(self));
    }

    static boost::system::error_code lastError(int sysErrno) {
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (code == 0)
        return sysErrno != 0 ? boost::system::error_code(sysErrno, boost::system::system_category())
                             : boost::system::error_code(boost::asio::ssl::error::stream_truncated);
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return boost::asio::ssl::error::stream_truncated;
      return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec, std::size_t done) {
      ec_ = ec;
      done_ = done;
      if (stage_ == 0) {
        stage_ = 2;
        return boost::asio::post(self_->socket_.get_executor(), std::move(self));
      }
      complete(self);
    }

    template <class Self>
    void complete(Self& self) {
      if constexpr (WithSize)
        self.complete(ec_, done_);
      else
        self.complete(ec_);
    }
  };

  template <class Signature, class Call, class Handler>
  auto start(Call call, Handler&& handler, bool waitFirst = false) {
    constexpr bool withSize = !std::is_same_v<Signature, void(boost::system::error_code)>;
    return boost::asio::async_compose<Handler, Signature>(Op<Call, withSize>{this, std::move(call), waitFirst}, handler,
                                                          socket_);
  }

  socket_type socket_;
  unsigned char peek_ = 0;  // where a peek puts the byte it looked at
  std::unique_ptr<SSL, SslFree> ssl_;
};

namespace detail {

struct TlsTeardownOp : boost::asio::coroutine {
  TlsSocket& stream;
  boost::beast::role_type role;
  boost::system::error_code first{};

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    BOOST_ASIO_CORO_REENTER(*this) {
      BOOST_ASIO_CORO_YIELD stream.async_shutdown(std::move(self));
      first = ec;
      BOOST_ASIO_CORO_YIELD {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_layer(), std::move(self));
      }
      self.complete(first ? first : ec);
    }
  }
};

}  // namespace detail

// The WebSocket layer's closing handshake on this stream: close_notify, then the TCP teardown.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TlsSocket& stream, TeardownHandler&& handler) {
  boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(
      detail::TlsTeardownOp{{}, stream, role}, handler, stream);
}

inline void teardown(boost::beast::role_type role, TlsSocket& stream, boost::system::error_code& ec) {
  // Only the asynchronous close is used; the blocking form just ends the TCP connection.
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace agent
