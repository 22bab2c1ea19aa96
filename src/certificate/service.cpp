#include "certificate/service.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "certificate/certificate.h"
#include "settings/settings.h"

namespace certificate {

namespace {

struct ActionEntry {
  std::string_view name;
  impl::Handler handler;
};

// Compared byte for byte: "plugin.listcsps" is not an action.
constexpr ActionEntry kActions[] = {
    {"Plugin.ListCSPs", &impl::getCSPs},
    {"Plugin.ListToken", &impl::getTokens},
    {"Plugin.ListContainers", &impl::getContainers},
    {"Plugin.GetVersion", &impl::getVersion},
    {"Plugin.ListCertificates", &impl::getCertificates},
    {"Plugin.SignPKCS1", &impl::signPKCS1},
    {"Plugin.SignPKCS7", &impl::signPKCS7},
    {"Plugin.A3GenKeyAndCSR", &impl::a3GenerateKeyAndCSR},
    {"Plugin.A3BindPEM", &impl::a3BindPEM},
    {"Plugin.A3SignPKCS1", &impl::a3SignPKCS1},
    {"Plugin.A1GenKeyAndCSR", &impl::a1GenerateKeyAndCSR},
    {"Plugin.A1BindPEM", &impl::a1BindPEM},
    {"Plugin.A1SignPKCS1", &impl::a1SignPKCS1},
};

bool isSecretKey(std::string_view key) {
  std::string lower(key);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "password" || lower == "pin" || lower == "senha";
}

// Returns whether anything was masked.
bool maskSecrets(nlohmann::ordered_json& value) {
  bool masked = false;
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (isSecretKey(key) && !member.is_null()) {
        member = "***";
        masked = true;
      } else {
        masked = maskSecrets(member) || masked;
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) masked = maskSecrets(element) || masked;
  }
  return masked;
}

}  // namespace

std::string maskedContent(std::string_view content) {
  // The content as the page sent it, unless a secret has to be taken out of it.
  auto parsed = nlohmann::ordered_json::parse(content, nullptr, false);
  if (parsed.is_discarded() || !maskSecrets(parsed)) return std::string(content);
  return parsed.dump();
}

HandlerFrame::HandlerFrame(const utils::Logger& logger, std::string_view name) : logger_(logger), name_(name) {
  logger_.info("init " + name_);
}

HandlerFrame::HandlerFrame(const utils::Logger& logger, std::string_view name, std::string_view content)
    : logger_(logger), name_(name) {
  logger_.info("init " + name_ + ", content: " + maskedContent(content));
}

HandlerFrame::~HandlerFrame() { logger_.info("finished " + name_); }

utils::MessageResponse HandlerFrame::fail(std::int64_t status, std::string message) const {
  logger_.error(message);
  return utils::errorResponse(status, std::move(message));
}

utils::MessageResponse HandlerFrame::fail(std::int64_t status, std::string_view prefix, std::string_view why) const {
  return fail(status, std::string(prefix).append(why));
}

utils::MessageResponse answer(utils::Any content) {
  utils::MessageResponse response;
  response.Content = std::move(content);
  return response;
}

impl::impl(utils::Logger logger, std::expected<capi::Config, std::string> storeConfig)
    : logger(std::move(logger)), storeConfig_(std::move(storeConfig)) {}

utils::MessageResponse impl::ProcessMessage(const utils::Context& context, const utils::MessageRequest& request) {
  for (const auto& action : kActions) {
    if (action.name == request.Action) return (this->*action.handler)(context, request);
  }
  return utils::errorResponse(kBadRequest, "this action not exists.");
}

std::unique_ptr<utils::MessageService> New(utils::Logger logger, const settings::Settings& settings) {
  return std::make_unique<impl>(std::move(logger), capi::Config::fromSettings(settings));
}

}  // namespace certificate
