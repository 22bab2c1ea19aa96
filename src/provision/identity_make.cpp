#include "provision/identity_make.h"

#include <array>
#include <cstdio>
#include <initializer_list>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "provision/ossl_objects.h"

namespace provision {
namespace {

constexpr int kRsaBits = 2048;
constexpr long kAuthorityDays = 3650;
// Browsers refuse server certificates valid for longer than 398 days.
constexpr long kServerDays = 397;
constexpr std::size_t kPassphraseBytes = 14;

std::string opensslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return what + ": " + text.data();
}

std::expected<ossl::Pkey, std::string> rsaKey() {
  ossl::Pkey key(EVP_RSA_gen(kRsaBits));
  if (!key) return std::unexpected(opensslError("cannot make an RSA key"));
  return key;
}

std::string pemOf(X509* cert) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ossl::X509Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

struct Extension {
  int nid;
  const char* value;
};

// A certificate with a random positive serial, valid from now for `days`, signed with SHA-256.
// issuer == nullptr: self-signed with `signer` being the subject's own key.
std::expected<ossl::X509Ptr, std::string> makeCertificate(const std::string& subjectCn, EVP_PKEY* subjectKey,
                                                          X509* issuer, EVP_PKEY* signer, long days,
                                                          std::initializer_list<Extension> extensions) {
  ossl::X509Ptr cert(X509_new());
  ossl::Bignum serial(BN_new());
  if (!cert || !serial || X509_set_version(cert.get(), 2) != 1) return std::unexpected(opensslError("cannot make a certificate"));
  ossl::Asn1Integer serialInt;
  if (BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1)
    serialInt.reset(BN_to_ASN1_INTEGER(serial.get(), nullptr));
  if (!serialInt || X509_set_serialNumber(cert.get(), serialInt.get()) != 1)
    return std::unexpected(opensslError("cannot give the certificate a serial number"));

  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(subjectCn.c_str()),
                                 -1, -1, 0) != 1)
    return std::unexpected(opensslError("cannot name the certificate"));
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days), 0, nullptr) ||
      X509_set_pubkey(cert.get(), subjectKey) != 1)
    return std::unexpected(opensslError("cannot fill in the certificate"));

  for (const auto& ext : extensions)
    if (!addExtension(cert.get(), issuer ? issuer : cert.get(), ext.nid, ext.value))
      return std::unexpected(opensslError("cannot add a certificate extension"));
  if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) return std::unexpected(opensslError("cannot sign the certificate"));
  return cert;
}

// 14 random bytes without 0x00, 0x0a and 0x0d: command-line tools read a passphrase file as one
// line of text, so a user can still open the key with openssl.
std::expected<std::string, std::string> randomPassphrase() {
  std::string pass;
  while (pass.size() < kPassphraseBytes) {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
      return std::unexpected(opensslError("no random bytes for the passphrase"));
    for (unsigned char b : bytes)
      if (b != 0x00 && b != 0x0a && b != 0x0d && pass.size() < kPassphraseBytes) pass.push_back(static_cast<char>(b));
  }
  return pass;
}

std::string hexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0f]);
  }
  return hex;
}

std::expected<std::string, std::string> encryptedKeyPem(EVP_PKEY* key, const std::string& pass) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey_traditional(bio.get(), key, EVP_aes_256_cbc(),
                                           reinterpret_cast<const unsigned char*>(pass.data()),
                                           static_cast<int>(pass.size()), nullptr, nullptr) != 1)
    return std::unexpected(opensslError("cannot encrypt the server key"));
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::expected<NewIdentity, std::string> makeIdentity(const std::string& authorityName) {
  NewIdentity made;
  auto serverKey = rsaKey();
  if (!serverKey) return std::unexpected(serverKey.error());
  {
    // The authority's key lives in this block only: once it has signed the server certificate it
    // is freed, so the authority can never vouch for anything else.
    auto authorityKey = rsaKey();
    if (!authorityKey) return std::unexpected(authorityKey.error());
    auto authority = makeCertificate(
        authorityName, authorityKey->get(), nullptr, authorityKey->get(), kAuthorityDays,
        {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
         {NID_key_usage, "critical,keyCertSign,cRLSign"},
         {NID_subject_key_identifier, "hash"},
         {NID_name_constraints,
          "critical,permitted;DNS:localhost,permitted;DNS:127.0.0.1,permitted;IP:127.0.0.1/255.255.255.255"}});
    if (!authority) return std::unexpected(authority.error());
    auto server = makeCertificate("localhost", serverKey->get(), authority->get(), authorityKey->get(), kServerDays,
                                  {{NID_basic_constraints, "critical,CA:FALSE"},
                                   {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                   {NID_ext_key_usage, "serverAuth"},
                                   {NID_subject_alt_name, "DNS:127.0.0.1,DNS:localhost,IP:127.0.0.1"},
                                   {NID_subject_key_identifier, "hash"},
                                   {NID_authority_key_identifier, "keyid"}});
    if (!server) return std::unexpected(server.error());
    made.authorityPem = pemOf(authority->get());
    made.certPem = pemOf(server->get());
    if (made.authorityPem.empty() || made.certPem.empty()) return std::unexpected(opensslError("cannot write the certificates"));
  }
  auto pass = randomPassphrase();
  if (!pass) return std::unexpected(pass.error());
  auto keyPem = encryptedKeyPem(serverKey->get(), *pass);
  made.passphraseHex = hexOf(*pass);
  OPENSSL_cleanse(pass->data(), pass->size());
  if (!keyPem) return std::unexpected(keyPem.error());
  made.keyPem = std::move(*keyPem);
  return made;
}

}  // namespace provision
