// The biometric dispatcher: one per agent process, shared by every connection. It picks a handler
// by the request's action (one handler per action, each in its own file) and owns what they share:
// the driver registry, the image converter and the recipient certificate. Nothing in it changes
// after construction, so it holds no lock; the drivers guard their own state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "biometric/biometric.h"
#include "biometric/service/model.h"

namespace biometric {

class Impl final : public utils::MessageService {
 public:
  Impl(utils::Logger logger, ServiceConfig config);

  utils::MessageResponse ProcessMessage(const utils::Context& context, const utils::MessageRequest& request) override;

  using Handler = utils::MessageResponse (Impl::*)(const utils::Context&, const utils::MessageRequest&);

  utils::MessageResponse setLed(const utils::Context& context, const utils::MessageRequest& request);
  utils::MessageResponse getVersion(const utils::Context& context, const utils::MessageRequest& request);
  utils::MessageResponse getFingerPrint(const utils::Context& context, const utils::MessageRequest& request);
  utils::MessageResponse stopGetFingerPrint(const utils::Context& context, const utils::MessageRequest& request);
  utils::MessageResponse getAvailableReaders(const utils::Context& context, const utils::MessageRequest& request);
  utils::MessageResponse getFingerPrintTesmar(const utils::Context& context, const utils::MessageRequest& request);
  utils::MessageResponse getInstalledReaders(const utils::Context& context, const utils::MessageRequest& request);
  utils::MessageResponse convertFingerPrintImage(const utils::Context& context, const utils::MessageRequest& request);

  // One reader's description; the error when its library does not load or its driver does not start.
  struct ReaderInfo {
    model::FingerprintReader reader;
    std::optional<Error> error;
  };
  ReaderInfo getInfoReaders(const model::AcronymType& acronym);

  // A request's acronym, upper-cased and found in the registry.
  struct Resolved {
    model::AcronymType acronym;
    Service* driver = nullptr;
  };
  std::optional<Resolved> resolveAcronym(std::string_view requested) const;

 private:
  utils::Logger logger;
  DriverRegistry service;
  std::string version;
  std::optional<std::string> recipientCertificate_;
  ImageConverter& converter_;
};

}  // namespace biometric
