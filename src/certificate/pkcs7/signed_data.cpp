#include "certificate/pkcs7/signed_data.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "certificate/pkcs7/der.h"

namespace certificate::pkcs7 {

namespace {

constexpr std::string_view kIdData = "1.2.840.113549.1.7.1";
constexpr std::string_view kIdSignedData = "1.2.840.113549.1.7.2";
constexpr std::string_view kContentTypeAttr = "1.2.840.113549.1.9.3";
constexpr std::string_view kMessageDigestAttr = "1.2.840.113549.1.9.4";
constexpr std::string_view kSigningTimeAttr = "1.2.840.113549.1.9.5";

constexpr Algorithm kSha1{"SHA-1", "1.3.14.3.2.26", "1.2.840.113549.1.1.5"};
constexpr Algorithm kSha256{"SHA-256", "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11"};
constexpr Algorithm kSha512{"SHA-512", "2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13"};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::expected<Bytes, std::string> digestOf(const Algorithm& algorithm, std::span<const std::uint8_t> data) {
  const EVP_MD* md = EVP_get_digestbyname(std::string(algorithm.name).c_str());
  if (md == nullptr) return std::unexpected("digest " + std::string(algorithm.name) + " not available");
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) {
    return std::unexpected(std::string("digest failed"));
  }
  out.resize(length);
  return out;
}

Bytes attribute(std::string_view type, std::span<const std::uint8_t> valueDer) {
  return der::tlv(der::kSequence, der::join({der::oid(type), der::tlv(der::kSet, valueDer)}));
}

// DER's SET OF order: by the encodings as octet strings, a shorter one padded with zeros.
bool derLess(const Bytes& a, const Bytes& b) {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t x = i < a.size() ? a[i] : 0;
    const std::uint8_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

// The signer's issuer name exactly as the certificate encodes it, and its serial number.
std::expected<Bytes, std::string> issuerAndSerialNumber(std::span<const std::uint8_t> certificate) {
  const unsigned char* at = certificate.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &at, static_cast<long>(certificate.size())));
  if (!cert) return std::unexpected(std::string("the certificate does not parse"));
  unsigned char* name = nullptr;
  const int nameLength = i2d_X509_NAME(X509_get_issuer_name(cert.get()), &name);
  unsigned char* serial = nullptr;
  const int serialLength = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert.get()), &serial);
  Bytes out;
  if (nameLength > 0 && serialLength > 0) {
    out = der::tlv(der::kSequence, der::join({std::span<const std::uint8_t>(name, static_cast<std::size_t>(nameLength)),
                                              std::span<const std::uint8_t>(serial, static_cast<std::size_t>(serialLength))}));
  }
  OPENSSL_free(name);
  OPENSSL_free(serial);
  if (out.empty()) return std::unexpected(std::string("the certificate's issuer or serial number cannot be encoded"));
  return out;
}

}  // namespace

Algorithm selectAlgorithm(std::string_view name) {
  if (name == "sha1") return kSha1;
  if (name == "sha512") return kSha512;
  return kSha256;
}

Bytes encodeSigningTime(Instant instant) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(instant);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  const int year = static_cast<int>(date.year());
  const bool utc = year >= 1950 && year <= 2049;
  char text[32];
  const int length = std::snprintf(text, sizeof text, utc ? "%02d%02u%02u%02d%02d%02dZ" : "%04d%02u%02u%02d%02d%02dZ",
                                   utc ? year % 100 : year, static_cast<unsigned>(date.month()),
                                   static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                                   static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
  return der::tlv(utc ? der::kUtcTime : der::kGeneralizedTime,
                  std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(length)));
}

std::expected<SignedData, std::string> SignedData::NewSignedData(std::span<const std::uint8_t> data,
                                                                 std::string_view algorithm, bool hashedData) {
  SignedData sd;
  sd.algorithm_ = selectAlgorithm(algorithm);
  sd.detached_ = hashedData;
  if (hashedData) {
    sd.messageDigest_.assign(data.begin(), data.end());
  } else {
    auto digest = digestOf(sd.algorithm_, data);
    if (!digest) return std::unexpected(digest.error());
    sd.messageDigest_ = std::move(*digest);
    sd.content_.assign(data.begin(), data.end());
  }
  return sd;
}

std::vector<Bytes> SignedData::attributes(std::span<const Attribute> extra, Instant signingTime) const {
  std::vector<Bytes> list;
  list.push_back(attribute(kContentTypeAttr, der::oid(kIdData)));
  list.push_back(attribute(kSigningTimeAttr, encodeSigningTime(signingTime)));
  list.push_back(attribute(kMessageDigestAttr, der::tlv(der::kOctetString, messageDigest_)));
  for (const auto& a : extra) list.push_back(attribute(a.type, a.value));
  // The SET OF is signed in DER order; the SignerInfo carries the very same order, so what is
  // embedded is always what was signed (for every real digest this is the build order anyway).
  std::stable_sort(list.begin(), list.end(), derLess);
  return list;
}

std::expected<Bytes, std::string> SignedData::GetSignedAttributes(std::span<const Attribute> extra,
                                                                  Instant signingTime) const {
  return der::tlv(der::kSet, der::join(attributes(extra, signingTime)));
}

std::expected<void, std::string> SignedData::AddSignature(std::span<const std::uint8_t> certificate,
                                                          std::span<const std::uint8_t> signature,
                                                          std::span<const Attribute> extra, std::string_view algorithm,
                                                          Instant signingTime) {
  auto issuer = issuerAndSerialNumber(certificate);
  if (!issuer) return std::unexpected(issuer.error());
  const Algorithm selected = selectAlgorithm(algorithm);
  Bytes signerInfo = der::tlv(
      der::kSequence,
      der::join({der::smallInteger(1), *issuer, der::algorithmIdentifier(selected.digestOid),
                 der::tlv(der::kContext0, der::join(attributes(extra, signingTime))),
                 der::algorithmIdentifier(selected.signatureOid), der::tlv(der::kOctetString, signature)}));
  certs_.emplace_back(certificate.begin(), certificate.end());
  signerInfos_.push_back(std::move(signerInfo));
  return {};
}

std::expected<Bytes, std::string> SignedData::Finish() const {
  Bytes contentInfo = der::oid(kIdData);
  if (!detached_) {
    const Bytes inner = der::tlv(der::kContext0, der::tlv(der::kOctetString, content_));
    contentInfo.insert(contentInfo.end(), inner.begin(), inner.end());
  }
  std::vector<Bytes> parts{der::smallInteger(1),
                           der::tlv(der::kSet, der::algorithmIdentifier(algorithm_.digestOid)),
                           der::tlv(der::kSequence, contentInfo)};
  if (!certs_.empty()) parts.push_back(der::tlv(der::kContext0, der::join(certs_)));
  parts.push_back(der::tlv(der::kSet, der::join(signerInfos_)));
  const Bytes signedData = der::tlv(der::kSequence, der::join(parts));
  return der::tlv(der::kSequence, der::join({der::oid(kIdSignedData), der::tlv(der::kContext0, signedData)}));
}

}  // namespace certificate::pkcs7
