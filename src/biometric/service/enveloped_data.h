// The encrypted capture's envelope: CMS (PKCS#7) EnvelopedData in DER, the content enveloped with a
// fresh AES-128-CBC key that is itself encrypted with each recipient's RSA key (PKCS#1 v1.5).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include <openssl/x509.h>

#include "biometric/service.h"

namespace biometric {

namespace pkcs7 {

// The refusal of a recipient whose public key is not RSA (the text peers already know).
inline constexpr const char* kOnlyRsaSupported =
    "pkcs7: cannot decrypt data: only RSA, DES, DES-EDE3, AES-256-CBC and AES-128-GCM supported";

// Envelopes `content` for every certificate (one RecipientInfo each, in list order): version 0,
// issuerAndSerialNumber, rsaEncryption with NULL parameters, AES-128-CBC with its IV, and the
// cipher text as a primitive [0]. What is encrypted is an inner ContentInfo (id-data, [0]
// EXPLICIT OCTET STRING content), so a recipient's decryption yields that ContentInfo. Each call
// draws a new key and IV from OpenSSL's random generator, which is safe from any thread.
std::expected<Bytes, Error> Encrypt(std::span<const std::uint8_t> content, std::span<X509* const> certificates);

// `data` with n bytes of value n appended, n = blockSize - (size mod blockSize): 1 to blockSize
// bytes. The padding the content cipher applies to the inner ContentInfo.
Bytes PKCS5Padding(std::span<const std::uint8_t> data, std::size_t blockSize);

// The inner ContentInfo that Encrypt encrypts.
Bytes dataContentInfo(std::span<const std::uint8_t> content);

}  // namespace pkcs7

// Envelopes `message` for the one certificate in `certificateDer` (DER X.509). Errors: the
// certificate does not parse, or has bytes after it, or its key is not RSA.
std::expected<Bytes, Error> EncryptedMessageAES128CBC(std::span<const std::uint8_t> message,
                                                      std::span<const std::uint8_t> certificateDer);

}  // namespace biometric
