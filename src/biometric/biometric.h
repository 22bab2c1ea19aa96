// The biometric service: the agent's answer to the plugin "listener-finger". Pages list scanners,
// capture a fingerprint as JPG and WSQ, stop a capture from another connection, set the lights,
// convert images they send, and get a capture enveloped for the identification service.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "biometric/convert.h"
#include "biometric/service.h"
#include "utils/logger.h"
#include "utils/service.h"

namespace settings { class Settings; }

namespace biometric {

// Scanner drivers by upper-case acronym ("FUT", "SEC", "SUP").
using DriverRegistry = std::map<std::string, std::shared_ptr<Service>>;

struct ServiceConfig {
  std::string version = "2.0.0";
  // Base64 of the DER certificate whose RSA key the encrypted capture is enveloped for; nullopt
  // when the deployment has not supplied one (the action then refuses).
  std::optional<std::string> envelopeRecipientCertificate;
  DriverRegistry drivers;                // empty: the product's Futronic, SecuGen and Suprema drivers
  ImageConverter* converter = nullptr;   // null: the process-wide converter
};

// The settings key of the recipient certificate.
inline constexpr const char* kRecipientCertificateSetting = "/biometric/envelopeRecipientCertificate";

// The product's drivers, one per vendor, logging to `logger`.
DriverRegistry productDrivers(const utils::Logger& logger);

// Reads /biometric/envelopeRecipientCertificate; everything else as the product has it.
std::unique_ptr<utils::MessageService> New(utils::Logger logger, const settings::Settings& settings);
std::unique_ptr<utils::MessageService> New(utils::Logger logger, ServiceConfig config);

}  // namespace biometric
