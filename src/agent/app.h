// The application router: one operation per plugin, each handing the request to its owner.
#pragma once

#include "agent/jnlp.h"
#include "utils/envelope.h"
#include "utils/logger.h"
#include "utils/service.h"

namespace agent {

class App {
 public:
  virtual ~App() = default;
  virtual utils::MessageResponse ExecuteJNLP(const utils::Context& context, const utils::MessageRequest& request) = 0;
  virtual utils::MessageResponse ProcessBiometric(const utils::Context& context, const utils::MessageRequest& request) = 0;
  virtual utils::MessageResponse ProcessCertificate(const utils::Context& context,
                                                    const utils::MessageRequest& request) = 0;
  // Machine identity ("listener-sanquil").
  virtual utils::MessageResponse ProcessMessage(const utils::Context& context, const utils::MessageRequest& request) = 0;
};

// The router object: shared by every connection, holds nothing but its services (which guard
// their own state). A service that is not built in (null) makes its plugin an unknown one.
class Router final : public App {
 public:
  Router(utils::Logger logger, utils::MessageService* certificate, utils::MessageService* biometric,
         utils::MessageService& machineIdentity, JnlpLauncher& jnlp)
      : logger_(std::move(logger)), certificate_(certificate), biometric_(biometric),
        machineIdentity_(machineIdentity), jnlp_(jnlp) {}

  utils::MessageResponse ExecuteJNLP(const utils::Context& context, const utils::MessageRequest& request) override {
    return jnlp_.ExecuteJNLP(context, request);
  }
  utils::MessageResponse ProcessBiometric(const utils::Context& context, const utils::MessageRequest& request) override {
    return forward(biometric_, context, request);
  }
  utils::MessageResponse ProcessCertificate(const utils::Context& context, const utils::MessageRequest& request) override {
    return forward(certificate_, context, request);
  }
  utils::MessageResponse ProcessMessage(const utils::Context& context, const utils::MessageRequest& request) override {
    return machineIdentity_.ProcessMessage(context, request);
  }

 private:
  static utils::MessageResponse forward(utils::MessageService* service, const utils::Context& context,
                                        const utils::MessageRequest& request) {
    if (service == nullptr) return utils::errorResponse(400, "this plugin not exists.");
    return service->ProcessMessage(context, request);
  }

  utils::Logger logger_;
  utils::MessageService* certificate_;
  utils::MessageService* biometric_;
  utils::MessageService& machineIdentity_;
  JnlpLauncher& jnlp_;
};

}  // namespace agent
