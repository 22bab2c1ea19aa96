// The cryptography of A1 (software) certificates: the RSA key pair kept in memory, its PKCS#10
// request, the PFX file that packs it with the issued certificate, and PKCS#1 signatures of
// digests. OpenSSL does the work; errors come back as OpenSSL's own texts.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capi/ossl.h"
#include "platform/secret.h"

namespace certificate::a1 {

using Bytes = std::vector<std::uint8_t>;

// A new RSA key of 2048 bits, public exponent 65537, from the system's random source.
std::expected<capi::ossl::Pkey, std::string> generateKey();

// The PKCS#10 request (DER): version 0, subject CN=commonName alone (an empty name when the common
// name is empty), the key's public half, no attributes, signed with sha256WithRSAEncryption.
std::expected<Bytes, std::string> makeRequest(EVP_PKEY* key, std::string_view commonName);

// A DER X.509 certificate; the error is OpenSSL's text.
std::expected<capi::ossl::X509Ptr, std::string> parseCertificate(std::span<const std::uint8_t> der);

// The subject's common name (UTF-8), "" when it has none.
std::string subjectCommonName(X509* certificate);

// The PFX (PKCS#12) file: the certificate in an RC2-40 encrypted bag, the key in a 3DES shrouded
// bag, both with localKeyId = SHA-1 of the certificate's DER and no friendly name, 2048 iterations,
// an HMAC-SHA-1 MAC with one iteration, all under `password`. Refuses a certificate whose public
// key is not the key's: such a file could never be used.
std::expected<Bytes, std::string> buildPfx(EVP_PKEY* key, X509* certificate, const platform::Secret& password);

// The digest named by an algorithm text: "sha1" and "sha512" in any case, SHA-256 for anything else.
const EVP_MD* getCryptoHash(std::string_view name);

// RSA PKCS#1 v1.5 over the DigestInfo of `digest`, which must be exactly as long as the hash's
// output; the error is OpenSSL's text.
std::expected<Bytes, std::string> signDigest(EVP_PKEY* key, const EVP_MD* hash, std::span<const std::uint8_t> digest);

}  // namespace certificate::a1
