// The SignedData builder's bytes: digests, algorithm choice, attribute order, time encodings, and
// whole structures checked by OpenSSL's CMS reader and verifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <memory>
#include <string>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "certificate/pkcs7/der.h"
#include "certificate/pkcs7/signed_data.h"

namespace {

using certificate::pkcs7::Bytes;
using certificate::pkcs7::SignedData;
using namespace std::chrono;

std::string hex(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes unhex(std::string_view spaced) {
  std::string text;
  for (char c : spaced) {
    if (c != ' ') text += c;
  }
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

sys_seconds at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// A throw-away RSA key and a self-signed certificate with a multi-byte serial number.
struct Signer {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), X509_free};
  Bytes der;

  explicit Signer(long version = 2) {
    X509_set_version(cert.get(), version);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), 0x1234567890abcdefULL);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Signer Test"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert.get(), &out);
    der.assign(out, out + length);
    OPENSSL_free(out);
  }

  Bytes sign(const Bytes& data, const EVP_MD* md) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get());
    size_t length = 0;
    EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size());
    Bytes signature(length);
    EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size());
    signature.resize(length);
    return signature;
  }
};

const Signer& signer() {
  static const Signer s;
  return s;
}

// Builds, signs the attributes as the token tool would, and finishes one structure.
Bytes buildSigned(const Bytes& data, std::string_view algorithm, bool hashed, sys_seconds when, const EVP_MD* md) {
  auto sd = SignedData::NewSignedData(data, algorithm, hashed);
  EXPECT_TRUE(sd.has_value());
  auto attributes = sd->GetSignedAttributes({}, when);
  EXPECT_TRUE(attributes.has_value());
  EXPECT_TRUE(sd->AddSignature(signer().der, signer().sign(*attributes, md), {}, algorithm, when).has_value());
  auto out = sd->Finish();
  EXPECT_TRUE(out.has_value());
  return *out;
}

// OpenSSL's verdict on a structure: parses, verifies against the embedded certificate (and the
// detached content when given).
std::string opensslVerify(const Bytes& der, const std::optional<Bytes>& detachedContent = std::nullopt) {
  const unsigned char* at = der.data();
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      d2i_CMS_ContentInfo(nullptr, &at, static_cast<long>(der.size())), CMS_ContentInfo_free);
  if (!cms) return "does not parse";
  if (at != der.data() + der.size()) return "trailing bytes";
  std::unique_ptr<BIO, decltype(&BIO_free)> content(
      detachedContent ? BIO_new_mem_buf(detachedContent->data(), static_cast<int>(detachedContent->size())) : nullptr,
      BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), out.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    return "does not verify";
  }
  return "verified";
}

TEST(Pkcs7Builder, AttachedAbcWithSha1EmbedsTheContentAndItsSha1) {
  auto sd = SignedData::NewSignedData(bytesOf("abc"), "sha1", false);
  ASSERT_TRUE(sd);
  EXPECT_EQ(hex(sd->messageDigest()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const Bytes out = buildSigned(bytesOf("abc"), "sha1", false, at(2024, 3, 5, 14, 7, 9), EVP_sha1());
  EXPECT_TRUE(contains(out, unhex("a00504036162 63")));                // [0] { OCTET STRING "abc" }
  EXPECT_TRUE(contains(out, unhex("3009060 52b0e03021a0500")));       // SHA-1, explicit NULL
  EXPECT_TRUE(contains(out, unhex("300d06092a864886f70d0101050500")));  // sha1WithRSAEncryption
  EXPECT_EQ(opensslVerify(out), "verified");
}

// Only the exact name "sha1" picks SHA-1; "sha512" picks SHA-512; everything else SHA-256.
TEST(Pkcs7Builder, AlgorithmNamesSelectDigestAndSignatureOids) {
  struct Case {
    std::string name;
    std::string digestHex;
    std::string digestOid;
    std::string signatureOid;
    const EVP_MD* md;
  };
  const std::string sha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string sha512Abc =
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
      "454d4423643ce80e2a9ac94fa54ca49f";
  const Case cases[] = {
      {"SHA1", sha256Abc, "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11", EVP_sha256()},
      {"Sha1", sha256Abc, "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11", EVP_sha256()},
      {"sha256", sha256Abc, "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11", EVP_sha256()},
      {"Sha256", sha256Abc, "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11", EVP_sha256()},
      {"sha512", sha512Abc, "2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13", EVP_sha512()},
      {"SHA512", sha256Abc, "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11", EVP_sha256()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sd = SignedData::NewSignedData(bytesOf("abc"), c.name, false);
    ASSERT_TRUE(sd);
    EXPECT_EQ(hex(sd->messageDigest()), c.digestHex);
    const Bytes out = buildSigned(bytesOf("abc"), c.name, false, at(2024, 1, 1, 0, 0, 0), c.md);
    EXPECT_TRUE(contains(out, certificate::pkcs7::der::algorithmIdentifier(c.digestOid)));
    EXPECT_TRUE(contains(out, certificate::pkcs7::der::algorithmIdentifier(c.signatureOid)));
    EXPECT_EQ(opensslVerify(out), "verified");
  }
}

TEST(Pkcs7Builder, TheLayoutIsVersionOneWithCertificatesAndTheSignedAttributesBehindA0) {
  const auto when = at(2031, 3, 5, 14, 7, 9);
  auto sd = SignedData::NewSignedData(bytesOf("document"), "sha256", false);
  ASSERT_TRUE(sd);
  auto attributes = sd->GetSignedAttributes({}, when);
  ASSERT_TRUE(attributes);
  ASSERT_EQ(attributes->front(), 0x31);
  // Build order: contentType, signingTime (UTCTime), messageDigest.
  EXPECT_EQ(hex(Bytes(attributes->begin() + 2, attributes->begin() + 2 + 0x1a)),
            "301806092a864886f70d010903310b06092a864886f70d010701");
  EXPECT_TRUE(contains(*attributes, unhex("170d3331303330353134303730395a")));  // 310305140709Z
  const Bytes signature = signer().sign(*attributes, EVP_sha256());
  ASSERT_TRUE(sd->AddSignature(signer().der, signature, {}, "sha256", when));
  auto out = sd->Finish();
  ASSERT_TRUE(out);
  // Outer ContentInfo, then SignedData version 1 and one digest algorithm.
  EXPECT_EQ(hex(Bytes(out->begin() + 4, out->begin() + 17)), "06092a864886f70d010702a082");
  EXPECT_TRUE(contains(*out, unhex("020101310f300d0609608648016503040201050030")));
  // The certificate under [0], the attributes under [0] with exactly the signed bytes.
  Bytes certs = certificate::pkcs7::der::tlv(0xA0, signer().der);
  EXPECT_TRUE(contains(*out, certs));
  Bytes embedded = *attributes;
  embedded[0] = 0xA0;
  EXPECT_TRUE(contains(*out, embedded));
  EXPECT_TRUE(contains(*out, certificate::pkcs7::der::tlv(0x04, signature)));
  EXPECT_EQ(opensslVerify(*out), "verified");
}

TEST(Pkcs7Builder, DetachedDigestIsTheMessageDigestAndVerifiesWithTheContent) {
  const Bytes content = bytesOf("a detached document");
  Bytes digest(32);
  unsigned length = 0;
  EVP_Digest(content.data(), content.size(), digest.data(), &length, EVP_sha256(), nullptr);
  const Bytes out = buildSigned(digest, "sha256", true, at(2024, 6, 1, 12, 0, 0), EVP_sha256());
  EXPECT_FALSE(contains(out, content));
  EXPECT_TRUE(contains(out, certificate::pkcs7::der::tlv(0x04, digest)));
  EXPECT_EQ(opensslVerify(out, content), "verified");
  EXPECT_EQ(opensslVerify(out, bytesOf("another document")), "does not verify");
}

// A value shorter than any digest sorts first in DER order: the SignerInfo carries that same
// order, so the signature over GetSignedAttributes' bytes still matches what is embedded.
TEST(Pkcs7Builder, ShortDetachedValueIsEmbeddedInTheOrderThatWasSigned) {
  const Bytes seven = bytesOf("1234567");
  const auto when = at(2024, 6, 1, 12, 0, 0);
  auto sd = SignedData::NewSignedData(seven, "sha256", true);
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->messageDigest(), seven);
  auto attributes = sd->GetSignedAttributes({}, when);
  ASSERT_TRUE(attributes);
  // messageDigest (30 16 ...) sorts before contentType (30 18 ...).
  EXPECT_EQ(hex(Bytes(attributes->begin() + 2, attributes->begin() + 19)), "301606092a864886f70d01090431090407");
  ASSERT_TRUE(sd->AddSignature(signer().der, signer().sign(*attributes, EVP_sha256()), {}, "sha256", when));
  auto out = sd->Finish();
  ASSERT_TRUE(out);
  Bytes embedded = *attributes;
  embedded[0] = 0xA0;
  EXPECT_TRUE(contains(*out, embedded));
}

TEST(Pkcs7Builder, SigningTimeIsUtcTimeFrom1950To2049ElseGeneralizedTime) {
  struct Case {
    sys_seconds when;
    std::string der;
  };
  const Case cases[] = {
      {at(2051, 1, 2, 3, 4, 5), "180f32303531303130323033303430355a"},  // 20510102030405Z
      {at(2049, 12, 31, 23, 59, 59), "170d3439313233313233353935395a"},
      {at(1950, 1, 1, 0, 0, 0), "170d3530303130313030303030305a"},
      {at(1949, 12, 31, 23, 59, 59), "180f31393439313233313233353935395a"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(certificate::pkcs7::encodeSigningTime(c.when)), c.der);
  // Fractions of a second are dropped.
  EXPECT_EQ(hex(certificate::pkcs7::encodeSigningTime(at(2024, 1, 1, 0, 0, 0) + milliseconds(999))),
            "170d3234303130313030303030305a");
}

// The issuer and serial number are taken from the certificate as written, with or without the
// optional version field (v1 certificates have none); OpenSSL finds the signer by them.
TEST(Pkcs7Builder, SignerIsNamedByTheCertificatesOwnIssuerAndSerial) {
  for (long version : {0L, 2L}) {
    SCOPED_TRACE(version);
    const Signer v(version);
    auto sd = SignedData::NewSignedData(bytesOf("abc"), "sha256", false);
    ASSERT_TRUE(sd);
    const auto when = at(2024, 1, 1, 0, 0, 0);
    auto attributes = sd->GetSignedAttributes({}, when);
    ASSERT_TRUE(attributes);
    ASSERT_TRUE(sd->AddSignature(v.der, v.sign(*attributes, EVP_sha256()), {}, "sha256", when));
    auto out = sd->Finish();
    ASSERT_TRUE(out);
    EXPECT_TRUE(contains(*out, unhex("0208 1234567890abcdef")));
    EXPECT_EQ(opensslVerify(*out), "verified");
  }
}

TEST(Pkcs7Builder, ACertificateThatDoesNotParseIsRefused) {
  auto sd = SignedData::NewSignedData(bytesOf("abc"), "sha256", false);
  ASSERT_TRUE(sd);
  for (const Bytes& bad : {bytesOf("not a certificate"), Bytes{0x30, 0x82, 0xff, 0xff, 0x30}, Bytes{0x30, 0x00},
                           Bytes(signer().der.begin(), signer().der.end() - 1)}) {
    EXPECT_FALSE(sd->AddSignature(bad, bytesOf("sig"), {}, "sha256", at(2024, 1, 1, 0, 0, 0)));
  }
}

TEST(DerWriter, LengthsAndObjectIdentifiers) {
  using namespace certificate::pkcs7::der;
  EXPECT_EQ(hex(tlv(0x04, Bytes(127, 0))).substr(0, 4), "047f");
  EXPECT_EQ(hex(tlv(0x04, Bytes(128, 0))).substr(0, 6), "048180");
  EXPECT_EQ(hex(tlv(0x04, Bytes(300, 0))).substr(0, 8), "0482012c");
  EXPECT_EQ(hex(oid("1.2.840.113549.1.7.2")), "06092a864886f70d010702");
  EXPECT_EQ(hex(oid("2.16.840.1.101.3.4.2.3")), "0609608648016503040203");
  EXPECT_EQ(hex(smallInteger(1)), "020101");
  EXPECT_EQ(hex(smallInteger(128)), "02020080");
}

}  // namespace
