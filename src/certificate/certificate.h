// The certificate service behind the plugin "listener-crypto": the user's certificates, CSPs,
// tokens and key containers, PKCS#1 and PKCS#7 signing, A1 and A3 enrollment.
#pragma once

#include <memory>

#include "utils/logger.h"
#include "utils/service.h"

namespace settings {
class Settings;
}

namespace certificate {

// The service, one per agent. Settings read: those of the certificate store ("/capi/...").
std::unique_ptr<utils::MessageService> New(utils::Logger logger, const settings::Settings& settings);

}  // namespace certificate
