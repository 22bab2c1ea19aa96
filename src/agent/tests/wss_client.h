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
};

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
  Incoming read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close(int code);

 private:
  struct Impl;
  explicit WssClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::test
