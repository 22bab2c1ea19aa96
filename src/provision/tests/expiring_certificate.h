// Test helper: replaces a provisioned server certificate by one for the same key that ends in a
// few days, as an identity looks shortly before it must be renewed.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/files.h"
#include "provision/ossl_objects.h"

namespace provision::test {

inline int passphraseBytes(char* buf, int size, int, void* pass) {
  auto* text = static_cast<std::string*>(pass);
  if (static_cast<int>(text->size()) > size) return -1;
  std::copy(text->begin(), text->end(), buf);
  return static_cast<int>(text->size());
}

// settingsFile names the key and its passphrase; the certificate goes to certFile. False when the
// key cannot be opened.
inline bool writeExpiringCertificate(const std::filesystem::path& settingsFile, const std::filesystem::path& certFile,
                                     int days) {
  auto settings = nlohmann::json::parse(platform::readFile(settingsFile).value_or("{}"), nullptr, false);
  if (!settings.is_object()) return false;
  std::string hex = settings["tls"].value("passphrase", "");
  std::string pass;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) pass.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  std::string keyPem = platform::readFile(settings["tls"].value("keyFile", "")).value_or("");
  ossl::Bio keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  ossl::Pkey key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, passphraseBytes, &pass));
  if (!key) return false;

  ossl::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * days);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  ossl::Bio out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return platform::writeFileAtomic(certFile, std::string(data, static_cast<std::size_t>(size)), 0644).has_value();
}

}  // namespace provision::test
