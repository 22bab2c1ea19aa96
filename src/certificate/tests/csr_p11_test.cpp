// Requests built around a public modulus and signed outside, as a token would: checked with the
// openssl program and by reading the DER back.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>

#include "capi/ossl.h"
#include "certificate/a3_base64.h"
#include "certificate/base64.h"
#include "certificate/csr_p11.h"
#include "platform/process.h"
#include "testing/temp_folder.h"

namespace certificate {
namespace {

struct Key {
  capi::ossl::Pkey pkey;
  P11PublicKey publicKey;
};

Key makeKey(unsigned bits = 2048) {
  Key key;
  key.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key.pkey.get(), "n", &n);
  key.publicKey.Modulus.resize(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, key.publicKey.Modulus.data());
  BN_free(n);
  return key;
}

// What the token does: hash with the named algorithm, PKCS#1 v1.5 signature.
Bytes tokenSign(const Key& key, const Bytes& data, const EVP_MD* md) {
  capi::ossl::MdCtx ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.pkey.get()), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()), 1);
  Bytes signature(length);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()), 1);
  signature.resize(length);
  return signature;
}

std::string writePem(const testing_support::TempFolder& dir, const Bytes& der) {
  const unsigned char* at = der.data();
  capi::ossl::X509Req req(d2i_X509_REQ(nullptr, &at, static_cast<long>(der.size())));
  EXPECT_TRUE(req);
  const auto file = dir / "req.pem";
  FILE* out = std::fopen(file.c_str(), "w");
  PEM_write_X509_REQ(out, req.get());
  std::fclose(out);
  return file.string();
}

struct Output {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

Output openssl(const std::vector<std::string>& args) {
  platform::ProcessSpec processSpec;
  processSpec.program = "openssl";
  processSpec.args = args;
  processSpec.captureStderr = true;
  auto result = platform::runProcess(processSpec);
  EXPECT_TRUE(result.has_value());
  if (!result) return {};
  return {result->exitStatus, result->stdoutText, result->stderrText};
}

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

struct AlgorithmCase {
  std::string hashName;
  const EVP_MD* (*md)();
  std::string declared;  // as openssl prints it
};

TEST(CsrP11, SignedWithTheNamedHashVerifiesAndDeclaresThatHash) {
  const Key key = makeKey();
  const std::vector<AlgorithmCase> cases = {
      {"sha1", EVP_sha1, "sha1WithRSAEncryption"},
      {"sha512", EVP_sha512, "sha512WithRSAEncryption"},
      {"Sha256", EVP_sha256, "sha256WithRSAEncryption"},
      {"SHA512", EVP_sha256, "sha256WithRSAEncryption"},  // the tool's table is case-sensitive
      {"", EVP_sha256, "sha256WithRSAEncryption"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hashName);
    const RequestTemplate tmpl{"Maria da Silva:12345678900", signatureAlgorithmForHashName(c.hashName)};
    auto toSign = CreateCertificateRequestP11_RawDataToSign(key.publicKey, tmpl);
    ASSERT_TRUE(toSign) << toSign.error();
    const std::string signatureB64 = base64Encode(tokenSign(key, *toSign, c.md()));
    const std::string requestB64 = CreateCertificateRequestP11B64(key.publicKey, tmpl, signatureB64);
    ASSERT_FALSE(requestB64.empty());
    auto der = base64Decode(requestB64);
    ASSERT_TRUE(der);
    testing_support::TempFolder dir;
    const std::string pem = writePem(dir, *der);
    auto verified = openssl({"req", "-in", pem, "-verify", "-noout", "-text"});
    EXPECT_EQ(verified.exitStatus, 0) << verified.out << verified.err;
    EXPECT_NE((verified.out + verified.err).find("verify OK"), std::string::npos);
    EXPECT_NE(verified.out.find("Signature Algorithm: " + c.declared), std::string::npos) << verified.out;
    EXPECT_NE(verified.out.find("Exponent: 65537"), std::string::npos);
    auto subject = openssl({"req", "-in", pem, "-noout", "-subject", "-nameopt", "RFC2253"});
    EXPECT_EQ(subject.out, "subject=CN=Maria da Silva:12345678900\n");
  }
}

TEST(CsrP11, LayoutIsTheFixedOne) {
  const Key key = makeKey(1024);
  struct NameCase {
    std::string commonName;
    std::uint8_t stringTag;
  };
  for (const auto& c : std::vector<NameCase>{{"Plain Name (1) +,-./:=?'", 0x13}, {"José Conceição", 0x0C},
                                             {"a@b", 0x0C}, {"", 0x13}}) {
    SCOPED_TRACE(c.commonName);
    auto info = CreateCertificateRequestP11_RawDataToSign(key.publicKey, {c.commonName});
    ASSERT_TRUE(info);
    // version 0, then the one commonName attribute with its string type
    EXPECT_TRUE(contains(*info, {0x02, 0x01, 0x00, 0x30}));
    Bytes cn = {0x06, 0x03, 0x55, 0x04, 0x03, c.stringTag, static_cast<std::uint8_t>(c.commonName.size())};
    for (char ch : c.commonName) cn.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_TRUE(contains(*info, cn));
    // rsaEncryption NULL, exponent 65537, and the empty attributes closing the info
    EXPECT_TRUE(contains(*info, {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00}));
    EXPECT_TRUE(contains(*info, {0x02, 0x03, 0x01, 0x00, 0x01}));
    ASSERT_GE(info->size(), 2u);
    EXPECT_EQ((*info)[info->size() - 2], 0xA0);
    EXPECT_EQ((*info)[info->size() - 1], 0x00);

    // The signed request wraps exactly these bytes, the declared algorithm and the signature.
    const Bytes signature(128, 0x5A);
    auto der = CreateCertificateRequestP11(key.publicKey, {c.commonName}, signature);
    ASSERT_TRUE(der);
    EXPECT_TRUE(contains(*der, *info));
    Bytes tail = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00,
                  0x03, 0x81, 0x81, 0x00};
    for (std::uint8_t b : signature) tail.push_back(b);
    EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), der->rbegin()));
  }
}

TEST(CsrP11, ModulusWithLeadingZeroAndBadInputs) {
  const Key key = makeKey(1024);
  P11PublicKey padded = key.publicKey;
  padded.Modulus.insert(padded.Modulus.begin(), 0x00);
  EXPECT_EQ(*CreateCertificateRequestP11_RawDataToSign(padded, {"X"}),
            *CreateCertificateRequestP11_RawDataToSign(key.publicKey, {"X"}));

  EXPECT_FALSE(CreateCertificateRequestP11_RawDataToSign({}, {"X"}));
  EXPECT_EQ(CreateCertificateRequestP11_RawDataToSignB64({}, {"X"}), "");
  EXPECT_EQ(CreateCertificateRequestP11B64({}, {"X"}, "AAAA"), "");
  EXPECT_EQ(CreateCertificateRequestP11_RawDataToSignB64({Bytes(4, 0)}, {"X"}), "");
}

TEST(CsrP11, SignatureTextDecodesUpToItsFirstBadGroup) {
  const Key key = makeKey(1024);
  auto good = base64Decode(CreateCertificateRequestP11B64(key.publicKey, {"X"}, "AQID"));
  auto cut = base64Decode(CreateCertificateRequestP11B64(key.publicKey, {"X"}, "AQID!!!!BAUG"));
  ASSERT_TRUE(good && cut);
  EXPECT_EQ(*good, *cut);
  const Bytes tail = {0x03, 0x04, 0x00, 0x01, 0x02, 0x03};
  EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), good->rbegin()));
}

TEST(A3Base64, SignatureTextsDecodeUpToTheirFirstBadGroup) {
  struct Case {
    std::string text;
    Bytes prefix;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"AQID", {1, 2, 3}},
      {"AQI=", {1, 2}},
      {"AQIDBA==", {1, 2, 3, 4}},
      {"AQ", {}},
      {"AQID*Q==", {1, 2, 3}},
      {"AQ==AQID", {1}},
      {"A===", {}},
      {"AQID\n", {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeBase64Prefix(c.text), c.prefix);
  }
}

}  // namespace
}  // namespace certificate
