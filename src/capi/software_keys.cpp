// Software key containers: one JSON file per container under dataDir/keys, named by the SHA-256
// of the container's name (any name is safe as a file name), holding the name and its RSA keys
// as unencrypted PKCS#8, protected by the file mode (0600) and the folder mode (0700).
#include <algorithm>
#include <map>

#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "capi/ossl.h"
#include "capi/storage.h"

namespace capi {

namespace {

const char* specName(KeySpec keySpec) { return keySpec == KeySpec::Signature ? "signature" : "exchange"; }

ossl::Pkey parsePrivateKey(const Bytes& pkcs8) {
  const unsigned char* at = pkcs8.data();
  ossl::Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(pkcs8.size())));
  if (!info) {
    return nullptr;
  }
  return ossl::Pkey(EVP_PKCS82PKEY(info.get()));
}

// A container's document before any key: its name (any bytes) and no keys.
nlohmann::json emptyContainer(const std::string& name) {
  nlohmann::json doc = {{"keys", nlohmann::json::object()}};
  storage::setBytes(doc, "name", name);
  return doc;
}

// A new RSA key as DER PKCS#8.
Result<Bytes> newKeyPkcs8(unsigned bits) {
  ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
  if (!key) {
    return std::unexpected(kFail);
  }
  ossl::Pkcs8 info(EVP_PKEY2PKCS8(key.get()));
  if (!info) {
    return std::unexpected(kFail);
  }
  return ossl::encode(info.get(), i2d_PKCS8_PRIV_KEY_INFO);
}

class SoftwareKeyStore final : public KeyStore {
 public:
  explicit SoftwareKeyStore(std::filesystem::path dataDir)
      : dataDir_(std::move(dataDir)), folder_(dataDir_ / "keys") {}

  Result<std::vector<std::string>> containers() const override {
    auto files = storage::files(folder_);
    if (!files) {
      return std::unexpected(files.error());
    }
    std::vector<std::string> names;
    for (const auto& file : *files) {
      auto doc = storage::read(file);
      if (doc && *doc) {
        if (auto name = storage::getBytes(**doc, "name")) names.push_back(std::move(*name));
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<bool> hasContainer(const std::string& name) const override {
    auto doc = storage::read(fileOf(name));
    if (!doc) {
      return std::unexpected(doc.error());
    }
    return doc->has_value();
  }

  Result<void> createContainer(const std::string& name) override {
    auto held = storage::lock(dataDir_);
    if (!held) {
      return std::unexpected(held.error());
    }
    auto doc = storage::read(fileOf(name));
    if (!doc) {
      return std::unexpected(doc.error());
    }
    if (doc->has_value()) {
      return std::unexpected(kExists);
    }
    return storage::write(fileOf(name), emptyContainer(name));
  }

  Result<void> deleteContainer(const std::string& name) override {
    auto held = storage::lock(dataDir_);
    if (!held) {
      return std::unexpected(held.error());
    }
    auto doc = storage::read(fileOf(name));
    if (!doc) {
      return std::unexpected(doc.error());
    }
    if (!doc->has_value()) {
      return std::unexpected(kBadKeyset);
    }
    std::erase_if(keyCache_, [&](const auto& entry) { return entry.first.first == name; });
    return storage::remove(fileOf(name));
  }

  Result<void> generateKey(const std::string& container, KeySpec keySpec, unsigned bits, bool exportable) override {
    // Made before the lock is taken: generation is the slow part and needs no shared state.
    auto der = newKeyPkcs8(bits);
    if (!der) {
      return std::unexpected(der.error());
    }
    auto stored = importKey(container, keySpec, *der, exportable);
    OPENSSL_cleanse(der->data(), der->size());
    return stored;
  }

  bool defersContainerCreation() const override { return true; }

  Result<void> createContainerWithNewKey(const std::string& name, KeySpec keySpec, unsigned bits,
                                         bool exportable) override {
    // The key first: the file appears only once it can hold the key, in one write.
    auto der = newKeyPkcs8(bits);
    if (!der) {
      return std::unexpected(der.error());
    }
    nlohmann::json doc = emptyContainer(name);
    doc["keys"][specName(keySpec)] = {{"pkcs8", ossl::base64(*der)}, {"exportable", exportable}};
    OPENSSL_cleanse(der->data(), der->size());
    auto held = storage::lock(dataDir_);
    if (!held) {
      return std::unexpected(held.error());
    }
    auto existing = storage::read(fileOf(name));
    if (!existing) {
      return std::unexpected(existing.error());
    }
    if (existing->has_value()) {
      return std::unexpected(kExists);
    }
    return storage::write(fileOf(name), doc);
  }

  Result<void> importKey(const std::string& container, KeySpec keySpec, std::span<const std::uint8_t> pkcs8,
                         bool exportable) override {
    return update(container, [&](nlohmann::json& doc) -> Result<void> {
      doc["keys"][specName(keySpec)] = {{"pkcs8", ossl::base64(pkcs8)}, {"exportable", exportable}};
      return {};
    });
  }

  Result<Bytes> publicKeyInfo(const std::string& container, KeySpec keySpec) const override {
    auto key = privateKey(container, keySpec);
    if (!key) {
      return std::unexpected(key.error());
    }
    Bytes der = ossl::encode(*key, i2d_PUBKEY);
    if (der.empty()) {
      return std::unexpected(kBadKey);
    }
    return der;
  }

  Result<Bytes> signDigest(const std::string& container, KeySpec keySpec, AlgId alg,
                           std::span<const std::uint8_t> digest) const override {
    const EVP_MD* md = ossl::digestOf(alg);
    if (md == nullptr) {
      return std::unexpected(kBadAlgId);
    }
    if (digest.size() != digestLength(alg)) {
      return std::unexpected(kBadHash);
    }
    auto key = privateKey(container, keySpec);
    if (!key) {
      return std::unexpected(key.error());
    }
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(*key, nullptr));
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) <= 0) {
      return std::unexpected(kFail);
    }
    Bytes signature(length);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) <= 0) {
      return std::unexpected(kFail);
    }
    signature.resize(length);
    return signature;
  }

  Result<void> setCertificate(const std::string& container, KeySpec keySpec,
                              std::span<const std::uint8_t> der) override {
    return update(container, [&](nlohmann::json& doc) -> Result<void> {
      nlohmann::json& keys = doc["keys"];
      if (!keys.contains(specName(keySpec))) {
        return std::unexpected(kNoKey);
      }
      keys[specName(keySpec)]["certificate"] = ossl::base64(der);
      return {};
    });
  }

 private:
  std::filesystem::path fileOf(const std::string& name) const {
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), hash);
    return folder_ / (ossl::hex(hash) + ".json");
  }

  // Read-modify-write of one container under the store's lock.
  template <typename Change>
  Result<void> update(const std::string& container, Change change) {
    std::erase_if(keyCache_, [&](const auto& entry) { return entry.first.first == container; });
    auto held = storage::lock(dataDir_);
    if (!held) {
      return std::unexpected(held.error());
    }
    auto doc = storage::read(fileOf(container));
    if (!doc) {
      return std::unexpected(doc.error());
    }
    if (!doc->has_value()) {
      return std::unexpected(kBadKeyset);
    }
    nlohmann::json& body = **doc;
    if (!body["keys"].is_object()) {
      body["keys"] = nlohmann::json::object();
    }
    if (auto changed = change(body); !changed) {
      return changed;
    }
    return storage::write(fileOf(container), body);
  }

  // The parsed key, read once per store object: signing a list must not re-read and re-parse
  // the container for every item. Writes through this object drop the cached copy.
  Result<EVP_PKEY*> privateKey(const std::string& container, KeySpec keySpec) const {
    const auto slot = std::make_pair(container, keySpec);
    if (auto cached = keyCache_.find(slot); cached != keyCache_.end()) {
      return cached->second.get();
    }
    auto loaded = loadPrivateKey(container, keySpec);
    if (!loaded) {
      return std::unexpected(loaded.error());
    }
    EVP_PKEY* key = loaded->get();
    keyCache_.emplace(slot, std::move(*loaded));
    return key;
  }

  Result<ossl::Pkey> loadPrivateKey(const std::string& container, KeySpec keySpec) const {
    auto doc = storage::read(fileOf(container));
    if (!doc) {
      return std::unexpected(doc.error());
    }
    if (!doc->has_value()) {
      return std::unexpected(kBadKeyset);
    }
    const nlohmann::json& keys = (**doc)["keys"];
    if (!keys.is_object() || !keys.contains(specName(keySpec))) {
      return std::unexpected(kNoKey);
    }
    const nlohmann::json& entry = keys[specName(keySpec)];
    if (!entry.is_object() || !entry.contains("pkcs8") || !entry["pkcs8"].is_string()) {
      return std::unexpected(kBadKey);
    }
    auto der = ossl::unbase64(entry["pkcs8"].get<std::string>());
    if (!der) {
      return std::unexpected(kBadKey);
    }
    ossl::Pkey key = parsePrivateKey(*der);
    OPENSSL_cleanse(der->data(), der->size());
    if (!key) {
      return std::unexpected(kBadKey);
    }
    return key;
  }

  std::filesystem::path dataDir_;
  std::filesystem::path folder_;
  mutable std::map<std::pair<std::string, KeySpec>, ossl::Pkey> keyCache_;
};

}  // namespace

std::shared_ptr<KeyStore> softwareKeyStore(const std::filesystem::path& dataDir) {
  return std::make_shared<SoftwareKeyStore>(dataDir);
}

}  // namespace capi
