// PKCS#7 (CMS) SignedData around a signature made elsewhere: the builder gives the signed
// attributes' bytes to be signed, then takes the RSA signature and writes the whole structure.
// Writes only; RSA with SHA-1 ("sha1"), SHA-512 ("sha512") or SHA-256 (every other name).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace certificate::pkcs7 {

using Bytes = std::vector<std::uint8_t>;
using Instant = std::chrono::system_clock::time_point;

// One extra signed attribute: its type and the DER encoding of its single value.
struct Attribute {
  std::string type;  // dotted OID
  Bytes value;
};

// The digest and signature algorithms an algorithm name selects (compared exactly).
struct Algorithm {
  std::string_view name;         // "SHA-1", "SHA-256", "SHA-512"
  std::string_view digestOid;
  std::string_view signatureOid;
};
Algorithm selectAlgorithm(std::string_view name);

class SignedData {
 public:
  // data: the content (hashedData false: embedded, its digest computed here) or its digest
  // (hashedData true: detached, the digest taken as it is).
  static std::expected<SignedData, std::string> NewSignedData(std::span<const std::uint8_t> data,
                                                              std::string_view algorithm, bool hashedData);

  // The DER SET OF signed attributes (tag 0x31): contentType, signingTime, messageDigest, then
  // the extras, in DER order. These bytes are what the signer signs.
  std::expected<Bytes, std::string> GetSignedAttributes(std::span<const Attribute> extra, Instant signingTime) const;

  // Adds the certificate (DER) and one SignerInfo with the signature (big-endian PKCS#1 v1.5 over
  // GetSignedAttributes' bytes for the same extras and instant). The signature is not checked.
  std::expected<void, std::string> AddSignature(std::span<const std::uint8_t> certificate,
                                                std::span<const std::uint8_t> signature,
                                                std::span<const Attribute> extra, std::string_view algorithm,
                                                Instant signingTime);

  // ContentInfo { id-signedData, [0] SignedData }.
  std::expected<Bytes, std::string> Finish() const;

  const Bytes& messageDigest() const { return messageDigest_; }

 private:
  SignedData() = default;
  // The attributes' encodings in the order that is both signed and embedded.
  std::vector<Bytes> attributes(std::span<const Attribute> extra, Instant signingTime) const;

  Algorithm algorithm_{};
  Bytes content_;  // empty when detached
  bool detached_ = false;
  Bytes messageDigest_;
  std::vector<Bytes> certs_;
  std::vector<Bytes> signerInfos_;
};

// UTCTime for the years 1950 to 2049, GeneralizedTime otherwise; whole seconds, UTC.
Bytes encodeSigningTime(Instant instant);

}  // namespace certificate::pkcs7
