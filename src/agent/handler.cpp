#include "agent/handler.h"

#include "agent/origin.h"
#include "utils/json.h"

namespace agent {
namespace {

constexpr std::string_view kGetVersion = "Plugin.GetVersion";

using Route = utils::MessageResponse (App::*)(const utils::Context&, const utils::MessageRequest&);

struct PluginRoute {
  std::string_view plugin;
  Route route;
};

constexpr PluginRoute kRoutes[] = {
    {"jnlp", &App::ExecuteJNLP},
    {"listener-crypto", &App::ProcessCertificate},
    {"listener-finger", &App::ProcessBiometric},
    {"listener-sanquil", &App::ProcessMessage},
};

}  // namespace

Handler::Handler(utils::Logger logger, App& app, std::vector<std::string> allowedOrigins, std::string version,
                 ClientInfoSource clientInfo)
    : logger_(std::move(logger)),
      refusals_(logger_, "Error on accept conn:"),
      addressFailures_(logger_, "Error on get ip address:"),
      app_(app), allowedOrigins_(std::move(allowedOrigins)),
      version_(std::move(version)),
      clientInfo_(clientInfo ? std::move(clientInfo) : ClientInfoSource([] { return utils::GetClientInfo(); })) {}

std::expected<void, std::string> Handler::checkHost(std::string_view host) const {
  return agent::checkHost(host, serverNames_);
}

std::expected<void, std::string> Handler::checkOrigin(const std::string* origin, std::string_view host) const {
  return agent::checkOrigin(origin, host, allowedOrigins_);
}

void Handler::upgradeFailed(const std::string& error) { refusals_.error("Error on accept conn:" + error); }

ConnectionPeer Handler::connectionOpened() {
  ConnectionPeer peer;
  if (auto info = clientInfo_()) {
    peer = {std::move(info->IPAddress), std::move(info->MacAddress)};
  } else {
    addressFailures_.error("Error on get ip address:" + info.error());
  }
  std::lock_guard lock(addressMutex_);
  if (peer.ip != ipAddr_ || peer.mac != macAddr_) {
    logger_.info(utils::formatf("Client connected from ip: '%s' - mac: '%s'", peer.ip.c_str(), peer.mac.c_str()));
    ipAddr_ = peer.ip;
    macAddr_ = peer.mac;
  }
  return peer;
}

MessageOutcome Handler::handleMessage(std::string message, const ConnectionPeer& peer, std::stop_token stop) {
  utils::MessageRequest request;
  if (!utils::FromJSON(message, &request)) return {};
  // The decoded request holds what is needed; the raw text would only double a large message.
  std::string().swap(message);
  return {processMessage(utils::Context{std::move(stop)}, std::move(request), peer)};
}

void Handler::connectionClosedNormally(const ConnectionPeer& peer) {
  logger_.info(utils::formatf("Client disconnected from ip: '%s' - mac: '%s'", peer.ip.c_str(), peer.mac.c_str()));
}

void Handler::writeFailed(const std::string& error) { logger_.error(error); }

utils::MessageResponse Handler::route(const utils::Context& context, const utils::MessageRequest& request) {
  for (const auto& r : kRoutes)
    if (r.plugin == request.Plugin) return (app_.*r.route)(context, request);
  return utils::errorResponse(400, "this plugin not exists.");
}

std::string Handler::processMessage(const utils::Context& context, utils::MessageRequest request,
                                    const ConnectionPeer& peer) {
  // The pair is the machine's, never what the page claims.
  request.IPAddress = peer.ip;
  request.MacAddress = peer.mac;

  utils::MessageResponse response = route(context, request);
  response.Action = request.Action;
  response.Nonce = request.Nonce;
  response.IPAddress = peer.ip;
  response.MacAddress = peer.mac;
  if (request.Action == kGetVersion)
    if (auto* versions = response.Content.get<utils::Versions>()) versions->Mirelok = version_;
  return encode(response);
}

std::string Handler::encode(const utils::MessageResponse& response) {
  if (auto bytes = utils::ToJSON(response)) return std::move(*bytes);
  else logger_.error(bytes.error());
  auto fallback = utils::ToJSON(utils::errorResponse(500, "error on parsing response"));
  if (!fallback) {
    logger_.error(fallback.error());
    return {};
  }
  return std::move(*fallback);
}

}  // namespace agent
