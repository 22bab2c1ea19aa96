#include <algorithm>
#include <openssl/err.h>
#include <openssl/provider.h>

#include "capi/ossl.h"

namespace capi {

namespace {

// PKCS#12 files from older tools use RC2 and 3DES: the legacy provider must be loaded next to
// the default one. Loaded on first use and unloaded when the process ends.
class LegacyAlgorithms {
 public:
  LegacyAlgorithms()
      : legacy_(OSSL_PROVIDER_load(nullptr, "legacy")), default_(OSSL_PROVIDER_load(nullptr, "default")) {}
  ~LegacyAlgorithms() {
    if (default_ != nullptr) {
      OSSL_PROVIDER_unload(default_);
    }
    if (legacy_ != nullptr) {
      OSSL_PROVIDER_unload(legacy_);
    }
  }
  LegacyAlgorithms(const LegacyAlgorithms&) = delete;
  LegacyAlgorithms& operator=(const LegacyAlgorithms&) = delete;

 private:
  OSSL_PROVIDER* legacy_;
  OSSL_PROVIDER* default_;
};

void loadLegacyAlgorithms() { static const LegacyAlgorithms loaded; }

std::string openSslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return what;
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

}  // namespace

std::expected<Pkcs12Import, std::string> importPkcs12(const Config& config, std::span<const std::uint8_t> p12,
                                                      const std::string& password, const std::string& container,
                                                      const std::string& provider) {
  loadLegacyAlgorithms();
  auto info = std::find_if(config.providers.begin(), config.providers.end(),
                           [&](const ProviderInfo& p) { return p.name == provider; });
  if (info == config.providers.end()) {
    return std::unexpected("unknown provider: " + provider);
  }
  const unsigned char* at = p12.data();
  ossl::Pkcs12 bundle(d2i_PKCS12(nullptr, &at, static_cast<long>(p12.size())));
  if (!bundle) {
    return std::unexpected(openSslError("not a PKCS#12 file"));
  }
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  if (PKCS12_parse(bundle.get(), password.c_str(), &rawKey, &rawCert, &chain) != 1) {
    return std::unexpected(openSslError("cannot open the PKCS#12 file (wrong password?)"));
  }
  ossl::Pkey key(rawKey);
  ossl::X509Ptr cert(rawCert);
  sk_X509_pop_free(chain, X509_free);
  if (!key || !cert) {
    return std::unexpected(std::string("the PKCS#12 file holds no key with its certificate"));
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return std::unexpected(std::string("only RSA keys are supported"));
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return std::unexpected(std::string("the certificate does not belong to the key"));
  }
  ossl::Pkcs8 pkcs8(EVP_PKEY2PKCS8(key.get()));
  Bytes keyDer = pkcs8 ? ossl::encode(pkcs8.get(), i2d_PKCS8_PRIV_KEY_INFO) : Bytes{};
  const Bytes certDer = ossl::encode(cert.get(), i2d_X509);
  if (keyDer.empty() || certDer.empty()) {
    return std::unexpected(std::string("cannot encode the key or the certificate"));
  }

  const std::string containerName = container.empty() ? thumbprintOf(certDer) : container;
  auto prov = CryptProv::acquire(config, containerName, info->name, info->type, kCryptNewKeyset);
  if (!prov) {
    OPENSSL_cleanse(keyDer.data(), keyDer.size());
    return std::unexpected(prov.error() == kExists ? "the container " + containerName + " already exists"
                                                   : "cannot create the container " + containerName);
  }
  auto keys = softwareKeyStore(config.dataDir);
  auto imported = keys->importKey(containerName, KeySpec::KeyExchange, keyDer, false);
  OPENSSL_cleanse(keyDer.data(), keyDer.size());
  if (!imported) {
    (void)keys->deleteContainer(containerName);
    return std::unexpected("cannot store the key in the container " + containerName);
  }
  (void)keys->setCertificate(containerName, KeySpec::KeyExchange, certDer);
  auto store = CertStore::openMy(config);
  KeyProvInfo provInfo{containerName, info->name, info->type, 0, KeySpec::KeyExchange};
  auto added = store ? store->add(certDer, provInfo) : Result<std::string>(std::unexpected(store.error()));
  if (!added) {
    (void)keys->deleteContainer(containerName);
    return std::unexpected(std::string("cannot add the certificate to the store"));
  }
  return Pkcs12Import{*added, containerName};
}

}  // namespace capi
