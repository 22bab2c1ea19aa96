// The endpoint's handler: the origin rule, the machine's address pair per connection, and the
// routing of one request envelope to the application router and back.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/app.h"
#include "agent/server.h"
#include "utils/client_info.h"
#include "utils/envelope.h"
#include "utils/logger.h"

namespace agent {

inline constexpr const char* kAgentVersion = "2.0.0";

class Handler final : public ConnectionHandler {
 public:
  using ClientInfoSource = std::function<std::expected<utils::ClientInfo, std::string>()>;

  Handler(utils::Logger logger, App& app, std::vector<std::string> allowedOrigins,
          std::string version = kAgentVersion, ClientInfoSource clientInfo = {});

  // The DNS names of the server certificate, which the Host header may name besides the loopback
  // names. Set before serving starts.
  void setServerNames(std::vector<std::string> names) { serverNames_ = std::move(names); }

  std::expected<void, std::string> checkHost(std::string_view host) const override;
  std::expected<void, std::string> checkOrigin(const std::string* origin, std::string_view host) const override;
  void upgradeFailed(const std::string& error) override;
  ConnectionPeer connectionOpened() override;
  MessageOutcome handleMessage(std::string message, const ConnectionPeer& peer, std::stop_token stop = {}) override;
  void connectionClosedNormally(const ConnectionPeer& peer) override;
  void writeFailed(const std::string& error) override;

  // Routes one decoded request and encodes the answer (action, nonce and the pair set; the
  // agent's version added to "Plugin.GetVersion" answers that carry a Versions).
  std::string processMessage(const utils::Context& context, utils::MessageRequest request, const ConnectionPeer& peer);

 private:
  utils::MessageResponse route(const utils::Context& context, const utils::MessageRequest& request);
  std::string encode(const utils::MessageResponse& response);

  utils::Logger logger_;
  // Lines any local program or page can cause at will: a flood of them stays a trickle.
  utils::RateLimitedLog refusals_;
  utils::RateLimitedLog addressFailures_;
  App& app_;
  std::vector<std::string> allowedOrigins_;
  std::vector<std::string> serverNames_;
  std::string version_;
  ClientInfoSource clientInfo_;
  std::mutex addressMutex_;
  std::string ipAddr_;   // the pair of the most recent connection, under addressMutex_
  std::string macAddr_;
};

}  // namespace agent
