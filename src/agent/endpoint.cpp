#include "agent/endpoint.h"

#include "biometric/biometric.h"
#include "certificate/certificate.h"
#include "machineid/dna_service.h"
#include "settings/settings.h"

namespace agent {

std::unique_ptr<Endpoint> New(utils::Logger logger, const settings::Settings& settings) {
  auto e = std::make_unique<Endpoint>();
  // The certificate ("listener-crypto") and biometric ("listener-finger") service libraries, one
  // of each for the process; a service left null makes its plugin an unknown one.
  e->certificate = certificate::New(logger, settings);
  e->biometric = biometric::New(logger, settings);
  e->machineIdentity = std::make_unique<machineid::DnaService>(logger);
  e->jnlp = std::make_unique<JnlpLauncher>(logger, JnlpLauncher::policyFromSettings(settings));
  e->app = std::make_unique<Router>(logger, e->certificate.get(), e->biometric.get(), *e->machineIdentity, *e->jnlp);
  e->handler = std::make_unique<Handler>(logger, *e->app, settings.strings("/agent/allowedOrigins"), kAgentVersion);
  return e;
}

}  // namespace agent
