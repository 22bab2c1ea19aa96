#include "biometric/service/dispatcher.h"

#include <algorithm>

#include "biometric/futronic.h"
#include "biometric/secugen.h"
#include "biometric/service/tables.h"
#include "biometric/service/text.h"
#include "biometric/suprema.h"
#include "settings/settings.h"

namespace biometric {

namespace {

struct Route {
  std::string_view action;
  Impl::Handler handler;
};

constexpr Route kRoutes[] = {
    {"Plugin.SetLed", &Impl::setLed},
    {"Plugin.GetVersion", &Impl::getVersion},
    {"Plugin.GetFingerPrint", &Impl::getFingerPrint},
    {"Plugin.StopGetFingerPrint", &Impl::stopGetFingerPrint},
    {"Plugin.GetAvailableReaders", &Impl::getAvailableReaders},
    {"Plugin.GetFingerPrintTesmar", &Impl::getFingerPrintTesmar},
    {"Plugin.GetInstalledReaders", &Impl::getInstalledReaders},
    {"Plugin.ConvertFingerPrintImage", &Impl::convertFingerPrintImage},
};

}  // namespace

DriverRegistry productDrivers(const utils::Logger& logger) {
  return {{"FUT", std::make_shared<FutronicService>(logger)},
          {"SEC", std::make_shared<SecugenService>(logger)},
          {"SUP", std::make_shared<SupremaService>()}};
}

Impl::Impl(utils::Logger logger_, ServiceConfig config)
    : logger(std::move(logger_)),
      service(config.drivers.empty() ? productDrivers(logger) : std::move(config.drivers)),
      version(std::move(config.version)),
      recipientCertificate_(std::move(config.envelopeRecipientCertificate)),
      converter_(config.converter ? *config.converter : imageConverter()) {}

utils::MessageResponse Impl::ProcessMessage(const utils::Context& context, const utils::MessageRequest& request) {
  for (const auto& route : kRoutes)
    if (route.action == request.Action) return (this->*route.handler)(context, request);
  return utils::errorResponse(400, "this action not exists.");
}

utils::MessageResponse Impl::getVersion(const utils::Context&, const utils::MessageRequest&) {
  utils::MessageResponse response;
  response.Content = utils::Versions{.Mirelok = {}, .Plugin = version, .Dravik = {}};
  return response;
}

std::optional<Impl::Resolved> Impl::resolveAcronym(std::string_view requested) const {
  std::string acronym = upperCase(requested);
  if (std::find(knownAcronyms.begin(), knownAcronyms.end(), acronym) == knownAcronyms.end()) return std::nullopt;
  auto found = service.find(acronym);
  if (found == service.end() || !found->second) return std::nullopt;
  return Resolved{std::move(acronym), found->second.get()};
}

std::unique_ptr<utils::MessageService> New(utils::Logger logger, ServiceConfig config) {
  return std::make_unique<Impl>(std::move(logger), std::move(config));
}

std::unique_ptr<utils::MessageService> New(utils::Logger logger, const settings::Settings& settings) {
  ServiceConfig config;
  config.envelopeRecipientCertificate = settings.string(kRecipientCertificateSetting);
  return New(std::move(logger), std::move(config));
}

}  // namespace biometric
