#include "dravik/digest.h"

namespace dravik {

capi::AlgId hashAlgorithmByName(std::string_view name) {
  if (name == "sha1") {
    return capi::AlgId::Sha1;
  }
  if (name == "sha512") {
    return capi::AlgId::Sha512;
  }
  return capi::AlgId::Sha256;
}

std::optional<ByteBuffer> cryptoApiDigest(capi::AlgId algorithm, std::span<const std::uint8_t> data) {
  // A verify-only context touches no key container, so the default providers serve.
  capi::Config config;
  config.providers = capi::defaultProviders();
  auto prov = capi::CryptProv::acquire(config, "", "", capi::kProvRsaAes, capi::kCryptVerifyContext);
  if (!prov) {
    return std::nullopt;
  }
  auto hash = prov->createHash(algorithm);
  if (!hash || !hash->hashData(data)) {
    return std::nullopt;
  }
  auto value = hash->value();
  if (!value || value->size() != hash->size()) {
    return std::nullopt;
  }
  return ByteBuffer(*value);
}

std::string lastErrorText(capi::Status code) {
  switch (code) {
    case capi::kKeysetNotDef:
      return "Erro ao obter chave privada.";
    case capi::kNoKey:
      return "A chave n\xc3\xa3o existe";
    default:
      return "Err " + std::to_string(code);
  }
}

}  // namespace dravik
