#include "dravik/capi_ops.h"

#include <algorithm>

#include "dravik/command.h"
#include "dravik/conversions.h"

namespace dravik::capi_ops {

namespace {

constexpr std::string_view kAthena = "Athena ASECard Crypto CSP";
constexpr std::string_view kSmartCardProvider = "Microsoft Base Smart Card Crypto Provider";
constexpr const char* kSoftwareProvider = "Microsoft Enhanced RSA and AES Cryptographic Provider";

std::string substituteByContainment(const std::string& providerName) {
  return providerName.find(kAthena) != std::string::npos ? std::string(kSmartCardProvider) : providerName;
}

// The key length CryptGenKey receives: the size rounded down to a multiple of 1024 bits, below
// 1024 none (the provider's default), in the upper 16 bits of the flags. A size that does not fit
// those 16 bits is passed as the largest that does, which the provider refuses (its limit is
// 16384): shifted as it is, 65536 would wrap to 0 and quietly give a default 2048-bit key.
std::uint32_t keyLengthFlags(int keySize, bool exportable) {
  std::uint32_t bits = keySize >= 1024 ? static_cast<std::uint32_t>(keySize / 1024 * 1024) : 0;
  bits = std::min<std::uint32_t>(bits, 0xFFFF);
  return (bits << 16) | (exportable ? capi::kCryptExportable : 0);
}

std::uint32_t readLe32(const capi::Bytes& blob, std::size_t at) {
  return static_cast<std::uint32_t>(blob[at]) | (static_cast<std::uint32_t>(blob[at + 1]) << 8) |
         (static_cast<std::uint32_t>(blob[at + 2]) << 16) | (static_cast<std::uint32_t>(blob[at + 3]) << 24);
}

}  // namespace

std::string createKeyPair(const capi::Config& config, const KeyPairRequest& request) {
  if (request.providerName.empty()) {
    throw CommandError("createKeyPair - providerName is null");
  }
  if (request.containerName.empty()) {
    throw CommandError("createKeyPair - containerName is null");
  }
  const std::string provider = substituteByContainment(request.providerName);
  const std::uint32_t type = static_cast<std::uint32_t>(request.providerType);
  // A new container is created only once its key exists (see acquireNewDeferred): a run killed
  // while generating leaves nothing behind, and a failed generation has nothing to undo.
  auto prov = request.useExistingKey
                  ? capi::CryptProv::acquire(config, request.containerName, provider, type, 0)
                  : capi::CryptProv::acquireNewDeferred(config, request.containerName, provider, type);
  if (!prov) {
    throw CommandError("createKeyPair - CryptAcquireContext");
  }
  capi::Result<capi::CryptKey> key = std::unexpected(capi::kFail);
  if (request.useExistingKey) {
    key = prov->userKey(capi::KeySpec::KeyExchange);
    if (!key) {
      throw CommandError("createKeyPair - CryptGetUserKey");
    }
  } else {
    key = prov->generateKey(capi::KeySpec::KeyExchange, keyLengthFlags(request.keySize, request.exportable));
    if (!key) {
      // Taken by another run while the key was made: the same answer as a name taken before.
      throw CommandError(key.error() == capi::kExists ? "createKeyPair - CryptAcquireContext"
                                                      : "createKeyPair - CryptGenKey");
    }
  }
  auto blob = key->exportPublicKeyBlob();
  if (!blob) {
    throw CommandError("createKeyPair - CryptExportKey");
  }
  std::string result = base64Encode(*blob);
  if (blob->size() < 20 || (*blob)[0] != 0x06) {
    throw CommandError("createKeyPair - Invalid public key blob");
  }
  if (readLe32(*blob, 8) != 0x31415352) {
    throw CommandError("createKeyPair - Invalid public key type");
  }
  if (request.makeRequest) {
    result = generateCSR(config, request.providerName, request.providerType, request.containerName,
                         request.commonName);
  }
  return result;
}

std::string generateCSR(const capi::Config& config, const std::string& providerName, int providerType,
                        const std::string& containerName, const std::string& commonName) {
  if (commonName.empty()) {
    throw CommandError("generateCSR - DN is null");
  }
  if (providerName.empty()) {
    throw CommandError("generateCSR - Provider name is null");
  }
  if (containerName.empty()) {
    throw CommandError("generateCSR - Container name is null");
  }
  auto subject = capi::encodeCommonName(commonName);
  if (!subject) {
    throw CommandError(
        "generateCSR The first call to CryptEncodeObject failed. A public/private key pair may not exit in the "
        "container.");
  }
  const std::string provider = substituteByContainment(providerName);
  capi::Result<capi::CryptProv> prov = std::unexpected(capi::kFail);
  if (isKnownTokenProvider(provider)) {
    prov = capi::CryptProv::acquire(config, containerName, provider, static_cast<std::uint32_t>(providerType), 0);
    if (!prov) {
      throw CommandError("generateCSR CryptAcquireContext failed 1.");
    }
  } else {
    prov = capi::CryptProv::acquire(config, containerName, kSoftwareProvider, capi::kProvRsaAes, 0);
    if (!prov) {
      throw CommandError("generateCSR CryptAcquireContext failed 2.");
    }
  }
  if (!prov->exportPublicKeyInfo(capi::KeySpec::KeyExchange)) {
    throw CommandError(
        "generateCSR The first call to CryptExportPublickKeyInfo failed.  The probable cause is that  There is no "
        "key pair in the key container.");
  }
  auto request = capi::signAndEncodeRequest(*prov, capi::KeySpec::KeyExchange, *subject);
  if (!request) {
    throw CommandError("generateCSR First call to CryptSignandEncode failed. ");
  }
  return base64Encode(*request);
}

std::string importCertificate(const capi::Config& config, const std::string& providerName, int providerType,
                              const std::string& containerName, const std::string& certificateBase64) {
  if (providerName.empty()) {
    throw CommandError("acceptPKCS7 - Provider name is null");
  }
  if (containerName.empty()) {
    throw CommandError("acceptPKCS7 - Container name is null");
  }
  if (certificateBase64.empty()) {
    throw CommandError("acceptPKCS7 - PKCS#7 data is null");
  }
  const ByteBuffer der = base64Decode(certificateBase64);
  const bool storePath = providerName.find("Microsoft") != std::string::npos &&
                         providerName.find(kSmartCardProvider) == std::string::npos;
  if (!storePath) {
    auto prov = capi::CryptProv::acquire(config, containerName, providerName,
                                         static_cast<std::uint32_t>(providerType), 0);
    if (!prov) {
      throw CommandError(
          "acceptPKCS7 - Erro recuperando Contexto criptografico. Valide o nome do container e o Provider");
    }
    auto key = prov->userKey(capi::KeySpec::KeyExchange);
    if (!key) {
      throw CommandError("acceptPKCS7 - CryptGetUserKey");
    }
    if (!key->setCertificate(der.bytes())) {
      throw CommandError("acceptPKCS7 - Operacao cancelada ou token bloqueado");
    }
    return R"({"result":"ok"})";
  }
  auto store = capi::CertStore::openMy(config);
  if (!store) {
    throw CommandError("acceptPKCS7 - CertOpenStore");
  }
  capi::KeyProvInfo info{containerName, providerName, static_cast<std::uint32_t>(providerType), 0,
                         capi::KeySpec::KeyExchange};
  auto added = store->add(der.bytes(), info);
  if (!added) {
    throw CommandError(added.error() == capi::kAsn1BadTag ? "acceptPKCS7 - CertCreateCertificateContext"
                                                          : "acceptPKCS7 - CertAddCertificateContextToStore");
  }
  return R"({"result":"ok"})";
}

}  // namespace dravik::capi_ops
