// A3 token actions: key pair and request on a token, certificate binding, signing with a token key.
// All token work is done by the token tool; the PIN, when the agent asks for it, reaches the tool
// only in the runner's secret form (never as a command word).
#include <algorithm>

#include "certificate/base64.h"
#include "certificate/csr_p11.h"
#include "certificate/dravik_runner.h"
#include "certificate/prompts.h"
#include "certificate/service.h"
#include "utils/json.h"

namespace certificate {

namespace {

constexpr std::string_view kPublicKeyError = "Error decode from public key string: ";
constexpr std::string_view kEToken = "ET";
constexpr std::int64_t kDefaultKeySize = 2048;
constexpr std::string_view kDefaultAlgorithm = "Sha256";

bool sameContainer(const model::CapiProvider& a, const model::CapiProvider& b) {
  return a.Name == b.Name && a.Type == b.Type && a.Container == b.Container;
}

// The container a key generation made on an eToken: the first entry of the list taken after it
// that was not in the list taken before it (entries are removed from the last to the first).
std::string newContainer(const std::vector<model::CapiProvider>& before, std::vector<model::CapiProvider> after) {
  for (std::size_t i = after.size(); i-- > 0;) {
    const bool known = std::ranges::any_of(before, [&](const auto& old) { return sameContainer(old, after[i]); });
    if (known) after.erase(after.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return after.empty() ? std::string() : after.front().Name;
}

}  // namespace

utils::MessageResponse impl::a3GenerateKeyAndCSR(const utils::Context& context, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "a3GenerateKeyAndCSR", request.Content);
  model::RequestGenKeyAndCSR asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    return frame.fail(kBadRequest, kParseError, decoded.error());
  }
  const model::Token token = asked.Token.value_or(model::Token{});
  auto pin = getPassword(token.Type);
  if (!pin) return frame.fail(kBadRequest, kPasswordError, pin.error());

  const bool eToken = token.Type == kEToken;
  std::vector<model::CapiProvider> before;
  if (eToken) {
    auto listed = getContainersEToken(context);
    if (!listed) return frame.fail(kFailure, listed.error());
    before = std::move(*listed);
  }

  const std::int64_t keySize = asked.KeySize == 0 ? kDefaultKeySize : asked.KeySize;
  std::string keyId;
  if (auto run = ExecuteDravikApp(&keyId, {"pkcs11", "repo", "createKeyPair", token.Type, token.Serial, asked.Container,
                                           std::to_string(keySize), *pin});
      !run) {
    return frame.fail(kFailure, kToolError, run.error());
  }

  std::vector<model::CapiProvider> after;
  if (eToken) {
    auto listed = getContainersEToken(context);
    if (!listed) return frame.fail(kFailure, listed.error());
    after = std::move(*listed);
  }

  std::string modulusText;
  if (auto run = ExecuteDravikApp(&modulusText, {"pkcs11", "repo", "getPublicKey", token.Type, token.Serial, keyId, *pin});
      !run) {
    return frame.fail(kFailure, kToolError, run.error());
  }
  auto modulus = base64Decode(modulusText);
  if (!modulus) return frame.fail(kFailure, kPublicKeyError, modulus.error());
  // An empty answer means the token has no public key under that identifier: there is nothing to
  // build a request around.
  if (modulus->empty()) return frame.fail(kFailure, kPublicKeyError, "the token has no public key " + keyId);
  const P11PublicKey publicKey{std::move(*modulus)};

  const std::string algorithm = asked.Algorithm.empty() ? std::string(kDefaultAlgorithm) : asked.Algorithm;
  // The request declares the hash the token signs with, by the tool's own name table.
  const RequestTemplate requestTemplate{asked.CommonName, signatureAlgorithmForHashName(algorithm)};
  const std::string toSign = CreateCertificateRequestP11_RawDataToSignB64(publicKey, requestTemplate);
  if (toSign.empty()) return frame.fail(kFailure, kPublicKeyError, "not a usable RSA public key");

  std::string signature;
  if (auto run = ExecuteDravikApp(&signature, {"pkcs11", "crypt", "signWithKeyId", token.Type, token.Serial, keyId,
                                               algorithm, *pin, "false", toSign});
      !run) {
    return frame.fail(kFailure, kToolError, run.error());
  }
  // The tool answers an empty text when no private key has the identifier: no signature, no request.
  if (signature.empty()) return frame.fail(kFailure, kToolError, "the token has no private key " + keyId);

  model::ResponsePKAndCSR made;
  made.ID = keyId;
  made.ContainerID = eToken ? newContainer(before, std::move(after)) : std::string();
  made.Csr = CreateCertificateRequestP11B64(publicKey, requestTemplate, signature);
  return answer(std::move(made));
}

utils::MessageResponse impl::a3BindPEM(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "a3BindPEM", request.Content);
  model::RequestBindPEM asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    return frame.fail(kBadRequest, kParseError, decoded.error());
  }
  const model::Token token = asked.Token.value_or(model::Token{});
  auto pin = getPassword(token.Type);
  if (!pin) return frame.fail(kBadRequest, kPasswordError, pin.error());
  const std::string certificate = asked.SanitizeCertificate();

  model::ResponseBindPEM bound;
  std::expected<void, std::string> run;
  if (token.Type == kEToken) {
    logger.info("Token is eToken type");
    const model::CapiProvider provider = asked.Provider.value_or(model::CapiProvider{});
    run = ExecuteDravikApp(&bound.Content, {"capi", "repo", "importCertificate", provider.Name, provider.Type,
                                            provider.Container, certificate});
  } else {
    run = ExecuteDravikApp(&bound.Content, {"pkcs11", "repo", "importCertificate", token.Type, token.Serial, asked.ID,
                                            asked.Container, *pin, certificate});
  }
  if (!run) return frame.fail(kFailure, kToolError, run.error());
  return answer(std::move(bound));
}

utils::MessageResponse impl::a3SignPKCS1(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "a3SignPKCS1");
  model::RequestA3SignPKCS1 asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    return frame.fail(kBadRequest, kParseError, decoded.error());
  }
  const model::RequestSignPKCS1& sign = asked.SignPKCS1;
  const std::string algorithm = sign.Algorithm.empty() ? std::string(kDefaultAlgorithm) : sign.Algorithm;
  auto pin = getPassword(asked.Token.Type);
  if (!pin) return frame.fail(kBadRequest, kPasswordError, pin.error());

  model::ResponseSignHash signed_;
  if (auto run = ExecuteDravikApp(&signed_.Signature,
                                  {"pkcs11", "crypt", "signWithKeyId", asked.Token.Type, asked.Token.Serial, sign.ID,
                                   algorithm, *pin, sign.HashedData ? "true" : "false", sign.Data});
      !run) {
    return frame.fail(kFailure, kToolError, run.error());
  }
  return answer(std::move(signed_));
}

}  // namespace certificate
