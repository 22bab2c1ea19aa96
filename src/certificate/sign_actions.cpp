// Signing with a certificate of the store: bare PKCS#1 signatures and PKCS#7 SignedData. One
// token tool run ("capi crypt signList") signs every item of a request.
#include <chrono>

#include "certificate/base64.h"
#include "certificate/dravik_runner.h"
#include "certificate/pkcs7/signed_data.h"
#include "certificate/service.h"
#include "utils/json.h"

namespace certificate {

namespace {

constexpr std::string_view kDefaultAlgorithm = "Sha256";

// The list word of signList: the items as a compact JSON array, base64-encoded.
std::expected<std::string, std::string> encodeList(const std::vector<model::SignatureData>& items) {
  auto json = utils::ToJSON(items);
  if (!json) return std::unexpected(json.error());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json->data());
  return base64Encode(std::span<const std::uint8_t>(bytes, json->size()));
}

std::expected<std::vector<model::Signature>, std::string> runSignList(const model::RequestSign& request,
                                                                     const std::string& list) {
  std::optional<std::vector<model::Signature>> signatures;
  auto run = ExecuteDravikApp(&signatures, {"capi", "crypt", "signList", request.Thumbprint, request.Algorithm,
                                            ToolArg::list(list)});
  if (!run) return std::unexpected(run.error());
  return signatures.value_or(std::vector<model::Signature>{});
}

// The certificate as PEM on one line: header, base64 body and footer with no line break.
std::string oneLinePem(std::span<const std::uint8_t> der) {
  return "-----BEGIN CERTIFICATE-----" + base64Encode(der) + "-----END CERTIFICATE-----";
}

utils::MessageResponse answer(model::ResponseSign content) {
  utils::MessageResponse response;
  response.Content = std::move(content);
  return response;
}

}  // namespace

utils::MessageResponse impl::signPKCS1(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "signPKCS1");
  model::RequestSign asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    return frame.fail(kBadRequest, "Error parse content msg: ", decoded.error());
  }
  if (asked.Algorithm.empty()) asked.Algorithm = kDefaultAlgorithm;
  auto list = encodeList(asked.Data);
  if (!list) return frame.fail(kFailure, "Error encode signatures: ", list.error());
  auto signatures = runSignList(asked, *list);
  if (!signatures) return frame.fail(kFailure, "Error execute dravik.exe: ", signatures.error());
  model::ResponseSign content;
  content.Signatures = std::move(*signatures);
  return answer(std::move(content));
}

utils::MessageResponse impl::signPKCS7(const utils::Context& context, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "signPKCS7");
  model::RequestSign asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    return frame.fail(kBadRequest, "Error parsing content msg: ", decoded.error());
  }
  if (asked.Algorithm.empty()) asked.Algorithm = kDefaultAlgorithm;
  auto certificate = getCertificateByThumb(context, asked.Thumbprint);
  if (!certificate) return frame.fail(kFailure, "Error getting certificate by thumb: ", certificate.error());

  const auto signingTime = std::chrono::system_clock::now();
  std::vector<pkcs7::SignedData> structures;
  structures.reserve(asked.Data.size());
  for (auto& item : asked.Data) {
    auto value = base64Decode(item.Value);
    if (!value) return frame.fail(kFailure, "Error decoding signature value: ", value.error());
    auto structure = pkcs7::SignedData::NewSignedData(*value, asked.Algorithm, item.HashedData);
    if (!structure) return frame.fail(kFailure, "Error generating signed data: ", structure.error());
    auto attributes = structure->GetSignedAttributes({}, signingTime);
    if (!attributes) return frame.fail(kFailure, "Error getting signed attributes: ", attributes.error());
    structures.push_back(std::move(*structure));
    // The tool hashes and signs the attributes, not the document.
    item.Value = base64Encode(*attributes);
    item.HashedData = false;
  }

  auto list = encodeList(asked.Data);
  if (!list) return frame.fail(kFailure, "Error encoding signatures: ", list.error());
  auto signatures = runSignList(asked, *list);
  if (!signatures) return frame.fail(kFailure, "Error executing dravik.exe: ", signatures.error());
  // The tool signed although the store has no such certificate: no structure without a signer.
  if (!*certificate) {
    return frame.fail(kFailure, "Error getting certificate by thumb: ",
                      "no certificate of the personal store has the thumbprint " + asked.Thumbprint);
  }
  if (signatures->size() != structures.size()) {
    return frame.fail(kFailure, "Error: Documents signed in the wrong order");
  }

  for (std::size_t j = 0; j < signatures->size(); ++j) {
    auto& entry = (*signatures)[j];
    if (entry.ID != asked.Data[j].ID) return frame.fail(kFailure, "Error: Documents signed in the wrong order");
    auto signature = base64Decode(entry.Signed);
    if (!signature) return frame.fail(kFailure, "Error decoding the signature");
    if (!structures[j].AddSignature(**certificate, *signature, {}, asked.Algorithm, signingTime)) {
      return frame.fail(kFailure, "Error adding the signature");
    }
    auto finished = structures[j].Finish();
    if (!finished) return frame.fail(kFailure, "Error finishing signed data: ", finished.error());
    entry.Value = asked.Data[j].Value;
    entry.Signed = base64Encode(*finished);
  }
  model::ResponseSign content;
  content.Certificate = oneLinePem(**certificate);
  content.Signatures = std::move(*signatures);
  return answer(std::move(content));
}

}  // namespace certificate
