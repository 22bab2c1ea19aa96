// A1 software-certificate actions: key pair and request, PFX file, signing with a pending key.
#include "certificate/service.h"

namespace certificate {

utils::MessageResponse impl::a1GenerateKeyAndCSR(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "a1GenerateKeyAndCSR", request.Content);
  return frame.fail(kFailure, "not available yet");
}

utils::MessageResponse impl::a1BindPEM(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "a1BindPEM", request.Content);
  return frame.fail(kFailure, "not available yet");
}

utils::MessageResponse impl::a1SignPKCS1(const utils::Context&, const utils::MessageRequest&) {
  HandlerFrame frame(logger, "a1SignPKCS1");
  return frame.fail(kFailure, "not available yet");
}

std::expected<platform::Secret, std::string> impl::getPasswordA1() {
  return std::unexpected(std::string("not available yet"));
}

}  // namespace certificate
