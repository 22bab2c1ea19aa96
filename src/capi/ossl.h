// OpenSSL objects held in unique_ptr, and the small conversions the store needs.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "capi/capi.h"
#include "utils/free_deleter.h"

namespace capi::ossl {

template <auto Free>
using Deleter = utils::FreeDeleter<Free>;

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using X509Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using Pkcs12 = std::unique_ptr<PKCS12, Deleter<PKCS12_free>>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

const EVP_MD* digestOf(AlgId alg);

// DER encoders of OpenSSL objects into Bytes.
template <typename T, typename Encode>
Bytes encode(const T* object, Encode i2d) {
  const int length = i2d(const_cast<T*>(object), nullptr);
  if (length <= 0) {
    return {};
  }
  Bytes out(static_cast<std::size_t>(length));
  unsigned char* at = out.data();
  i2d(const_cast<T*>(object), &at);
  return out;
}

std::string base64(std::span<const std::uint8_t> bytes);
// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex(std::span<const std::uint8_t> bytes);
std::optional<Bytes> unbase64(std::string_view text);

}  // namespace capi::ossl
