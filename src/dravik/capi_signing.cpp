#include "dravik/capi_ops.h"
#include "dravik/command.h"
#include "dravik/conversions.h"
#include "dravik/digest.h"

namespace dravik::capi_ops {

namespace {

constexpr std::string_view kAthena = "Athena ASECard Crypto CSP";
constexpr const char* kSmartCardProvider = "Microsoft Base Smart Card Crypto Provider";
constexpr const char* kSoftwareProvider = "Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr const char* kDigestLengthMismatch = "Tamanho data nao condiz com algoritmo utilizado";

struct SigningKey {
  capi::CryptProv prov;
  capi::KeySpec keySpec;
};

// The key behind the certificate with that thumbprint, opened through the certificate's key
// provider information: its own provider for token CSPs, the AES software provider otherwise
// (so SHA-256 and SHA-512 are there for software keys).
SigningKey openSigningKey(const capi::Config& config, const std::string& thumbprint) {
  const ByteBuffer hash = hexDecode(thumbprint);
  auto store = capi::CertStore::openMy(config);
  if (!store) {
    throw CommandError("Err CertOpenStore");
  }
  auto cert = store->findBySha1(hash.bytes());
  if (!cert) {
    throw CommandError("Err CertFindCertificateInStore");
  }
  if (!cert->keyProvInfo) {
    throw CommandError("Err CertGetCertificateContextProperty");
  }
  const capi::KeyProvInfo& info = *cert->keyProvInfo;
  std::string provider = info.provider;
  if (provider.find(kAthena) != std::string::npos) {
    provider = kSmartCardProvider;
  }
  const bool token = isKnownTokenProvider(provider);
  auto prov = token ? capi::CryptProv::acquire(config, info.container, provider, info.provType, info.flags)
                    : capi::CryptProv::acquire(config, info.container, kSoftwareProvider, capi::kProvRsaAes,
                                               info.flags);
  if (!prov) {
    const std::string step = token ? "Err CryptAcquireContext1 " : "Err CryptAcquireContext2 ";
    if (prov.error() == capi::kBadKeyset) {
      throw CommandError(step + "- conjunto de chave nao encontrada = " + lastErrorText(prov.error()));
    }
    throw CommandError(step + lastErrorText(prov.error()));
  }
  return SigningKey{std::move(*prov), info.keySpec};
}

const char* hashLabel(capi::AlgId alg) {
  switch (alg) {
    case capi::AlgId::Sha1:
      return "(CryptCreateHash SHA1) ";
    case capi::AlgId::Sha512:
      return "(CryptCreateHash SHA512) ";
    default:
      return "(CryptCreateHash SHA256) ";
  }
}

// The hashedData flag is read through a callback, after the hash object exists, because a
// signList item's flag is checked only at that point.
template <typename ReadHashed>
std::string signOne(const SigningKey& key, capi::AlgId alg, const ByteBuffer& value, ReadHashed readHashed) {
  auto hash = key.prov.createHash(alg);
  if (!hash) {
    throw CommandError(hashLabel(alg) + lastErrorText(hash.error()));
  }
  if (readHashed()) {
    // A digest of another length is no request to sign: refused before the key is used.
    if (value.size() != capi::digestLength(alg)) {
      throw CommandError(kDigestLengthMismatch);
    }
    if (!hash->setHashValue(value.bytes())) {
      throw CommandError("Err CryptSetHashParam");
    }
  } else if (!hash->hashData(value.bytes())) {
    throw CommandError("Err CryptHashData");
  }
  auto signature = key.prov.signHash(*hash, key.keySpec);
  if (!signature) {
    throw CommandError("Err CryptSignHash " + lastErrorText(signature.error()));
  }
  return base64Encode(reverseBytes(*signature).bytes());
}

}  // namespace

std::string sign(const capi::Config& config, const std::string& thumbprint, const std::string& algorithm,
                 const std::string& dataBase64, bool hashedData) {
  const SigningKey key = openSigningKey(config, thumbprint);
  return signOne(key, hashAlgorithmByName(algorithm), base64Decode(dataBase64), [&] { return hashedData; });
}

std::string signList(const capi::Config& config, const std::string& thumbprint, const std::string& algorithm,
                     const nlohmann::json& list) {
  const SigningKey key = openSigningKey(config, thumbprint);
  const capi::AlgId alg = hashAlgorithmByName(algorithm);
  // A list that is not an array fails with the JSON library's own type error.
  std::vector<nlohmann::json> items = list.get<std::vector<nlohmann::json>>();
  nlohmann::json signedItems = nlohmann::json::array();
  for (nlohmann::json& item : items) {
    // Non-const access: a missing member reads as null, and the type errors name it so.
    const std::string value = item["value"].get<std::string>();
    const std::string signature =
        signOne(key, alg, base64Decode(value), [&] { return item["hashedData"].get<bool>(); });
    signedItems.push_back({{"data", value}, {"id", item["id"]}, {"signed", signature}});
  }
  return signedItems.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace dravik::capi_ops
