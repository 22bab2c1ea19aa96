// The user's personal store "MY": the certificate list and the lookup by thumbprint.
#include "certificate/service.h"

namespace certificate {

utils::MessageResponse impl::getCertificates(const utils::Context&, const utils::MessageRequest&) {
  HandlerFrame frame(logger, "getCertificates");
  return frame.fail(kFailure, "not available yet");
}

std::expected<std::optional<capi::Bytes>, std::string> impl::getCertificateByThumb(const utils::Context&,
                                                                                   const std::string&) {
  return std::unexpected(std::string("not available yet"));
}

}  // namespace certificate
