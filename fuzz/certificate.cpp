// The certificate service's request contents, as the handlers decode them, PEM sanitising of a
// certificate to bind, and the service's base64. Input: first byte picks the record, the rest is
// the content text.
#include "certificate/base64.h"
#include "certificate/model.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace certificate::model;

void bindPEM(std::string_view content) {
  RequestBindPEM request;
  if (!fuzz::decodesStably(content, &request)) return;
  const std::string body = request.SanitizeCertificate();
  fuzz::require(body.size() <= request.Certificate.size(), "sanitising only removes");
  if (auto der = certificate::base64Decode(body)) {
    auto again = certificate::base64Decode(certificate::base64Encode(*der));
    fuzz::require(again && *again == *der, "base64 round trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view content = fuzz::text(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: fuzz::decodesStably<RequestGetContainers>(content); break;
    case 1: fuzz::decodesStably<RequestGetToken>(content); break;
    case 2: fuzz::decodesStably<RequestSign>(content); break;
    case 3: fuzz::decodesStably<RequestSignPKCS1>(content); break;
    case 4: fuzz::decodesStably<RequestA3SignPKCS1>(content); break;
    case 5: fuzz::decodesStably<RequestGenKeyAndCSR>(content); break;
    case 6: bindPEM(content); break;
    default: (void)certificate::base64Decode(content); break;
  }
  return 0;
}
