#include "biometric/service/enveloped_data.h"

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include "utils/free_deleter.h"

namespace biometric {

namespace {

using utils::FreeDeleter;
using X509Ptr = std::unique_ptr<X509, FreeDeleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, FreeDeleter<BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, FreeDeleter<CMS_ContentInfo_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, FreeDeleter<PKCS7_free>>;
struct X509StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }  // the certificates are the caller's
};
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// The text of OpenSSL's last error (and the queue cleared), after `what`.
Error opensslError(const std::string& what) {
  const unsigned long code = ERR_peek_last_error();
  std::string text = what;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    text += reason ? reason : "error " + std::to_string(code);
  }
  ERR_clear_error();
  return text;
}

bool isRsa(X509* certificate) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

}  // namespace

namespace pkcs7 {

Bytes PKCS5Padding(std::span<const std::uint8_t> data, std::size_t blockSize) {
  const std::size_t n = blockSize - data.size() % blockSize;
  Bytes out(data.begin(), data.end());
  out.insert(out.end(), n, static_cast<std::uint8_t>(n));
  return out;
}

Bytes dataContentInfo(std::span<const std::uint8_t> content) {
  Pkcs7Ptr info(PKCS7_new());
  if (!info || !PKCS7_set_type(info.get(), NID_pkcs7_data) ||
      !ASN1_OCTET_STRING_set(info->d.data, content.data(), static_cast<int>(content.size()))) {
    return {};
  }
  const int length = i2d_PKCS7(info.get(), nullptr);
  if (length <= 0) return {};
  Bytes out(static_cast<std::size_t>(length));
  unsigned char* at = out.data();
  i2d_PKCS7(info.get(), &at);
  return out;
}

std::expected<Bytes, Error> Encrypt(std::span<const std::uint8_t> content, std::span<X509* const> certificates) {
  if (certificates.empty()) return std::unexpected("pkcs7: no recipient certificate");
  X509Stack recipients(sk_X509_new_null());
  if (!recipients) return std::unexpected(opensslError("pkcs7: out of memory"));
  for (X509* certificate : certificates) {
    if (!isRsa(certificate)) return std::unexpected(kOnlyRsaSupported);
    if (!sk_X509_push(recipients.get(), certificate)) return std::unexpected(opensslError("pkcs7: out of memory"));
  }
  const Bytes inner = dataContentInfo(content);
  if (inner.empty()) return std::unexpected(opensslError("pkcs7: cannot encode the content"));
  BioPtr in(BIO_new_mem_buf(inner.data(), static_cast<int>(inner.size())));
  if (!in) return std::unexpected(opensslError("pkcs7: out of memory"));
  // Not streamed: the cipher text is written whole, as one primitive [0].
  CmsPtr envelope(CMS_encrypt(recipients.get(), in.get(), EVP_aes_128_cbc(), CMS_BINARY));
  if (!envelope) return std::unexpected(opensslError("pkcs7: cannot encrypt"));
  const int length = i2d_CMS_ContentInfo(envelope.get(), nullptr);
  if (length <= 0) return std::unexpected(opensslError("pkcs7: cannot encode"));
  Bytes out(static_cast<std::size_t>(length));
  unsigned char* at = out.data();
  i2d_CMS_ContentInfo(envelope.get(), &at);
  return out;
}

}  // namespace pkcs7

std::expected<Bytes, Error> EncryptedMessageAES128CBC(std::span<const std::uint8_t> message,
                                                      std::span<const std::uint8_t> certificateDer) {
  const unsigned char* at = certificateDer.data();
  X509Ptr certificate(d2i_X509(nullptr, &at, static_cast<long>(certificateDer.size())));
  if (!certificate) return std::unexpected(opensslError("x509: malformed certificate"));
  if (at != certificateDer.data() + certificateDer.size())
    return std::unexpected("x509: trailing data after the certificate");
  X509* recipients[] = {certificate.get()};
  return pkcs7::Encrypt(message, recipients);
}

}  // namespace biometric
