#include "recipient.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "utils/free_deleter.h"

namespace biometric::test {

namespace {

using utils::FreeDeleter;
using Pkey = std::unique_ptr<EVP_PKEY, FreeDeleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, FreeDeleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, FreeDeleter<BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, FreeDeleter<CMS_ContentInfo_free>>;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

template <class T, class Encode>
Der der(const T* object, Encode i2d) {
  const int length = i2d(object, nullptr);
  Der out(static_cast<std::size_t>(length > 0 ? length : 0));
  unsigned char* at = out.data();
  i2d(object, &at);
  return out;
}

}  // namespace

Recipient makeRecipient(KeyKind kind, unsigned rsaBits) {
  Pkey key(kind == KeyKind::Rsa ? EVP_RSA_gen(rsaBits) : EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[12];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  serial[0] |= 0x10;
  std::unique_ptr<BIGNUM, FreeDeleter<BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Identificação Teste"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());

  Recipient r;
  BioPtr certPem(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certPem.get(), cert.get());
  r.certPem = bioText(certPem.get());
  BioPtr keyPem(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  r.keyPem = bioText(keyPem.get());
  r.certDer = der(cert.get(), i2d_X509);
  r.issuerDer = der(X509_get_issuer_name(cert.get()), i2d_X509_NAME);
  r.serialDer = der(X509_get0_serialNumber(cert.get()), i2d_ASN1_INTEGER);
  r.certBase64 = toBase64(r.certDer);
  return r;
}

std::optional<Tlv> readTlv(std::span<const std::uint8_t>& in) {
  if (in.size() < 2) return std::nullopt;
  Tlv tlv;
  tlv.tag = in[0];
  std::size_t at = 2;
  std::size_t length = in[1];
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    if (count == 0 || count > 4 || in.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
    at += count;
  }
  if (in.size() - at < length) return std::nullopt;
  tlv.whole = in.subspan(0, at + length);
  tlv.value = in.subspan(at, length);
  in = in.subspan(at + length);
  return tlv;
}

std::vector<Tlv> children(const Tlv& parent) {
  std::vector<Tlv> out;
  auto rest = parent.value;
  while (!rest.empty()) {
    auto next = readTlv(rest);
    if (!next) return {};
    out.push_back(*next);
  }
  return out;
}

std::optional<Der> decryptEnvelope(std::span<const std::uint8_t> envelope, const Recipient& recipient) {
  BioPtr keyBio(BIO_new_mem_buf(recipient.keyPem.data(), static_cast<int>(recipient.keyPem.size())));
  Pkey key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  const unsigned char* at = recipient.certDer.data();
  X509Ptr cert(d2i_X509(nullptr, &at, static_cast<long>(recipient.certDer.size())));
  at = envelope.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &at, static_cast<long>(envelope.size())));
  if (!key || !cert || !cms) return std::nullopt;
  BioPtr out(BIO_new(BIO_s_mem()));
  if (CMS_decrypt(cms.get(), key.get(), cert.get(), nullptr, out.get(), CMS_BINARY) != 1) return std::nullopt;
  const std::string text = bioText(out.get());
  return Der(text.begin(), text.end());
}

Der fromHex(const std::string& hex) {
  Der out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string toBase64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace biometric::test
