// PKCS#10 certificate requests for keys that never leave a token: the request is assembled here
// around the token's public modulus, and the token signs the bytes this code hands out.
//
// Layout (DER): CertificationRequest { CertificationRequestInfo { INTEGER 0, subject with one
// commonName (PrintableString when every character allows it, else UTF8String),
// SubjectPublicKeyInfo { rsaEncryption NULL, RSAPublicKey { modulus, 65537 } }, [0] {} },
// AlgorithmIdentifier { <sha*WithRSAEncryption>, NULL }, BIT STRING signature }.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace certificate {

using Bytes = std::vector<std::uint8_t>;

// The RSA public key of a token key: the modulus as the token gives it (unsigned, big-endian).
// The public exponent is always 65537; the token is not asked for it.
struct P11PublicKey {
  Bytes Modulus;
};

// The signature algorithm a request declares. It must name the hash the token signed with, or
// the request does not verify.
enum class RequestSignatureAlgorithm { Sha1WithRsa, Sha256WithRsa, Sha512WithRsa };

// True when every character of the text belongs to ASN.1's PrintableString; a name is then written
// as one, else as a UTF8String, the way standard request builders do (no length limit either).
bool isPrintableString(std::string_view text);

// The token tool's hash names: "sha1" and "sha512" exactly, every other text SHA-256.
RequestSignatureAlgorithm signatureAlgorithmForHashName(std::string_view hashName);

// What the request says besides the key: the subject's common name and the declared algorithm.
struct RequestTemplate {
  std::string CommonName;
  RequestSignatureAlgorithm SignatureAlgorithm = RequestSignatureAlgorithm::Sha256WithRsa;
};

// The DER CertificationRequestInfo: the bytes the token signs. Errors are texts.
std::expected<Bytes, std::string> CreateCertificateRequestP11_RawDataToSign(const P11PublicKey& publicKey,
                                                                            const RequestTemplate& requestTemplate);
// Base64 of the former; empty on error.
std::string CreateCertificateRequestP11_RawDataToSignB64(const P11PublicKey& publicKey,
                                                        const RequestTemplate& requestTemplate);

// The DER CertificationRequest with the token's signature.
std::expected<Bytes, std::string> CreateCertificateRequestP11(const P11PublicKey& publicKey,
                                                              const RequestTemplate& requestTemplate,
                                                              std::span<const std::uint8_t> signature);
// The signature given in base64 (decoding stops at the first bad group; the bytes before it are
// used); the request's base64, or empty on error.
std::string CreateCertificateRequestP11B64(const P11PublicKey& publicKey, const RequestTemplate& requestTemplate,
                                           std::string_view signatureBase64);

}  // namespace certificate
