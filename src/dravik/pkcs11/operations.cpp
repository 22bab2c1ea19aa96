#include "dravik/pkcs11/operations.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "dravik/command.h"
#include "dravik/conversions.h"

namespace dravik::pkcs11 {

namespace {

const EVP_MD* digestOf(HashChoice hash) {
  switch (hash) {
    case HashChoice::Sha1: return EVP_sha1();
    case HashChoice::Sha512: return EVP_sha512();
    case HashChoice::Sha256: break;
  }
  return EVP_sha256();
}

std::size_t digestLength(HashChoice hash) {
  switch (hash) {
    case HashChoice::Sha1: return 20;
    case HashChoice::Sha512: return 64;
    case HashChoice::Sha256: break;
  }
  return 32;
}

std::optional<std::string> computeDigest(HashChoice hash, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, digestOf(hash), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string thumbprintOf(const std::optional<std::string>& der) {
  if (!der) return {};
  auto digest = computeDigest(HashChoice::Sha1, *der);
  return digest ? hexEncode(*digest) : std::string();
}

// The DER subject name of a DER certificate; empty when it does not parse.
std::string certificateSubject(std::string_view der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                                          X509_free);
  if (!certificate) return {};
  unsigned char* encoded = nullptr;
  const int length = i2d_X509_NAME(X509_get_subject_name(certificate.get()), &encoded);
  if (length <= 0) return {};
  std::string subject(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
  OPENSSL_free(encoded);
  return subject;
}

// False when the token holds a public key with this CKA_ID whose modulus is not the
// certificate's; a certificate without such a key on the token is not judged.
bool fitsKey(const P11Session& session, std::string_view idBytes, std::string_view certificateDer) {
  const P11Store& store = session.store();
  const CK_OBJECT_HANDLE key = store.findObject(session.handle(), CKO_PUBLIC_KEY, idBytes);
  if (key == 0) return true;
  const auto modulus = store.attribute(session.handle(), key, CKA_MODULUS);
  if (!modulus) return true;
  const auto* cursor = reinterpret_cast<const unsigned char*>(certificateDer.data());
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      d2i_X509(nullptr, &cursor, static_cast<long>(certificateDer.size())), X509_free);
  EVP_PKEY* certificateKey = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
  BIGNUM* n = nullptr;
  if (certificateKey == nullptr || EVP_PKEY_get_bn_param(certificateKey, "n", &n) != 1) return false;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> certificateModulus(n, BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> keyModulus(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus->data()), static_cast<int>(modulus->size()), nullptr),
      BN_free);
  return keyModulus && BN_cmp(keyModulus.get(), certificateModulus.get()) == 0;
}

}  // namespace

nlohmann::json toJson(const P11CertificateInfo& info) {
  return nlohmann::json{{"serial", info.serial}, {"thumbprint", info.thumbprint}, {"type", info.type}};
}

nlohmann::json toJson(const P11ObjectInfo& info) {
  return nlohmann::json{{"certificate", info.certificate},
                        {"id", info.id},
                        {"label", info.label},
                        {"privateKey", info.privateKey},
                        {"publicKey", info.publicKey}};
}

// ---- listings -------------------------------------------------------------------------------

std::vector<P11TokenInfo> listTokens(const P11Registry& registry) {
  std::vector<P11TokenInfo> tokens;
  for (const auto& slot : registry.slots()) tokens.push_back(slot.tokenInfo());
  return tokens;
}

std::vector<P11CertificateInfo> listCertificates(const P11Slot& slot) {
  P11Session session = slot.openSession(Pin(), false);
  const P11TokenInfo token = slot.tokenInfo();
  const P11Store& store = *slot.store;
  std::vector<P11CertificateInfo> certificates;
  for (CK_OBJECT_HANDLE object : store.findObjectsByClass(session.handle(), CKO_CERTIFICATE)) {
    certificates.push_back(
        {token.type, token.serial, thumbprintOf(store.attribute(session.handle(), object, CKA_VALUE))});
  }
  return certificates;
}

std::vector<P11CertificateInfo> listCertificates(const P11Registry& registry) {
  std::vector<P11CertificateInfo> certificates;
  for (const auto& slot : registry.slots()) {
    auto ofSlot = listCertificates(slot);
    certificates.insert(certificates.end(), ofSlot.begin(), ofSlot.end());
  }
  return certificates;
}

std::vector<P11ObjectInfo> listObjects(const P11Slot& slot, const Pin& pin) {
  P11Session session = slot.openSession(pin, true);
  const P11Store& store = *slot.store;
  std::vector<P11ObjectInfo> objects;
  for (CK_OBJECT_HANDLE key : store.findObjectsByClass(session.handle(), CKO_PRIVATE_KEY)) {
    const std::string id = store.attribute(session.handle(), key, CKA_ID).value_or(std::string());
    P11ObjectInfo entry;
    entry.id = base64Encode(id);
    for (CK_OBJECT_HANDLE object : store.findObjectsById(session.handle(), id)) {
      const auto objectClass = store.attributeUlong(session.handle(), object, CKA_CLASS);
      if (!objectClass) continue;
      switch (*objectClass) {
        case CKO_CERTIFICATE: entry.certificate = true; break;
        case CKO_PUBLIC_KEY: entry.publicKey = true; break;
        case CKO_PRIVATE_KEY: entry.privateKey = true; break;
        default: continue;
      }
      entry.label = store.getAttributeString(session.handle(), object, CKA_LABEL);
    }
    objects.push_back(std::move(entry));
  }
  return objects;
}

// ---- key pairs and certificates -------------------------------------------------------------

std::string deviceFailureReason(CK_RV rv) {
  switch (rv) {
    case CKR_DEVICE_ERROR: return "Erro no dispositivo";
    case CKR_DEVICE_MEMORY: return "Dispositivo sem memória";
    case CKR_DEVICE_REMOVED: return "Dispositivo removido";
    default: return std::to_string(rv);
  }
}

std::string createKeyPair(const P11Slot& slot, std::string_view label, const Pin& pin, long bits) {
  P11Session session = slot.openSession(pin, true);
  if (slot.tokenInfo().freePublicMemory <= kMinimumFreePublicMemory) {
    throw CommandError(
        "Token nao possui espaco suficiente para criacao de chave e posterior importacao de certificado");
  }
  const std::string_view storedLabel = label.substr(0, kMaximumLabelBytes);
  const std::string keyId = randomAlphanumeric(4) + "-" + base64Encode(storedLabel);

  // A negative size word becomes a size no module accepts, as the module will say.
  const CK_ULONG modulusBits = static_cast<CK_ULONG>(bits);
  static constexpr unsigned char kPublicExponent[] = {0x01, 0x00, 0x01};
  const CK_ATTRIBUTE publicTemplate[] = {
      bytesAttribute(CKA_ID, keyId),
      bytesAttribute(CKA_LABEL, storedLabel),
      valueAttribute(CKA_TOKEN, kTrue),
      valueAttribute(CKA_ENCRYPT, kTrue),
      valueAttribute(CKA_VERIFY, kTrue),
      valueAttribute(CKA_MODULUS_BITS, modulusBits),
      {CKA_PUBLIC_EXPONENT, const_cast<unsigned char*>(kPublicExponent), sizeof kPublicExponent},
      valueAttribute(CKA_WRAP, kTrue),
  };
  const CK_ATTRIBUTE privateTemplate[] = {
      bytesAttribute(CKA_ID, keyId),
      bytesAttribute(CKA_LABEL, storedLabel),
      valueAttribute(CKA_TOKEN, kTrue),
      valueAttribute(CKA_PRIVATE, kTrue),
      valueAttribute(CKA_SENSITIVE, kTrue),
      valueAttribute(CKA_DECRYPT, kTrue),
      valueAttribute(CKA_SIGN, kTrue),
      valueAttribute(CKA_UNWRAP, kTrue),
  };
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE publicKey = 0;
  CK_OBJECT_HANDLE privateKey = 0;
  const CallResult result = slot.store->module().call<Fn::C_GenerateKeyPair>(
      session.handle(), &mechanism, const_cast<CK_ATTRIBUTE*>(publicTemplate), CK_ULONG{std::size(publicTemplate)},
      const_cast<CK_ATTRIBUTE*>(privateTemplate), CK_ULONG{std::size(privateTemplate)}, &publicKey, &privateKey);
  if (!result.ok()) throw CommandError("Erro na geracao do par de chaves: " + deviceFailureReason(result.rv));
  return base64Encode(keyId);
}

std::string getPublicKey(const P11Slot& slot, std::string_view keyId) {
  P11Session session = slot.openSession(Pin(), false);
  const P11Store& store = *slot.store;
  const CK_OBJECT_HANDLE key = store.findObject(session.handle(), CKO_PUBLIC_KEY, keyId);
  if (key == 0) return {};
  return base64Encode(store.attribute(session.handle(), key, CKA_MODULUS).value_or(std::string()));
}

std::string importCertificate(const P11Slot& slot, std::string_view typeCode, std::string_view idBase64,
                              std::string_view label, std::string_view certificate, const Pin& pin) {
  P11Session session = slot.openSession(pin, true);
  const ByteBuffer id = base64Decode(idBase64);
  const std::string idBytes = id.str();
  // A certificate written next to a key it does not belong to would pass for that key's: refused
  // before anything is written.
  if (!fitsKey(session, idBytes, certificate)) {
    throw CommandError("Erro na importação do certificado: o certificado nao corresponde a chave do token");
  }
  const CK_ULONG certificateType = CKC_X_509;
  const CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
  static constexpr std::string_view kIssuer = "Temporary";
  static constexpr unsigned char kSerialNumber = 0x01;
  const std::string subject = "/CN=" + std::string(label);

  std::vector<CK_ATTRIBUTE> templ = {
      valueAttribute(CKA_CERTIFICATE_TYPE, certificateType),
      bytesAttribute(CKA_VALUE, certificate),
      valueAttribute(CKA_TOKEN, kTrue),
      valueAttribute(CKA_CLASS, objectClass),
      bytesAttribute(CKA_ID, idBytes),
      bytesAttribute(CKA_LABEL, label),
  };
  // The "AT" module wants these filled in; its values are placeholders, the certificate's own
  // issuer, serial and subject stay inside CKA_VALUE.
  if (typeCode == "AT") {
    templ.push_back(valueAttribute(CKA_PRIVATE, kFalse));
    templ.push_back(valueAttribute(CKA_MODIFIABLE, kTrue));
    templ.push_back(bytesAttribute(CKA_ISSUER, kIssuer));
    templ.push_back(valueAttribute(CKA_SERIAL_NUMBER, kSerialNumber));
    templ.push_back(bytesAttribute(CKA_SUBJECT, subject));
  }
  CK_OBJECT_HANDLE object = 0;
  const CryptokiModule& module = slot.store->module();
  CallResult result =
      module.call<Fn::C_CreateObject>(session.handle(), templ.data(), static_cast<CK_ULONG>(templ.size()), &object);
  // Modules that follow the standard strictly want the subject of an X.509 certificate; the
  // vendors' modules take the short template. Give such a module the certificate's own subject.
  const std::string derSubject = result.rv == CKR_TEMPLATE_INCOMPLETE && typeCode != "AT"
                                     ? certificateSubject(certificate)
                                     : std::string();
  if (!derSubject.empty()) {
    templ.push_back(bytesAttribute(CKA_SUBJECT, derSubject));
    result = module.call<Fn::C_CreateObject>(session.handle(), templ.data(), static_cast<CK_ULONG>(templ.size()),
                                             &object);
  }
  if (!result.ok()) throw CommandError("Erro na importação do certificado: " + deviceFailureReason(result.rv));
  return "certificado adicionado com sucesso: " + std::string(idBase64);
}

// ---- signing --------------------------------------------------------------------------------

HashChoice hashForAlgorithm(std::string_view algorithm) {
  if (algorithm == "sha1") return HashChoice::Sha1;
  if (algorithm == "sha512") return HashChoice::Sha512;
  return HashChoice::Sha256;
}

std::string signWithKeyId(const P11Slot& slot, std::string_view data, std::string_view keyId, const Pin& pin,
                          std::string_view algorithm, bool hashed) {
  P11Session session = slot.openSession(pin, true);
  const HashChoice hash = hashForAlgorithm(algorithm);
  const P11Store& store = *slot.store;
  const CK_OBJECT_HANDLE key = store.findObject(session.handle(), CKO_PRIVATE_KEY, keyId);
  if (key == 0) return {};

  const std::string message = base64Decode(data).str();
  std::string digest;
  if (hashed) {
    if (message.size() != digestLength(hash)) throw CommandError(std::string(kWrongDigestLength));
    digest = message;
  } else {
    auto computed = computeDigest(hash, message);
    if (!computed) throw CommandError("Erro ao calcular o hash dos dados");
    digest = std::move(*computed);
  }
  std::string toSign = digestInfo(hash, digest);

  // A failing signature must not pass for one: every step is checked.
  const CryptokiModule& module = store.module();
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  auto* input = reinterpret_cast<unsigned char*>(toSign.data());
  const auto inputLength = static_cast<CK_ULONG>(toSign.size());
  CallResult result = module.call<Fn::C_SignInit>(session.handle(), &mechanism, key);
  CK_ULONG length = 0;
  if (result.ok()) result = module.call<Fn::C_Sign>(session.handle(), input, inputLength, nullptr, &length);
  std::string signature;
  if (result.ok()) {
    signature.assign(length, '\0');
    result = module.call<Fn::C_Sign>(session.handle(), input, inputLength,
                                      reinterpret_cast<unsigned char*>(signature.data()), &length);
  }
  if (!result.ok() || length == 0 || length > signature.size()) {
    throw CommandError("Erro na assinatura: " + deviceFailureReason(result.ok() ? CKR_GENERAL_ERROR : result.rv));
  }
  signature.resize(length);
  return base64Encode(signature);
}

std::string keyIdOfCertificate(const P11Session& session, std::string_view thumbprint) {
  const P11Store& store = session.store();
  for (CK_OBJECT_HANDLE object : store.findObjectsByClass(session.handle(), CKO_CERTIFICATE)) {
    const std::string id = store.getAttributeString(session.handle(), object, CKA_ID);
    const std::string candidate = thumbprintOf(store.attribute(session.handle(), object, CKA_VALUE));
    if (!candidate.empty() && candidate == thumbprint) return id;
  }
  return {};
}

std::string signWithThumbprint(const P11Registry& registry, std::string_view data, std::string_view thumbprint,
                               const Pin& pin, std::string_view algorithm, bool hashed) {
  for (const auto& slot : registry.slots()) {
    bool holds = false;
    for (const auto& certificate : listCertificates(slot)) {
      if (!certificate.thumbprint.empty() && certificate.thumbprint == thumbprint) {
        holds = true;
        break;
      }
    }
    if (!holds) continue;
    std::string keyId;
    {
      P11Session session = slot.openSession(Pin(), false);
      keyId = keyIdOfCertificate(session, thumbprint);
    }
    return signWithKeyId(slot, data, keyId, pin, algorithm, hashed);
  }
  throw CommandError("Nenhum certificado encontrado com o thumbprint enviado");
}

}  // namespace dravik::pkcs11
