// The token tool's PKCS#11 operations: listings, key pairs, certificate import and signing.
// Each opens its own session on the slot and closes it before it returns; failures are
// CommandErrors whose text is the command's error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dravik/pkcs11/p11.h"
#include "dravik/pkcs11/token_objects.h"

namespace dravik::pkcs11 {

struct P11CertificateInfo {
  std::string type;
  std::string serial;
  std::string thumbprint;  // SHA-1 of the DER value, lower-case hex; empty when unreadable
};
nlohmann::json toJson(const P11CertificateInfo& info);

struct P11ObjectInfo {
  std::string id;  // the private key's CKA_ID in Base64
  std::string label;
  bool publicKey = false;
  bool privateKey = false;
  bool certificate = false;
};
nlohmann::json toJson(const P11ObjectInfo& info);

std::vector<P11TokenInfo> listTokens(const P11Registry& registry);
std::vector<P11CertificateInfo> listCertificates(const P11Slot& slot);
std::vector<P11CertificateInfo> listCertificates(const P11Registry& registry);
std::vector<P11ObjectInfo> listObjects(const P11Slot& slot, const Pin& pin);

// Tokens whose free public memory is at most this cannot take a key pair and its certificate.
inline constexpr std::uint32_t kMinimumFreePublicMemory = 7168;
// Longer labels are cut to this many bytes.
inline constexpr std::size_t kMaximumLabelBytes = 18;

// Generates an RSA key pair on the token and returns the Base64 of its key identifier.
std::string createKeyPair(const P11Slot& slot, std::string_view label, const Pin& pin, long bits);
// The modulus of the public key with this identifier, in Base64; empty when there is none.
std::string getPublicKey(const P11Slot& slot, std::string_view keyId);
// Stores a DER certificate (`certificate`) with this CKA_ID and label.
std::string importCertificate(const P11Slot& slot, std::string_view typeCode, std::string_view idBase64,
                              std::string_view label, std::string_view certificate, const Pin& pin);

// The reason texts of a failing key generation, certificate import or signature.
std::string deviceFailureReason(CK_RV rv);

// The hash an algorithm word selects: "sha1", "sha512", else SHA-256.
HashChoice hashForAlgorithm(std::string_view algorithm);

// A PKCS#1 v1.5 signature in Base64, with the private key whose CKA_ID is `keyId`; empty when
// there is none. `data` is the message, or its digest when `hashed`.
std::string signWithKeyId(const P11Slot& slot, std::string_view data, std::string_view keyId, const Pin& pin,
                          std::string_view algorithm, bool hashed);
// The same with the key of the certificate whose thumbprint is given, on the first slot that
// holds it.
std::string signWithThumbprint(const P11Registry& registry, std::string_view data, std::string_view thumbprint,
                               const Pin& pin, std::string_view algorithm, bool hashed);
// The CKA_ID (up to its first zero byte) of the first certificate with this thumbprint.
std::string keyIdOfCertificate(const P11Session& session, std::string_view thumbprint);

inline constexpr std::string_view kWrongDigestLength = "Tamanho data nao condiz com algoritmo utilizado";

}  // namespace dravik::pkcs11
