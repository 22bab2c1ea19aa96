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
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "agent/elastic_threads.h"
#include "agent/origin.h"
#include "agent/tls_socket.h"
#include "platform/resources.h"

namespace agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kServicesPath = "/services";
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
// A message is read in pieces that grow with what has arrived: a page that declares a huge frame
// and sends little makes the agent hold little.
constexpr std::size_t kFirstReadBytes = 1024;
constexpr std::size_t kLargestReadBytes = 256 * 1024;
// After a message this large, memory the allocator keeps is handed back to the system.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;
// Descriptors kept free for everything else the agent opens (log, files, pipes to the token tool,
// the address lookup of every connection).
constexpr std::uint64_t kReservedDescriptors = 64;
// How often calls in progress look whether their page is still there.
constexpr auto kCallWatchInterval = std::chrono::milliseconds(500);
// The Server header names the program, not the libraries it is built from.
constexpr std::string_view kServerName = "mirelok";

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

struct ListenFailure {
  std::string text;
  beast::error_code code;  // empty when the address itself is wrong
};

// Opens a listening acceptor on the first endpoint that accepts it. An empty host listens on
// every interface: IPv6 with IPv4 mapped where the system has IPv6, else IPv4.
std::expected<void, ListenFailure> openAcceptor(tcp::acceptor& acceptor, const std::string& address) {
  auto endpoints = resolve(address);
  if (!endpoints) return std::unexpected(ListenFailure{endpoints.error(), {}});
  beast::error_code ec;
  for (const auto& ep : *endpoints) {
    ec = {};
    beast::error_code ignored;
    if (acceptor.is_open()) acceptor.close(ignored);
    acceptor.open(ep.protocol(), ec);
    if (ec) continue;
    // The IPv6 loopback is one address among several; every interface takes IPv4 mapped as well.
    if (ep.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(!ep.address().is_unspecified()), ignored);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return {};
    // A taken port is the answer for every family: do not fall back to IPv4 then.
    if (ec == asio::error::address_in_use) break;
  }
  beast::error_code closing;
  acceptor.close(closing);
  return std::unexpected(
      ListenFailure{"listen tcp " + address + ": " + (ec ? ec.message() : std::string("cannot listen")), ec});
}

// The address with port 0 replaced by `port`.
std::string withPort(const std::string& address, unsigned short port) {
  if (port == 0 || address.size() < 2 || address.compare(address.size() - 2, 2, ":0") != 0) return address;
  return address.substr(0, address.size() - 1) + std::to_string(port);
}

// Opens one acceptor per address, each made by `make`. A later address that this machine does not
// have (no IPv6 loopback) is passed over; any other failure closes what was opened.
template <class MakeAcceptor>
std::expected<void, std::string> openAcceptors(const std::vector<std::string>& addresses, MakeAcceptor make) {
  unsigned short firstPort = 0;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    tcp::acceptor& acceptor = make();
    auto opened = openAcceptor(acceptor, withPort(addresses[i], firstPort));
    if (opened) {
      if (i == 0) firstPort = acceptor.local_endpoint().port();
      continue;
    }
    const auto& code = opened.error().code;
    bool absent = code == asio::error::address_family_not_supported ||
                  code == beast::error_code(EADDRNOTAVAIL, beast::system_category());
    if (i > 0 && absent) continue;
    return std::unexpected(opened.error().text);
  }
  if (addresses.empty()) return std::unexpected(std::string("listen tcp: no address"));
  return {};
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

// The calls in progress and their connections' sockets. A timer looks at them now and then, and
// asks a call to stop once its page has gone (the connection's own strand is busy with the call,
// so the connection cannot notice by itself).
class DisconnectWatch {
 public:
  struct Entry {
    int fd;
    std::stop_source* stop;
  };
  std::list<Entry>::iterator add(int fd, std::stop_source* stop) {
    std::lock_guard lock(mutex_);
    return entries_.insert(entries_.end(), Entry{fd, stop});
  }
  void remove(std::list<Entry>::iterator it) {
    std::lock_guard lock(mutex_);
    entries_.erase(it);
  }
  void check() {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_)
      if (!e.stop->stop_requested() && platform::peerHasClosed(e.fd)) e.stop->request_stop();
  }

 private:
  std::mutex mutex_;
  std::list<Entry> entries_;
};

struct Shared {
  ConnectionHandler& handler;
  DisconnectWatch calls;
  ServerOptions options;
  ElasticThreads& threads;  // owned by the server
  std::atomic<std::size_t> inProgress{0};   // requests read and not yet answered or upgraded
  std::atomic<std::size_t> connections{0};  // accepted and not yet ended
  std::size_t maxConnections;
  std::atomic<std::chrono::steady_clock::rep> lastTrim{0};
  Shared(ConnectionHandler& h, ServerOptions o, ElasticThreads& t, std::size_t max)
      : handler(h), options(std::move(o)), threads(t), maxConnections(max) {}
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

// One accepted connection, from accept to its end. When the last one ends, the memory the load
// left with the allocator goes back to the system.
class ConnectionSlot {
 public:
  // At most once a second: a page that opens and drops connections in a loop must not keep the
  // allocator walking its heap.
  void trim() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = s_->lastTrim.load();
    const auto second = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)).count();
    if (now - last < second || !s_->lastTrim.compare_exchange_strong(last, now)) return;
    platform::releaseFreeMemory();
  }

  explicit ConnectionSlot(Shared& s) : s_(&s) { ++s_->connections; }
  ConnectionSlot(ConnectionSlot&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (s_ && --s_->connections == 0) trim();
  }

 private:
  Shared* s_;
};

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(TlsSocket&& stream, std::shared_ptr<Shared> shared, ConnectionSlot slot)
      : ws_(std::move(stream)), shared_(std::move(shared)), slot_(std::move(slot)) {}

  void run(http::request<http::string_body> request, std::unique_ptr<PendingGuard> pending) {
    pending_ = std::move(pending);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = shared_->options.requestTimeout;
    if (shared_->options.keepAlive.count() > 0) {
      timeouts.idle_timeout = shared_->options.keepAlive;
      timeouts.keep_alive_pings = true;
    } else {
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
    }
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.read_message_max(shared_->options.maxMessageBytes);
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

  // The next piece of the message, into room that grows with what has arrived so far.
  void doRead() {
    const std::size_t have = received_;
    const std::size_t room = std::clamp(have, kFirstReadBytes, kLargestReadBytes);
    message_.resize(have + room);
    ws_.async_read_some(asio::buffer(message_.data() + have, room),
                        beast::bind_front_handler(&WebSocketSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t bytes) {
    received_ += bytes;
    if (ec) {
      std::string().swap(message_);
      // The page's close frame decides, not how the layers under it ended after it: a browser may
      // drop the connection without a TLS close_notify once the closing handshake is done, and the
      // read then ends with that error. The reason holds only a close frame the page sent.
      if (ws_.reason().code == websocket::close_code::normal) shared_->handler.connectionClosedNormally(peer_);
      // A message over the limit has been closed with 1009 already; then this has no effect.
      closeWith(websocket::close_code::internal_error, "websocket closed");
      return;
    }
    if (!ws_.is_message_done()) return doRead();
    message_.resize(received_);
    serve();
  }

  // Runs on the connection's strand: the next read starts only once this message is answered.
  void serve() {
    const std::size_t size = received_;
    received_ = 0;
    trimAfterWrite_ = size >= kTrimAfterBytes;
    MessageOutcome outcome;
    bool failed = false;
    std::stop_source stop;
    auto watched = shared_->calls.add(static_cast<int>(ws_.next_layer().next_layer().native_handle()), &stop);
    try {
      CallScope call(shared_->threads);
      outcome = shared_->handler.handleMessage(std::exchange(message_, std::string()), peer_, stop.get_token());
    } catch (const std::exception& e) {
      std::cerr << "panic while serving a connection: " << e.what() << std::endl;
      failed = true;
    } catch (...) {
      std::cerr << "panic while serving a connection: unknown failure" << std::endl;
      failed = true;
    }
    shared_->calls.remove(watched);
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
    std::string().swap(answer_);
    if (trimAfterWrite_) platform::releaseFreeMemory();
    trimAfterWrite_ = false;
    if (ec) shared_->handler.writeFailed(ec.message());
    doRead();  // a failed write ends the loop at this read when the connection is gone
  }

  void closeWith(websocket::close_code code, const char* reason) {
    if (!ws_.is_open()) return;
    ws_.async_close(websocket::close_reason(code, reason), [self = shared_from_this()](beast::error_code) {});
  }

  websocket::stream<TlsSocket> ws_;
  std::shared_ptr<Shared> shared_;
  ConnectionSlot slot_;
  std::unique_ptr<PendingGuard> pending_;
  http::request<http::string_body> request_;
  std::string message_;  // the message being read; its size is the room offered, received_ the bytes in it
  std::size_t received_ = 0;
  bool trimAfterWrite_ = false;
  std::string answer_;
  ConnectionPeer peer_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, SSL_CTX* tls, std::shared_ptr<Shared> shared, ConnectionSlot slot)
      : stream_(std::move(socket), tls), deadline_(stream_.get_executor()), shared_(std::move(shared)),
        slot_(std::move(slot)) {}

  void run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->armDeadline();
      self->stream_.async_handshake(beast::bind_front_handler(&HttpSession::onHandshake, self));
    });
  }

 private:
  // The TLS handshake, the request and the answer to it share one time limit; when it passes the
  // socket is closed, which ends whatever is waiting.
  void armDeadline() {
    deadline_.expires_after(shared_->options.requestTimeout);
    deadline_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      beast::error_code ignored;
      self->stream_.next_layer().close(ignored);
    });
  }

  void onHandshake(beast::error_code ec) {
    if (ec) {
      deadline_.cancel();  // the client went away or spoke no acceptable TLS
      return;
    }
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
    parser_.reset();
    std::string_view target = request.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (path != kServicesPath) return respond(request, http::status::not_found, "404 page not found");

    if (auto refusal = upgradeRefusal(request)) {
      shared_->handler.upgradeFailed(refusal->second);
      return respond(request, refusal->first, refusal->second);
    }
    if (auto host = shared_->handler.checkHost(request[http::field::host]); !host) {
      shared_->handler.upgradeFailed(host.error());
      return respond(request, http::status::forbidden, host.error());
    }
    std::optional<std::string> origin;
    if (auto it = request.find(http::field::origin); it != request.end()) origin = std::string(it->value());
    auto allowed = shared_->handler.checkOrigin(origin ? &*origin : nullptr, request[http::field::host]);
    if (!allowed) {
      shared_->handler.upgradeFailed(allowed.error());
      return respond(request, http::status::forbidden, allowed.error());
    }
    // From here the WebSocket layer's own handshake limit applies.
    deadline_.cancel();
    std::make_shared<WebSocketSession>(std::move(stream_), shared_, std::move(slot_))
        ->run(std::move(request), std::move(pending_));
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
    const std::string_view key = r[http::field::sec_websocket_key];
    if (key.empty())
      return std::pair{http::status::bad_request, "WebSocket protocol violation: missing Sec-WebSocket-Key"};
    if (!isWebSocketKey(key))
      return std::pair{http::status::bad_request, "WebSocket protocol violation: invalid Sec-WebSocket-Key " +
                                                      quoteText(key) + ", must be a 16 byte base64 encoded string"};
    return std::nullopt;
  }

  // A Sec-WebSocket-Key is 16 bytes in standard base64: 22 characters and "==".
  static bool isWebSocketKey(std::string_view key) {
    if (key.size() != 24 || !key.ends_with("==")) return false;
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return key.substr(0, 22).find_first_not_of(alphabet) == std::string_view::npos;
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
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) {
      self->finish();
    });
  }

  void finish() {
    pending_.reset();
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
      self->deadline_.cancel();
      beast::error_code ignored;
      self->stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  TlsSocket stream_;
  asio::steady_timer deadline_;
  std::shared_ptr<Shared> shared_;
  ConnectionSlot slot_;
  std::unique_ptr<PendingGuard> pending_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// The descriptors a server may spend on connections: the limit in force less a reserve.
std::size_t connectionLimit() {
  const std::uint64_t limit = platform::openFileLimit();
  if (limit == 0) return SIZE_MAX;
  if (limit <= 2 * kReservedDescriptors) return static_cast<std::size_t>(limit / 2);
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit - kReservedDescriptors, SIZE_MAX));
}

}  // namespace

std::expected<void, std::string> tryListen(const std::vector<std::string>& addresses) {
  asio::io_context ioc;
  std::list<tcp::acceptor> acceptors;
  return openAcceptors(addresses, [&]() -> tcp::acceptor& { return acceptors.emplace_back(ioc); });
}

struct Server::Impl {
  struct Listener {
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    std::chrono::milliseconds backoff{0};
    template <class Executor>
    explicit Listener(const Executor& ex) : acceptor(ex), retry(ex) {}
  };

  // Order matters for destruction: sessions die with the io_context, after the threads have
  // joined, and the TLS context outlives both.
  SslCtxPtr tls;
  asio::io_context ioc;
  ElasticThreads threads;
  std::shared_ptr<Shared> shared;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  std::list<Listener> listeners;
  platform::SpareDescriptor spare;
  bool started = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  ErrorSlot errors;
  asio::steady_timer callWatch;
  mutable std::mutex portMutex;
  mutable std::condition_variable portReady;
  unsigned short port = 0;
  bool listenDone = false;

  Impl(ConnectionHandler& handler, SslCtxPtr ctx, ServerOptions options)
      : tls(std::move(ctx)),
        threads([this] { return runOne(); }, options.ioThreads),
        shared(std::make_shared<Shared>(handler, std::move(options), threads, connectionLimit())),
        acceptStrand(asio::make_strand(ioc)),
        callWatch(ioc) {}

  void watchCalls() {
    callWatch.expires_after(kCallWatchInterval);
    callWatch.async_wait([this](beast::error_code ec) {
      if (ec) return;
      shared->calls.check();
      watchCalls();
    });
  }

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
    auto opened = openAcceptors(shared->options.addresses,
                                [&]() -> tcp::acceptor& { return listeners.emplace_back(acceptStrand).acceptor; });
    {
      std::lock_guard lock(portMutex);
      if (opened) port = listeners.front().acceptor.local_endpoint().port();
      listenDone = true;
    }
    portReady.notify_all();
    if (!opened) {
      closeListeners();
      errors.put(opened.error());
      return;
    }
    for (auto& l : listeners) doAccept(l);
  }

  void closeListeners() {
    for (auto& l : listeners) {
      beast::error_code ignored;
      l.acceptor.close(ignored);
      l.retry.cancel();
    }
  }

  void doAccept(Listener& l) {
    l.acceptor.async_accept(asio::make_strand(ioc), [this, &l](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !l.acceptor.is_open()) return;
      if (ec) return acceptFailed(l, ec);
      l.backoff = std::chrono::milliseconds(0);
      if (shared->connections.load() >= shared->maxConnections) {
        // Refused at once: the client sees the connection end rather than a hang.
        beast::error_code ignored;
        socket.close(ignored);
        shared->handler.upgradeFailed("accept tcp: too many open connections");
      } else {
        // Answers are written whole, in one go: Nagle's algorithm would hold their last segment
        // back until the page acknowledges the previous one (a capture answer waited 10-20 ms).
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(std::move(socket), tls.get(), shared, ConnectionSlot(*shared))->run();
      }
      doAccept(l);
    });
  }

  // Out of descriptors: the waiting clients are turned away with the descriptor held in reserve,
  // then accepting goes on after a pause. Other passing failures only pause; the rest end serving.
  void acceptFailed(Listener& l, beast::error_code ec) {
    bool temporary = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                     ec == asio::error::no_memory || ec == asio::error::connection_aborted;
    if (!temporary) {
      errors.put("accept tcp " + l.acceptor.local_endpoint().address().to_string() + ": " + ec.message());
      return;
    }
    if (ec == asio::error::no_descriptors && spare.release()) {
      int refused = 0;
      while (refused < 64 && platform::acceptAndClose(static_cast<int>(l.acceptor.native_handle()))) ++refused;
      spare.restore();
      shared->handler.upgradeFailed("accept tcp: " + ec.message());
    }
    l.backoff = std::min(std::max(l.backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
    l.retry.expires_after(l.backoff);
    l.retry.async_wait([this, &l](beast::error_code e) {
      if (!e && l.acceptor.is_open()) doAccept(l);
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
  // OpenSSL writes the sockets itself: a page that has gone must give an error, not end the process.
  platform::ignoreBrokenPipe();
  auto* impl = impl_.get();
  impl->work.emplace(impl->ioc.get_executor());
  asio::post(impl->acceptStrand, [impl] { impl->listen(); });
  impl->watchCalls();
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
    asio::post(impl->acceptStrand, [impl, closed] {
      impl->closeListeners();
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
