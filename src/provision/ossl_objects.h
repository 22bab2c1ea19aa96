// OpenSSL objects of the provisioning code, each in a unique_ptr with its deleter.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "capi/ossl.h"

namespace provision::ossl {

using capi::ossl::Bignum;
using capi::ossl::Bio;
using capi::ossl::Deleter;
using capi::ossl::Pkey;
using capi::ossl::X509Ptr;
using X509Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Asn1Integer = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;

}  // namespace provision::ossl
