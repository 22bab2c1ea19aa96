#include "certificate/a1_keys.h"

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "certificate/csr_p11.h"

namespace certificate::a1 {

namespace {

using capi::ossl::Deleter;

// The text of OpenSSL's first queued error, the root cause (the queue is cleared), or `what` when
// it has none.
std::string openSslError(std::string_view what) {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(first, text, sizeof text);
  return text;
}

// RC2-40, which the PFX uses for the certificate bag, lives in OpenSSL's legacy provider; the
// default provider must stay loaded beside it. Loaded once for the whole process, never unloaded.
void loadLegacyAlgorithms() {
  static const bool loaded = [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    return true;
  }();
  (void)loaded;
}

}  // namespace

std::expected<capi::ossl::Pkey, std::string> generateKey() {
  capi::ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
    return std::unexpected(openSslError("RSA key generation failed"));
  }
  return capi::ossl::Pkey(key);
}

std::expected<Bytes, std::string> makeRequest(EVP_PKEY* key, std::string_view commonName) {
  capi::ossl::X509Req request(X509_REQ_new());
  if (!request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1) {
    return std::unexpected(openSslError("cannot make a certificate request"));
  }
  if (!commonName.empty()) {
    // The string type named directly: OpenSSL's multibyte path would also refuse a common name
    // over 64 characters, which issuers accept in requests.
    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    const int stringType = isPrintableString(commonName) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, stringType,
                                   reinterpret_cast<const unsigned char*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0) != 1) {
      return std::unexpected(openSslError("the common name cannot go into a certificate request"));
    }
  }
  if (X509_REQ_set_pubkey(request.get(), key) != 1 || X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) {
    return std::unexpected(openSslError("cannot sign the certificate request"));
  }
  Bytes der = capi::ossl::encode(request.get(), i2d_X509_REQ);
  if (der.empty()) return std::unexpected(openSslError("cannot encode the certificate request"));
  return der;
}

std::expected<capi::ossl::X509Ptr, std::string> parseCertificate(std::span<const std::uint8_t> der) {
  const unsigned char* at = der.data();
  capi::ossl::X509Ptr certificate(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  if (!certificate) return std::unexpected(openSslError("not an X.509 certificate"));
  if (at != der.data() + der.size()) return std::unexpected(std::string("trailing data after the certificate"));
  return certificate;
}

std::string subjectCommonName(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  if (length < 0) return {};
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

std::expected<Bytes, std::string> buildPfx(EVP_PKEY* key, X509* certificate, const platform::Secret& password) {
  if (X509_check_private_key(certificate, key) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("the certificate's public key is not the key generated for this request"));
  }
  loadLegacyAlgorithms();
  // The secret's text is NUL-terminated (a std::string inside); OpenSSL reads it as a C string.
  const char* pass = password.view().data();
  // No MAC from PKCS12_create (-1): an iteration count there gives an HMAC-SHA-256; the SHA-1 MAC
  // with one iteration is set right after.
  capi::ossl::Pkcs12 pfx(PKCS12_create(pass, nullptr, key, certificate, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                       NID_pbe_WithSHA1And40BitRC2_CBC, 2048, -1, 0));
  if (!pfx) return std::unexpected(openSslError("PKCS#12 encoding failed"));
  if (PKCS12_set_mac(pfx.get(), pass, -1, nullptr, 0, 1, EVP_sha1()) != 1) {
    return std::unexpected(openSslError("PKCS#12 MAC failed"));
  }
  Bytes der = capi::ossl::encode(pfx.get(), i2d_PKCS12);
  if (der.empty()) return std::unexpected(openSslError("PKCS#12 encoding failed"));
  return der;
}

const EVP_MD* getCryptoHash(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "sha1") return EVP_sha1();
  if (lower == "sha512") return EVP_sha512();
  return EVP_sha256();
}

std::expected<Bytes, std::string> signDigest(EVP_PKEY* key, const EVP_MD* hash, std::span<const std::uint8_t> digest) {
  capi::ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  std::size_t length = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), hash) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) <= 0) {
    return std::unexpected(openSslError("signing failed"));
  }
  Bytes signature(length);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) <= 0) {
    return std::unexpected(openSslError("signing failed"));
  }
  signature.resize(length);
  return signature;
}

}  // namespace certificate::a1
