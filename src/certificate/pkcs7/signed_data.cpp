#include "certificate/pkcs7/signed_data.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include <openssl/evp.h>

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

// One DER element inside `in`: its whole encoding and its content; nullopt when it overruns.
struct Element {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> whole;
  std::span<const std::uint8_t> content;
};

std::optional<Element> readElement(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return std::nullopt;
  std::size_t length = in[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t digits = length & 0x7F;
    if (digits == 0 || digits > sizeof(std::size_t) || in.size() < 2 + digits) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < digits; ++i) length = (length << 8) | in[2 + i];
    header += digits;
  }
  if (in.size() - header < length) return std::nullopt;
  return Element{in[0], in.subspan(0, header + length), in.subspan(header, length)};
}

// The signer's issuer name exactly as the certificate encodes it, and its serial number, read
// straight from the TBSCertificate (one pass, no full X.509 parse per signature).
std::expected<Bytes, std::string> issuerAndSerialNumber(std::span<const std::uint8_t> certificate) {
  const std::unexpected<std::string> bad(std::string("the certificate does not parse"));
  auto cert = readElement(certificate);
  if (!cert || cert->tag != der::kSequence || cert->whole.size() != certificate.size()) return bad;
  auto tbs = readElement(cert->content);
  if (!tbs || tbs->tag != der::kSequence) return bad;
  auto rest = tbs->content;
  auto next = readElement(rest);
  if (next && next->tag == der::kContext0) {  // [0] version
    rest = rest.subspan(next->whole.size());
    next = readElement(rest);
  }
  if (!next || next->tag != der::kInteger) return bad;
  const auto serial = next->whole;
  rest = rest.subspan(serial.size());
  auto signature = readElement(rest);
  if (!signature || signature->tag != der::kSequence) return bad;
  rest = rest.subspan(signature->whole.size());
  auto issuer = readElement(rest);
  if (!issuer || issuer->tag != der::kSequence) return bad;
  return der::tlv(der::kSequence, der::join({issuer->whole, serial}));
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
