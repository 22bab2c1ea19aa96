#include "agent/endpoint.h"

#include "agent/interim_services.h"
#include "machineid/dna_service.h"
#include "settings/settings.h"

namespace agent {

std::unique_ptr<Endpoint> New(utils::Logger logger, const settings::Settings& settings) {
  auto e = std::make_unique<Endpoint>();
  // The certificate and biometric service libraries plug in here; until they do, their plugins
  // answer with the interim service.
  e->certificate = std::make_unique<InterimService>(kAgentVersion);
  e->biometric = std::make_unique<InterimService>(kAgentVersion);
  e->machineIdentity = std::make_unique<machineid::DnaService>(logger);
  e->jnlp = std::make_unique<JnlpLauncher>(logger, JnlpLauncher::policyFromSettings(settings));
  e->app = std::make_unique<Router>(logger, *e->certificate, *e->biometric, *e->machineIdentity, *e->jnlp);
  e->handler = std::make_unique<Handler>(logger, *e->app, settings.strings("/agent/allowedOrigins"), kAgentVersion);
  return e;
}

}  // namespace agent
