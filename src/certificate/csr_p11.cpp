#include "certificate/csr_p11.h"

#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "capi/ossl.h"
#include "certificate/a3_base64.h"
#include "certificate/base64.h"

namespace certificate {

namespace {

using capi::ossl::Deleter;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using AlgorPtr = std::unique_ptr<X509_ALGOR, Deleter<X509_ALGOR_free>>;
using BitString = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING_free>>;

constexpr unsigned long kPublicExponent = 65537;

int nidOf(RequestSignatureAlgorithm algorithm) {
  switch (algorithm) {
    case RequestSignatureAlgorithm::Sha1WithRsa: return NID_sha1WithRSAEncryption;
    case RequestSignatureAlgorithm::Sha512WithRsa: return NID_sha512WithRSAEncryption;
    case RequestSignatureAlgorithm::Sha256WithRsa: break;
  }
  return NID_sha256WithRSAEncryption;
}

std::expected<capi::ossl::Pkey, std::string> rsaPublicKey(const P11PublicKey& publicKey) {
  if (publicKey.Modulus.empty()) return std::unexpected(std::string("the public key has no modulus"));
  capi::ossl::Bignum n(BN_bin2bn(publicKey.Modulus.data(), static_cast<int>(publicKey.Modulus.size()), nullptr));
  capi::ossl::Bignum e(BN_new());
  if (!n || !e || BN_set_word(e.get(), kPublicExponent) != 1) return std::unexpected(std::string("out of memory"));
  if (BN_is_zero(n.get())) return std::unexpected(std::string("the public key has no modulus"));
  ParamBld builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return std::unexpected(std::string("out of memory"));
  }
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  capi::ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return std::unexpected(std::string("the public key is not a usable RSA key"));
  }
  return capi::ossl::Pkey(made);
}

// The request without its signature: version, subject, key, empty attributes, and the declared
// algorithm (which is not part of the signed bytes, but must match what the token hashes).
std::expected<capi::ossl::X509Req, std::string> unsignedRequest(const P11PublicKey& publicKey,
                                                                const RequestTemplate& requestTemplate) {
  auto key = rsaPublicKey(publicKey);
  if (!key) return std::unexpected(key.error());
  capi::ossl::X509Name subject(X509_NAME_new());
  const int stringType = isPrintableString(requestTemplate.CommonName) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  if (!subject ||
      X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, stringType,
                                 reinterpret_cast<const unsigned char*>(requestTemplate.CommonName.data()),
                                 static_cast<int>(requestTemplate.CommonName.size()), -1, 0) != 1) {
    return std::unexpected(std::string("the common name cannot be encoded"));
  }
  capi::ossl::X509Req req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_subject_name(req.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key->get()) != 1) {
    return std::unexpected(std::string("the request cannot be built"));
  }
  AlgorPtr algorithm(X509_ALGOR_new());
  if (!algorithm ||
      X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(nidOf(requestTemplate.SignatureAlgorithm)), V_ASN1_NULL,
                      nullptr) != 1) {
    return std::unexpected(std::string("the request cannot be built"));
  }
  X509_REQ_set1_signature_algo(req.get(), algorithm.get());
  return req;
}

}  // namespace

bool isPrintableString(std::string_view text) {
  constexpr std::string_view kOthers = " '()+,-./:=?";
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    kOthers.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

RequestSignatureAlgorithm signatureAlgorithmForHashName(std::string_view hashName) {
  if (hashName == "sha1") return RequestSignatureAlgorithm::Sha1WithRsa;
  if (hashName == "sha512") return RequestSignatureAlgorithm::Sha512WithRsa;
  return RequestSignatureAlgorithm::Sha256WithRsa;
}

std::expected<Bytes, std::string> CreateCertificateRequestP11_RawDataToSign(const P11PublicKey& publicKey,
                                                                            const RequestTemplate& requestTemplate) {
  auto req = unsignedRequest(publicKey, requestTemplate);
  if (!req) return std::unexpected(req.error());
  Bytes info = capi::ossl::encode(req->get(), i2d_re_X509_REQ_tbs);
  if (info.empty()) return std::unexpected(std::string("the request cannot be encoded"));
  return info;
}

std::string CreateCertificateRequestP11_RawDataToSignB64(const P11PublicKey& publicKey,
                                                        const RequestTemplate& requestTemplate) {
  auto info = CreateCertificateRequestP11_RawDataToSign(publicKey, requestTemplate);
  return info ? base64Encode(*info) : std::string();
}

std::expected<Bytes, std::string> CreateCertificateRequestP11(const P11PublicKey& publicKey,
                                                              const RequestTemplate& requestTemplate,
                                                              std::span<const std::uint8_t> signature) {
  auto req = unsignedRequest(publicKey, requestTemplate);
  if (!req) return std::unexpected(req.error());
  BitString bits(ASN1_BIT_STRING_new());
  if (!bits || ASN1_BIT_STRING_set(bits.get(), const_cast<std::uint8_t*>(signature.data()),
                                   static_cast<int>(signature.size())) != 1) {
    return std::unexpected(std::string("out of memory"));
  }
  // Every bit of every byte counts: no unused bits in the last byte.
  bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  X509_REQ_set0_signature(req->get(), bits.release());
  Bytes der = capi::ossl::encode(req->get(), i2d_X509_REQ);
  if (der.empty()) return std::unexpected(std::string("the request cannot be encoded"));
  return der;
}

std::string CreateCertificateRequestP11B64(const P11PublicKey& publicKey, const RequestTemplate& requestTemplate,
                                           std::string_view signatureBase64) {
  const Bytes signature = decodeBase64Prefix(signatureBase64);
  auto der = CreateCertificateRequestP11(publicKey, requestTemplate, signature);
  return der ? base64Encode(*der) : std::string();
}

}  // namespace certificate
