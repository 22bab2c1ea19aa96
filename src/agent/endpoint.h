// The agent's object graph: every service, the application router and the endpoint's handler,
// built once at start-up and shared by all connections.
#pragma once

#include <memory>

#include "agent/app.h"
#include "agent/handler.h"
#include "agent/jnlp.h"
#include "utils/logger.h"
#include "utils/service.h"

namespace settings { class Settings; }

namespace agent {

struct Endpoint {
  std::unique_ptr<utils::MessageService> certificate;      // "listener-crypto"
  std::unique_ptr<utils::MessageService> biometric;        // "listener-finger"
  std::unique_ptr<utils::MessageService> machineIdentity;  // "listener-sanquil"
  std::unique_ptr<JnlpLauncher> jnlp;                      // "jnlp"
  std::unique_ptr<Router> app;
  std::unique_ptr<Handler> handler;
};

// Builds the certificate service, the biometric service, the router and the handler, in this
// order. Settings read: /agent/allowedOrigins and those of the services.
std::unique_ptr<Endpoint> New(utils::Logger logger, const settings::Settings& settings);

}  // namespace agent
