// Signing with a certificate of the store: bare PKCS#1 signatures and PKCS#7 SignedData.
#include "certificate/service.h"

namespace certificate {

utils::MessageResponse impl::signPKCS1(const utils::Context&, const utils::MessageRequest&) {
  HandlerFrame frame(logger, "signPKCS1");
  return frame.fail(kFailure, "not available yet");
}

utils::MessageResponse impl::signPKCS7(const utils::Context&, const utils::MessageRequest&) {
  HandlerFrame frame(logger, "signPKCS7");
  return frame.fail(kFailure, "not available yet");
}

}  // namespace certificate
