// A3 token actions: key pair and request on a token, certificate binding, signing with a token key.
#include "certificate/service.h"

namespace certificate {

utils::MessageResponse impl::a3GenerateKeyAndCSR(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "a3GenerateKeyAndCSR", request.Content);
  return frame.fail(kFailure, "not available yet");
}

utils::MessageResponse impl::a3BindPEM(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "a3BindPEM", request.Content);
  return frame.fail(kFailure, "not available yet");
}

utils::MessageResponse impl::a3SignPKCS1(const utils::Context&, const utils::MessageRequest&) {
  HandlerFrame frame(logger, "a3SignPKCS1");
  return frame.fail(kFailure, "not available yet");
}

}  // namespace certificate
