// A WebSocket client over TLS for tests, trusting only the test authority. Every operation has a
// time limit so a misbehaving server fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string error;  // set when no HTTP answer came (TLS or connection failure)
  Headers headers;    // of the answer, when one came
};

// Whether a TCP connection to ip:port can be opened (within a few seconds).
bool tcpConnects(const std::string& ip, unsigned short port);

// One HTTPS request on its own connection.
HttpAnswer httpsRequest(unsigned short port, const std::string& caPem, const std::string& target,
                        const Headers& headers = {}, const std::string& method = "GET");

struct Incoming {
  bool closed = false;  // the server closed the connection (closeCode and closeReason set)
  int closeCode = 0;
  std::string closeReason;
  bool text = false;
  std::string data;
  std::string error;  // a failure other than a close
};

class WssClient {
 public:
  ~WssClient();
  // Connects to localhost:port, upgrades on `target`; the HTTP answer when the upgrade is refused.
  static std::expected<std::unique_ptr<WssClient>, HttpAnswer> connect(unsigned short port, const std::string& caPem,
                                                                       const std::string& target = "/services",
                                                                       const Headers& headers = {});
  bool sendText(const std::string& message);
  bool sendBinary(const std::string& message);
  // Bytes straight into the TLS stream, bypassing the WebSocket layer (hand-made frames).
  bool sendRaw(const std::string& bytes);
  Incoming read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits with a read pending, as an open page does: pings are answered. True when the connection
  // is still open afterwards; a message that came meanwhile is what the next read() returns.
  bool stayIdle(std::chrono::milliseconds duration);
  void close(int code);
  // The headers of the server's 101 answer.
  const Headers& upgradeHeaders() const;

 private:
  struct Impl;
  explicit WssClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::test
