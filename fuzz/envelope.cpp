// The WebSocket envelope and the record decoder under it: any text a page sends.
#include "fuzz/fuzz_support.h"
#include "utils/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  utils::MessageRequest request;
  if (!fuzz::decodesStably(input, &request)) return 0;

  // The endpoint answers by copying the request's members into a response.
  utils::MessageResponse response;
  response.Action = request.Action;
  response.Content = request.Content;
  response.Hash = request.Hash;
  response.Nonce = request.Nonce;
  const auto encoded = utils::ToJSON(response);
  fuzz::require(encoded.has_value(), "a response of decoded texts encodes");
  utils::MessageResponse back;
  fuzz::require(utils::FromJSON(*encoded, &back).has_value(), "an encoded response decodes");
  fuzz::require(utils::ToJSON(back) == encoded, "the response round trip is stable");
  // The content is itself JSON text for the services: decoding it as a response must not break.
  fuzz::decodesStably<utils::MessageResponse>(request.Content);
  return 0;
}
