// Boost.Beast over OpenSSL: the listener, the HTTP stage of a connection, and the WebSocket stage.
// Every connection runs on a strand of its own, so its messages are served one at a time and one
// write is in flight. A message's service call runs right on the network thread; the elastic
// thread set brings in another thread whenever a call would leave none free, so a long call holds
// up only its own connection.
#include "agent/server.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agent/elastic_threads.h"

namespace agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr std::string_view kServicesPath = "/services";
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
// A read buffer that grew for one large message is given back once the message is served.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

struct Endpoint {
  std::string host;
  std::string port;
};

// "host:port", "[v6]:port" or ":port"; a host with colons must be bracketed.
std::expected<Endpoint, std::string> splitHostPort(const std::string& address) {
  auto fail = [&](const char* why) { return std::unexpected("address " + address + ": " + why); };
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("missing port in address");
    return Endpoint{address.substr(1, close - 1), address.substr(close + 2)};
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  if (address.find(':') != colon) return fail("too many colons in address");
  return Endpoint{address.substr(0, colon), address.substr(colon + 1)};
}

std::expected<std::vector<tcp::endpoint>, std::string> resolve(const std::string& address) {
  auto parts = splitHostPort(address);
  if (!parts) return std::unexpected(parts.error());
  unsigned long port = 0;
  if (!parts->port.empty()) {
    if (parts->port.size() > 5 || parts->port.find_first_not_of("0123456789") != std::string::npos ||
        (port = std::stoul(parts->port)) > 65535)
      return std::unexpected("address " + address + ": invalid port");
  }
  auto p = static_cast<unsigned short>(port);
  if (parts->host.empty()) return std::vector<tcp::endpoint>{tcp::endpoint(tcp::v6(), p), tcp::endpoint(tcp::v4(), p)};
  beast::error_code ec;
  auto ip = asio::ip::make_address(parts->host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(ip, p)};
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(parts->host, std::to_string(p), tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return std::unexpected("lookup " + parts->host + ": " + ec.message());
  return std::vector<tcp::endpoint>{results.begin()->endpoint()};
}

// Opens a listening acceptor on the first endpoint that accepts it. An empty host listens on
// every interface: IPv6 with IPv4 mapped where the system has IPv6, else IPv4.
std::expected<void, std::string> openAcceptor(tcp::acceptor& acceptor, const std::string& address) {
  auto endpoints = resolve(address);
  if (!endpoints) return std::unexpected(endpoints.error());
  beast::error_code ec;
  for (const auto& ep : *endpoints) {
    ec = {};
    beast::error_code ignored;
    if (acceptor.is_open()) acceptor.close(ignored);
    acceptor.open(ep.protocol(), ec);
    if (ec) continue;
    if (ep.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ignored);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return {};
    // A taken port is the answer for every family: do not fall back to IPv4 then.
    if (ec == asio::error::address_in_use) break;
  }
  acceptor.close(ec);
  return std::unexpected("listen tcp " + address + ": " + (ec ? ec.message() : std::string("cannot listen")));
}

std::string signalName(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(signo);
  }
}

// The queue with room for one error between the serving threads and the waiting start-up thread.
class ErrorSlot {
 public:
  void put(std::string error) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      if (error_) return;  // room for one: later errors are dropped, the sender never waits
      error_ = std::move(error);
      notify = notify_;
    }
    if (notify) notify();
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  void onPut(std::function<void()> notify) {
    bool ready;
    {
      std::lock_guard lock(mutex_);
      notify_ = notify;
      ready = error_.has_value();
    }
    if (ready && notify) notify();
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> error_;
  std::function<void()> notify_;
};

struct Shared {
  ConnectionHandler& handler;
  ServerOptions options;
  ElasticThreads& threads;  // owned by the server
  std::atomic<std::size_t> inProgress{0};  // requests read and not yet answered or upgraded
  Shared(ConnectionHandler& h, ServerOptions o, ElasticThreads& t) : handler(h), options(std::move(o)), threads(t) {}
};

// Counts a request in progress for the graceful shutdown.
class PendingGuard {
 public:
  explicit PendingGuard(Shared& s) : s_(&s) { ++s_->inProgress; }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() { release(); }
  void release() {
    if (s_) --s_->inProgress;
    s_ = nullptr;
  }

 private:
  Shared* s_;
};

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(TlsStream&& stream, std::shared_ptr<Shared> shared)
      : ws_(std::move(stream)), shared_(std::move(shared)) {}

  void run(http::request<http::string_body> request, std::unique_ptr<PendingGuard> pending) {
    pending_ = std::move(pending);
    // The server's time limit ends with the upgrade; the connection then lives as long as the page.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = shared_->options.requestTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(http::field::server); }));
    ws_.read_message_max(0);  // any message size
    ws_.auto_fragment(false);
    request_ = std::move(request);
    ws_.async_accept(request_, beast::bind_front_handler(&WebSocketSession::onAccept, shared_from_this()));
  }

 private:
  void onAccept(beast::error_code ec) {
    request_ = {};
    pending_.reset();
    if (ec) {
      shared_->handler.upgradeFailed(ec.message());
      return;
    }
    {
      CallScope call(shared_->threads);
      peer_ = shared_->handler.connectionOpened();
    }
    doRead();
  }

  void doRead() { ws_.async_read(buffer_, beast::bind_front_handler(&WebSocketSession::onRead, shared_from_this())); }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) {
      if (ec == websocket::error::closed && ws_.reason().code == websocket::close_code::normal)
        shared_->handler.connectionClosedNormally(peer_);
      closeWith(websocket::close_code::internal_error, "websocket closed");
      return;
    }
    serve();
  }

  // Runs on the connection's strand: the next read starts only once this message is answered.
  void serve() {
    std::string_view message(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    MessageOutcome outcome;
    bool failed = false;
    try {
      CallScope call(shared_->threads);
      outcome = shared_->handler.handleMessage(message, peer_);
    } catch (const std::exception& e) {
      std::cerr << "panic while serving a connection: " << e.what() << std::endl;
      failed = true;
    } catch (...) {
      std::cerr << "panic while serving a connection: unknown failure" << std::endl;
      failed = true;
    }
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    if (failed)
      closeWith(websocket::close_code::internal_error, "websocket closed");
    else if (!outcome.answer)
      closeWith(websocket::close_code::bad_payload, "failed to unmarshal JSON");
    else
      write(std::move(*outcome.answer));
  }

  void write(std::string answer) {
    answer_ = std::move(answer);
    ws_.text(true);
    ws_.async_write(asio::buffer(answer_), beast::bind_front_handler(&WebSocketSession::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    answer_.clear();
    answer_.shrink_to_fit();
    if (ec) shared_->handler.writeFailed(ec.message());
    doRead();  // a failed write ends the loop at this read when the connection is gone
  }

  void closeWith(websocket::close_code code, const char* reason) {
    if (!ws_.is_open()) return;
    ws_.async_close(websocket::close_reason(code, reason), [self = shared_from_this()](beast::error_code) {});
  }

  websocket::stream<TlsStream> ws_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<PendingGuard> pending_;
  http::request<http::string_body> request_;
  beast::flat_buffer buffer_;
  std::string answer_;
  ConnectionPeer peer_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, asio::ssl::context& tls, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket), tls), shared_(std::move(shared)) {}

  void run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      beast::get_lowest_layer(self->stream_).expires_after(self->shared_->options.requestTimeout);
      self->stream_.async_handshake(asio::ssl::stream_base::server,
                                    beast::bind_front_handler(&HttpSession::onHandshake, self));
    });
  }

 private:
  void onHandshake(beast::error_code ec) {
    if (ec) return;  // the client went away or spoke no acceptable TLS
    doRead();
  }

  void doRead() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) return finish();
    pending_ = std::make_unique<PendingGuard>(*shared_);
    auto request = parser_->release();
    std::string_view target = request.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (path != kServicesPath) return respond(request, http::status::not_found, "404 page not found");

    if (auto refusal = upgradeRefusal(request)) {
      shared_->handler.upgradeFailed(refusal->second);
      return respond(request, refusal->first, refusal->second);
    }
    std::optional<std::string> origin;
    if (auto it = request.find(http::field::origin); it != request.end()) origin = std::string(it->value());
    auto allowed = shared_->handler.checkOrigin(origin ? &*origin : nullptr, request[http::field::host]);
    if (!allowed) {
      shared_->handler.upgradeFailed(allowed.error());
      return respond(request, http::status::forbidden, allowed.error());
    }
    beast::get_lowest_layer(stream_).expires_after(shared_->options.requestTimeout);
    std::make_shared<WebSocketSession>(std::move(stream_), shared_)->run(std::move(request), std::move(pending_));
  }

  // What makes a request on "/services" no acceptable WebSocket upgrade, with its HTTP status.
  static std::optional<std::pair<http::status, std::string>> upgradeRefusal(const http::request<http::string_body>& r) {
    if (r.method() != http::verb::get)
      return std::pair{http::status::method_not_allowed, "WebSocket protocol violation: handshake request method is not GET"};
    if (!websocket::is_upgrade(r))
      return std::pair{http::status::upgrade_required,
                       "WebSocket protocol violation: the request is not a WebSocket upgrade (Connection: Upgrade, "
                       "Upgrade: websocket)"};
    if (r[http::field::sec_websocket_version] != "13")
      return std::pair{http::status::bad_request, "unsupported WebSocket protocol version (only 13 is supported)"};
    if (r[http::field::sec_websocket_key].empty())
      return std::pair{http::status::bad_request, "WebSocket protocol violation: missing Sec-WebSocket-Key"};
    return std::nullopt;
  }

  // Answers a request that is not upgraded, and ends the connection: the agent serves nothing
  // but the WebSocket, so there is no point keeping it.
  void respond(const http::request<http::string_body>& request, http::status status, std::string_view text) {
    auto res = std::make_shared<http::response<http::string_body>>(status, request.version());
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
    if (status == http::status::upgrade_required) res->set(http::field::upgrade, "websocket");
    if (status == http::status::bad_request) res->set(http::field::sec_websocket_version, "13");
    res->body() = std::string(text) + "\n";
    res->keep_alive(false);
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(shared_->options.requestTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) {
      self->finish();
    });
  }

  void finish() {
    pending_.reset();
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  TlsStream stream_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<PendingGuard> pending_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

std::expected<void, std::string> tryListen(const std::string& address) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  auto opened = openAcceptor(acceptor, address);
  beast::error_code ignored;
  acceptor.close(ignored);
  return opened;
}

struct Server::Impl {
  // Order matters for destruction: sessions die with the io_context, after the threads have
  // joined, and the TLS context outlives both.
  asio::ssl::context tls;
  asio::io_context ioc;
  ElasticThreads threads;
  std::shared_ptr<Shared> shared;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  bool started = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  ErrorSlot errors;
  mutable std::mutex portMutex;
  mutable std::condition_variable portReady;
  unsigned short port = 0;
  bool listenDone = false;
  std::chrono::milliseconds acceptBackoff{0};

  Impl(ConnectionHandler& handler, SslCtxPtr ctx, ServerOptions options)
      : tls(ctx.release()),
        threads([this] { return runOne(); }, options.ioThreads),
        shared(std::make_shared<Shared>(handler, std::move(options), threads)),
        acceptor(asio::make_strand(ioc)),
        retry(acceptor.get_executor()) {}

  bool runOne() {
    try {
      ioc.run_one();
    } catch (const std::exception& e) {
      // A handler that throws ends only its own connection.
      std::cerr << "panic while serving a connection: " << e.what() << std::endl;
    }
    return !ioc.stopped();
  }

  void listen() {
    auto opened = openAcceptor(acceptor, shared->options.address);
    {
      std::lock_guard lock(portMutex);
      if (opened) port = acceptor.local_endpoint().port();
      listenDone = true;
    }
    portReady.notify_all();
    if (!opened) {
      errors.put(opened.error());
      return;
    }
    doAccept();
  }

  void doAccept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) return acceptFailed(ec);
      acceptBackoff = std::chrono::milliseconds(0);
      std::make_shared<HttpSession>(std::move(socket), tls, shared)->run();
      doAccept();
    });
  }

  // Running out of descriptors is passing: wait a little and accept again. Other failures end
  // the serving.
  void acceptFailed(beast::error_code ec) {
    bool temporary = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                     ec == asio::error::no_memory || ec == asio::error::connection_aborted;
    if (!temporary) {
      errors.put("accept tcp " + shared->options.address + ": " + ec.message());
      return;
    }
    acceptBackoff = std::min(std::max(acceptBackoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
    retry.expires_after(acceptBackoff);
    retry.async_wait([this](beast::error_code e) {
      if (!e && acceptor.is_open()) doAccept();
    });
  }
};

Server::Server(ConnectionHandler& handler, SslCtxPtr tls, ServerOptions options)
    : impl_(std::make_unique<Impl>(handler, std::move(tls), std::move(options))) {}

Server::~Server() {
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->threads.stop();
}

void Server::start() {
  auto* impl = impl_.get();
  impl->work.emplace(impl->ioc.get_executor());
  asio::post(impl->acceptor.get_executor(), [impl] { impl->listen(); });
  impl->started = true;
  impl->threads.start();
}

unsigned short Server::boundPort(std::chrono::milliseconds wait) const {
  std::unique_lock lock(impl_->portMutex);
  impl_->portReady.wait_for(lock, wait, [&] { return impl_->listenDone; });
  return impl_->port;
}

StopCause Server::waitForStop() {
  asio::io_context waiter;
  asio::signal_set signals(waiter, SIGINT, SIGTERM);
  std::optional<StopCause> cause;
  signals.async_wait([&](beast::error_code ec, int signo) {
    if (!ec && !cause) cause = StopCause{true, signalName(signo)};
    waiter.stop();
  });
  impl_->errors.onPut([&waiter] { asio::post(waiter, [&waiter] { waiter.stop(); }); });
  waiter.run();
  impl_->errors.onPut(nullptr);
  if (!cause) cause = StopCause{false, impl_->errors.take().value_or("server stopped")};
  return *cause;
}

std::expected<void, std::string> Server::shutdown(std::chrono::milliseconds deadline) {
  auto* impl = impl_.get();
  auto until = std::chrono::steady_clock::now() + deadline;
  if (impl->started) {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(impl->acceptor.get_executor(), [impl, closed] {
      beast::error_code ignored;
      impl->acceptor.close(ignored);
      impl->retry.cancel();
      closed->set_value();
    });
    if (done.wait_until(until) != std::future_status::ready) return std::unexpected("context deadline exceeded");
  }
  // Requests already read may finish; their own time limits bound the wait.
  while (impl->shared->inProgress.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return std::unexpected("context deadline exceeded");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace agent
