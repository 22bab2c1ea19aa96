// The secure HTTP server of the agent: TLS on its listening addresses, HTTP/1.1 only, the WebSocket upgrade on
// "/services" and 404 elsewhere. What a connection says is decided by a ConnectionHandler; this
// file only moves bytes. Boost.Beast stays inside server.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tls_identity.h"

namespace agent {

// One upgraded connection's identity as the handler sees it (the machine's address pair).
struct ConnectionPeer {
  std::string ip;
  std::string mac;
};

// The answer to one WebSocket message: bytes to send, or the connection is to be closed with
// 1007 because the message was not a request.
struct MessageOutcome {
  std::optional<std::string> answer;  // nullopt: undecodable, close 1007 "failed to unmarshal JSON"
};

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // The Host check of an upgrade request (DNS rebinding); the error is the text of the 403 answer.
  virtual std::expected<void, std::string> checkHost(std::string_view host) const = 0;
  // The Origin check of an upgrade request (origin == nullptr when the header is absent); the
  // error is the text of the 403 answer.
  virtual std::expected<void, std::string> checkOrigin(const std::string* origin, std::string_view host) const = 0;
  // An upgrade failed (host or origin refused, malformed upgrade, handshake error, no descriptors).
  virtual void upgradeFailed(const std::string& error) = 0;
  // A connection was upgraded; runs on a worker thread.
  virtual ConnectionPeer connectionOpened() = 0;
  // One message of a connection; runs on a worker thread, may block for long. The message is the
  // handler's, so that it can let it go as soon as it is decoded. `stop` is requested when the page
  // goes away while the message is being served.
  virtual MessageOutcome handleMessage(std::string message, const ConnectionPeer& peer, std::stop_token stop) = 0;
  // The page closed the connection with status 1000.
  virtual void connectionClosedNormally(const ConnectionPeer& peer) = 0;
  // An answer could not be written.
  virtual void writeFailed(const std::string& error) = 0;
};

struct ServerOptions {
  // Each "host:port", "[v6]:port", or ":port" for every interface. An address after the first
  // that this machine lacks (no IPv6 loopback) is passed over. Port 0 on the first picks a free
  // port, which the later ones with port 0 share.
  std::vector<std::string> addresses = {"127.0.0.1:22501", "[::1]:22501"};
  // Covers the TLS handshake and the upgrade request, then the answer to it.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
  std::size_t ioThreads = 2;
  // A larger message is refused with close status 1009.
  std::size_t maxMessageBytes = 64u * 1024 * 1024;
  // An upgraded connection that has received nothing for half this time is pinged; one that has
  // received nothing, not even the answer to the ping, for this long is closed. 0: never.
  std::chrono::milliseconds keepAlive = std::chrono::seconds(60);
};

// Why the agent stopped waiting (start-up step "wait for the server's error or a signal").
struct StopCause {
  bool signal = false;
  std::string text;  // the server's error text, or the signal's name ("interrupt", "terminated")
};

// Whether TCP listeners can be opened on the addresses (as ServerOptions::addresses); they are
// closed again at once.
std::expected<void, std::string> tryListen(const std::vector<std::string>& addresses);

class Server {
 public:
  Server(ConnectionHandler& handler, SslCtxPtr tls, ServerOptions options);
  ~Server();  // stops serving and joins every thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves on threads of its own. When serving ends by a failure (including a
  // listen that fails), the error goes into a queue with room for one error; start() never waits.
  void start();

  // The bound port once listening (0 before, or when listening failed); for tests that ask for
  // port 0. Waits up to `wait` for the listener.
  unsigned short boundPort(std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

  // Blocks until the server has failed or SIGINT/SIGTERM arrives, whichever comes first.
  StopCause waitForStop();

  // Stops listening and waits for requests still before their upgrade, up to the deadline.
  // Upgraded WebSocket connections are not waited for. Error: "context deadline exceeded".
  std::expected<void, std::string> shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent
