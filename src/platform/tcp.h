// Plain blocking TCP on the loopback interface: a listener, its connections, and who is calling.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// One accepted connection. Owns its socket; closes it when destroyed. read and write may be
// called from different threads at once (one reader, writers serialised by the caller).
class TcpConnection {
 public:
  TcpConnection() = default;
  ~TcpConnection();
  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // A connection to 127.0.0.1:<port> (clients, tests).
  static std::expected<TcpConnection, std::string> connectLoopback(unsigned short port);

  // Up to `size` bytes; 0 at the end of the stream. The error is the system's message.
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size);
  // All of `data`, or the system's message (a peer that went away never raises a signal).
  std::expected<void, std::string> writeAll(std::string_view data);
  // Stops both directions; a blocked read returns at once. The socket stays open until destroyed.
  void shutdown();
  // Makes read() fail with the system's time-out message after waiting this long (0: never).
  void setReadTimeout(std::chrono::milliseconds timeout);
  // Stops sending only: the peer reads the end of the stream, replies still arrive.
  void shutdownWrite();

  // The user id that owns the peer's socket, when the peer is a socket of this machine's loopback
  // interface (looked up in the kernel's table of TCP sockets); nullopt when it cannot be told.
  std::optional<unsigned> loopbackPeerUser() const;

  bool isOpen() const { return fd_ >= 0; }

 private:
  friend class TcpListener;
  explicit TcpConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on 127.0.0.1:<port>. `port` is the decimal text as given (0 to 65535; 0 picks a free
  // port). Errors read "listen tcp 127.0.0.1:<port>: <why>".
  static std::expected<TcpListener, std::string> listenLoopback(std::string_view port);

  // The next connection. Passing trouble (a connection reset before it was accepted, an
  // interrupted call, a short lack of descriptors or memory) is waited out; any other failure,
  // or a listener closed by close(), is returned.
  std::expected<TcpConnection, std::string> accept();

  // The port actually bound.
  unsigned short port() const;
  // Makes a blocked accept() return with an error.
  void close();

 private:
  explicit TcpListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The user id of this process.
unsigned currentUser();

}  // namespace platform
