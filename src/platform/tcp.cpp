#include "platform/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/system_error.h"

namespace platform {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// An address as the kernel's /proc/net/tcp writes it: the raw 32-bit value and the port, in hex.
std::string procAddress(const sockaddr_in& address) {
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(address.sin_port)));
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TcpConnection::~TcpConnection() { closeFd(fd_); }

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    closeFd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::expected<TcpConnection, std::string> TcpConnection::connectLoopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket: " + systemMessage(errno));
  TcpConnection connection(fd);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected("dial tcp 127.0.0.1:" + std::to_string(port) + ": " + systemMessage(errno));
  }
  return connection;
}

std::expected<std::size_t, std::string> TcpConnection::read(char* buffer, std::size_t size) {
  while (true) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(systemMessage(errno));
  }
}

std::expected<void, std::string> TcpConnection::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemMessage(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void TcpConnection::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpConnection::setReadTimeout(std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

void TcpConnection::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::optional<unsigned> TcpConnection::loopbackPeerUser() const {
  sockaddr_in local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  // The peer's own socket is the row whose local end is our peer and whose remote end is us.
  const std::string wantLocal = procAddress(peer), wantRemote = procAddress(local);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localText, remoteText, state, queues, timer, retransmits;
    unsigned uid = 0;
    if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (localText == wantLocal && remoteText == wantRemote) return uid;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

TcpListener::~TcpListener() { closeFd(fd_); }

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    closeFd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::expected<TcpListener, std::string> TcpListener::listenLoopback(std::string_view port) {
  const std::string prefix = "listen tcp 127.0.0.1:" + std::string(port) + ": ";
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::unexpected(prefix + "invalid port");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(prefix + "socket: " + systemMessage(errno));
  TcpListener listener(fd);
  // Lets a restarted program take its port back while old connections linger in TIME_WAIT; a port
  // that another program listens on is still refused.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(value));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(prefix + "bind: " + systemMessage(errno));
  }
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(prefix + "listen: " + systemMessage(errno));
  return listener;
}

std::expected<TcpConnection, std::string> TcpListener::accept() {
  auto pause = std::chrono::milliseconds(5);
  while (true) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Replies are small and written as calls finish: without this, Nagle's algorithm holds each
      // one back until the previous is acknowledged (tens of milliseconds with delayed ACKs).
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return TcpConnection(fd);
    }
    const int error = errno;
    switch (error) {
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory for now: wait for other connections to end.
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
        continue;
      default:
        return std::unexpected("accept tcp 127.0.0.1: " + systemMessage(error));
    }
  }
}

unsigned short TcpListener::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

void TcpListener::close() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

unsigned currentUser() { return static_cast<unsigned>(::getuid()); }

}  // namespace platform
