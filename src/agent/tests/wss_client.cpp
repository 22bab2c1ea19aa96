#include "wss_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace agent::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr auto kStepTimeout = std::chrono::seconds(10);

asio::ssl::context clientContext(const std::string& caPem) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(caPem));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// Runs the io_context until the operation's handler has run.
template <class Start>
beast::error_code runOp(asio::io_context& ioc, Start&& start) {
  beast::error_code result = asio::error::would_block;
  start([&](beast::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  while (result == asio::error::would_block && ioc.run_one() > 0) {
  }
  return result;
}

beast::error_code connectTls(asio::io_context& ioc, TlsStream& stream, unsigned short port) {
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  beast::get_lowest_layer(stream).expires_after(kStepTimeout);
  auto ec = runOp(ioc, [&](auto h) {
    beast::get_lowest_layer(stream).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), h);
  });
  if (ec) return ec;
  // Browsers send without Nagle delay; a large request would otherwise wait for the agent's delayed ACK.
  beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true), ec);
  if (ec) return ec;
  return runOp(ioc, [&](auto h) { stream.async_handshake(asio::ssl::stream_base::client, h); });
}

// The answer when no HTTP answer came.
HttpAnswer failure(const beast::error_code& ec) { return HttpAnswer{0, {}, ec.message(), {}}; }

template <class Message>
Headers headersOf(const Message& message) {
  Headers out;
  for (const auto& field : message) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

}  // namespace

HttpAnswer httpsRequest(unsigned short port, const std::string& caPem, const std::string& target,
                        const Headers& headers, const std::string& method) {
  asio::io_context ioc;
  auto ctx = clientContext(caPem);
  TlsStream stream(ioc, ctx);
  if (auto ec = connectTls(ioc, stream, port)) return failure(ec);
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "localhost:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.prepare_payload();
  if (auto ec = runOp(ioc, [&](auto h) { http::async_write(stream, req, h); })) return failure(ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (auto ec = runOp(ioc, [&](auto h) { http::async_read(stream, buffer, res, h); })) return failure(ec);
  return {static_cast<int>(res.result_int()), res.body(), {}, headersOf(res)};
}

bool tcpConnects(const std::string& ip, unsigned short port) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(3));
  beast::error_code address;
  auto target = asio::ip::make_address(ip, address);
  if (address) return false;
  return !runOp(ioc, [&](auto h) { stream.async_connect(tcp::endpoint(target, port), h); });
}

struct WssClient::Impl {
  asio::io_context ioc;
  asio::ssl::context ctx;
  websocket::stream<TlsStream> ws;
  beast::flat_buffer buffer;
  Headers upgradeHeaders;
  bool reading = false;           // a read is pending (started by stayIdle)
  std::optional<Incoming> ready;  // what that read brought
  explicit Impl(const std::string& caPem) : ctx(clientContext(caPem)), ws(ioc, ctx) {}

  Incoming result(beast::error_code ec) {
    Incoming in;
    // A close frame that came before a transport error is still the peer's close: the agent may
    // drop the connection right after it, while the echo is on its way.
    if (ec == websocket::error::closed || (ec && ws.reason().code != websocket::close_code::none)) {
      in.closed = true;
      in.closeCode = ws.reason().code;
      in.closeReason = std::string(ws.reason().reason.c_str());
    } else if (ec) {
      in.error = ec.message();
    } else {
      in.text = ws.got_text();
      in.data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
    }
    return in;
  }

  void startRead() {
    reading = true;
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      reading = false;
      ready = result(ec);
    });
  }
};

WssClient::WssClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WssClient::~WssClient() = default;

std::expected<std::unique_ptr<WssClient>, HttpAnswer> WssClient::connect(unsigned short port, const std::string& caPem,
                                                                         const std::string& target,
                                                                         const Headers& headers) {
  auto impl = std::make_unique<Impl>(caPem);
  auto& ws = impl->ws;
  if (auto ec = connectTls(impl->ioc, ws.next_layer(), port)) return std::unexpected(failure(ec));
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  ws.read_message_max(0);
  websocket::response_type res;
  auto ec = runOp(impl->ioc, [&](auto h) {
    ws.async_handshake(res, "localhost:" + std::to_string(port), target, h);
  });
  if (ec) {
    return std::unexpected(HttpAnswer{static_cast<int>(res.result_int()), res.body(), ec.message(), headersOf(res)});
  }
  impl->upgradeHeaders = headersOf(res);
  beast::get_lowest_layer(ws).expires_never();
  return std::unique_ptr<WssClient>(new WssClient(std::move(impl)));
}

bool WssClient::sendText(const std::string& message) {
  impl_->ws.text(true);
  return !runOp(impl_->ioc, [&](auto h) { impl_->ws.async_write(asio::buffer(message), h); });
}

bool WssClient::sendBinary(const std::string& message) {
  impl_->ws.binary(true);
  return !runOp(impl_->ioc, [&](auto h) { impl_->ws.async_write(asio::buffer(message), h); });
}

Incoming WssClient::read(std::chrono::milliseconds timeout) {
  auto& ws = impl_->ws;
  if (impl_->reading || impl_->ready) {
    // A read that stayIdle started: wait for it without ending the connection on time-out.
    auto until = std::chrono::steady_clock::now() + timeout;
    impl_->ioc.restart();
    while (!impl_->ready && std::chrono::steady_clock::now() < until)
      impl_->ioc.run_one_for(std::chrono::milliseconds(50));
    if (!impl_->ready) {
      Incoming late;
      late.error = "timed out";
      return late;
    }
    Incoming in = std::move(*impl_->ready);
    impl_->ready.reset();
    return in;
  }
  beast::get_lowest_layer(ws).expires_after(timeout);
  auto ec = runOp(impl_->ioc, [&](auto h) { ws.async_read(impl_->buffer, h); });
  beast::get_lowest_layer(ws).expires_never();
  return impl_->result(ec);
}

bool WssClient::sendRaw(const std::string& bytes) {
  return !runOp(impl_->ioc, [&](auto h) { asio::async_write(impl_->ws.next_layer(), asio::buffer(bytes), h); });
}

bool WssClient::stayIdle(std::chrono::milliseconds duration) {
  if (!impl_->reading && !impl_->ready) impl_->startRead();
  impl_->ioc.restart();
  impl_->ioc.run_for(duration);
  return !impl_->ready || (!impl_->ready->closed && impl_->ready->error.empty());
}

const Headers& WssClient::upgradeHeaders() const { return impl_->upgradeHeaders; }

void WssClient::close(int code) {
  runOp(impl_->ioc, [&](auto h) { impl_->ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), h); });
}

}  // namespace agent::test
