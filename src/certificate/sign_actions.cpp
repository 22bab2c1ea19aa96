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

// The tool's list as it answered it: a null list stays no list (answered as null).
using SignatureList = std::optional<std::vector<model::Signature>>;

std::expected<SignatureList, std::string> runSignList(const model::RequestSign& request, const std::string& list) {
  SignatureList signatures;
  auto run = ExecuteDravikApp(&signatures, {"capi", "crypt", "signList", request.Thumbprint, request.Algorithm,
                                            ToolArg::list(list)});
  if (!run) return std::unexpected(run.error());
  return signatures;
}

// The certificate as PEM on one line: header, base64 body and footer with no line break.
std::string oneLinePem(std::span<const std::uint8_t> der) {
  return "-----BEGIN CERTIFICATE-----" + base64Encode(der) + "-----END CERTIFICATE-----";
}

// One SignedData per item; each item's value becomes the base64 of its signed attributes, which
// the tool hashes and signs instead of the document. Errors carry the answer's whole message.
std::expected<std::vector<pkcs7::SignedData>, std::string> prepareStructures(std::vector<model::SignatureData>& items,
                                                                           const std::string& algorithm,
                                                                           pkcs7::Instant signingTime) {
  std::vector<pkcs7::SignedData> structures;
  structures.reserve(items.size());
  for (auto& item : items) {
    auto value = base64Decode(item.Value);
    if (!value) return std::unexpected("Error decoding signature value: " + value.error());
    auto structure = pkcs7::SignedData::NewSignedData(*value, algorithm, item.HashedData);
    if (!structure) return std::unexpected("Error generating signed data: " + structure.error());
    auto attributes = structure->GetSignedAttributes({}, signingTime);
    if (!attributes) return std::unexpected("Error getting signed attributes: " + attributes.error());
    structures.push_back(std::move(*structure));
    item.Value = base64Encode(*attributes);
    item.HashedData = false;
  }
  return structures;
}

struct Signer {
  const capi::Bytes& certificate;
  const std::string& algorithm;
  pkcs7::Instant signingTime;  // the instant the attributes were built with
};

// Fits the tool's signature j into structure j and replaces the entry's "signed" by the finished
// structure; the tool must answer the items' ids in their order.
std::expected<void, std::string> completeStructures(SignatureList& answered,
                                                    const std::vector<model::SignatureData>& items,
                                                    std::vector<pkcs7::SignedData>& structures, const Signer& signer) {
  constexpr std::string_view kWrongOrder = "Error: Documents signed in the wrong order";
  if (!answered) {
    if (structures.empty()) return {};
    return std::unexpected(std::string(kWrongOrder));
  }
  auto& entries = *answered;
  if (entries.size() != structures.size()) return std::unexpected(std::string(kWrongOrder));
  for (std::size_t j = 0; j < entries.size(); ++j) {
    auto& entry = entries[j];
    if (entry.ID != items[j].ID) return std::unexpected(std::string(kWrongOrder));
    auto signature = base64Decode(entry.Signed);
    if (!signature) return std::unexpected(std::string("Error decoding the signature"));
    if (!structures[j].AddSignature(signer.certificate, *signature, {}, signer.algorithm, signer.signingTime)) {
      return std::unexpected(std::string("Error adding the signature"));
    }
    auto finished = structures[j].Finish();
    if (!finished) return std::unexpected("Error finishing signed data: " + finished.error());
    entry.Value = items[j].Value;
    entry.Signed = base64Encode(*finished);
  }
  return {};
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
  auto structures = prepareStructures(asked.Data, asked.Algorithm, signingTime);
  if (!structures) return frame.fail(kFailure, structures.error());
  auto list = encodeList(asked.Data);
  if (!list) return frame.fail(kFailure, "Error encoding signatures: ", list.error());
  auto signatures = runSignList(asked, *list);
  if (!signatures) return frame.fail(kFailure, "Error executing dravik.exe: ", signatures.error());
  // The tool signed although the store has no such certificate: no structure without a signer.
  if (!*certificate) {
    return frame.fail(kFailure, "Error getting certificate by thumb: ",
                      "no certificate of the personal store has the thumbprint " + asked.Thumbprint);
  }
  Signer signer{**certificate, asked.Algorithm, signingTime};
  if (auto completed = completeStructures(*signatures, asked.Data, *structures, signer); !completed) {
    return frame.fail(kFailure, completed.error());
  }
  model::ResponseSign content;
  content.Certificate = oneLinePem(**certificate);
  content.Signatures = std::move(*signatures);
  return answer(std::move(content));
}

}  // namespace certificate
