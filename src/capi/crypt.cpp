#include <algorithm>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "capi/ossl.h"

namespace capi {

namespace {

constexpr std::uint32_t kKnownFlags =
    kCryptVerifyContext | kCryptNewKeyset | kCryptDeleteKeyset | kCryptMachineKeyset | kCryptSilent;
constexpr std::uint32_t kDefaultKeyBits = 2048;
constexpr std::uint32_t kMinKeyBits = 512;
constexpr std::uint32_t kMaxKeyBits = 16384;

Result<ProviderInfo> findProvider(const Config& config, const std::string& name, std::uint32_t type) {
  if (name.empty()) {
    auto byType = std::find_if(config.providers.begin(), config.providers.end(),
                               [&](const ProviderInfo& p) { return p.type == type; });
    if (byType == config.providers.end()) {
      return std::unexpected(kProvTypeNotDef);
    }
    return *byType;
  }
  auto byName = std::find_if(config.providers.begin(), config.providers.end(),
                             [&](const ProviderInfo& p) { return p.name == name; });
  if (byName == config.providers.end()) {
    return std::unexpected(kKeysetNotDef);
  }
  if (byName->type != type) {
    return std::unexpected(kProvTypeNoMatch);
  }
  return *byName;
}

// The containers behind a provider: a token's key pairs for a token provider, the shared
// software containers for every other.
std::shared_ptr<KeyStore> keyStoreFor(const Config& config, const ProviderInfo& provider) {
  for (const auto& token : config.tokenProviders) {
    if (token.provider.name == provider.name) {
      return tokenKeyStore(token, config);
    }
  }
  return softwareKeyStore(config.dataDir);
}

}  // namespace

// ---- CryptProv

Result<CryptProv> CryptProv::acquire(const Config& config, const std::string& container,
                                     const std::string& providerName, std::uint32_t type, std::uint32_t flags) {
  if ((flags & ~kKnownFlags) != 0) {
    return std::unexpected(kBadFlags);
  }
  auto info = findProvider(config, providerName, type);
  if (!info) {
    return std::unexpected(info.error());
  }
  auto store = keyStoreFor(config, *info);
  const std::uint32_t mode = flags & (kCryptVerifyContext | kCryptNewKeyset | kCryptDeleteKeyset);
  if (mode == kCryptVerifyContext) {
    if (!container.empty()) {
      return std::unexpected(kBadFlags);
    }
    return CryptProv(std::move(store), std::move(*info), "");
  }
  if (container.empty()) {
    return std::unexpected(kBadKeysetParam);
  }
  Result<void> done;
  if (mode == kCryptNewKeyset) {
    done = store->createContainer(container);
  } else if (mode == kCryptDeleteKeyset) {
    done = store->deleteContainer(container);
  } else if (mode == 0) {
    auto exists = store->hasContainer(container);
    if (!exists) {
      done = std::unexpected(exists.error());
    } else if (!*exists) {
      done = std::unexpected(kBadKeyset);
    }
  } else {
    done = std::unexpected(kBadFlags);
  }
  if (!done) {
    return std::unexpected(done.error());
  }
  return CryptProv(std::move(store), std::move(*info), container);
}

Result<CryptProv> CryptProv::acquireNewDeferred(const Config& config, const std::string& container,
                                                const std::string& providerName, std::uint32_t type) {
  auto info = findProvider(config, providerName, type);
  if (!info) {
    return std::unexpected(info.error());
  }
  auto store = keyStoreFor(config, *info);
  if (container.empty() || !store->defersContainerCreation()) {
    return acquire(config, container, providerName, type, kCryptNewKeyset);
  }
  auto exists = store->hasContainer(container);
  if (!exists) {
    return std::unexpected(exists.error());
  }
  if (*exists) {
    return std::unexpected(kExists);
  }
  CryptProv prov(std::move(store), std::move(*info), container);
  prov.createOnGenerate_ = true;
  return prov;
}

Result<void> CryptProv::needContainer() const {
  if (container_.empty()) {
    return std::unexpected(kBadKeyset);
  }
  return {};
}

Result<std::vector<std::string>> CryptProv::enumContainers() const { return store_->containers(); }

Result<CryptKey> CryptProv::generateKey(KeySpec keySpec, std::uint32_t flags) const {
  if (auto ok = needContainer(); !ok) {
    return std::unexpected(ok.error());
  }
  if ((flags & 0xFFFF & ~kCryptExportable) != 0) {
    return std::unexpected(kBadFlags);
  }
  std::uint32_t bits = flags >> 16;
  if (bits == 0) {
    bits = kDefaultKeyBits;
  }
  if (bits < kMinKeyBits || bits > kMaxKeyBits || bits % 8 != 0) {
    return std::unexpected(kBadFlags);
  }
  const bool exportable = (flags & kCryptExportable) != 0;
  if (createOnGenerate_) {
    if (auto made = store_->createContainerWithNewKey(container_, keySpec, bits, exportable); !made) {
      return std::unexpected(made.error());
    }
    createOnGenerate_ = false;
    return CryptKey(store_, container_, keySpec);
  }
  if (auto made = store_->generateKey(container_, keySpec, bits, exportable); !made) {
    return std::unexpected(made.error());
  }
  return CryptKey(store_, container_, keySpec);
}

Result<CryptKey> CryptProv::userKey(KeySpec keySpec) const {
  if (auto ok = needContainer(); !ok) {
    return std::unexpected(ok.error());
  }
  auto key = store_->publicKeyInfo(container_, keySpec);
  if (!key) {
    return std::unexpected(key.error());
  }
  return CryptKey(store_, container_, keySpec);
}

Result<Bytes> CryptProv::exportPublicKeyInfo(KeySpec keySpec) const {
  if (auto ok = needContainer(); !ok) {
    return std::unexpected(ok.error());
  }
  return store_->publicKeyInfo(container_, keySpec);
}

// ---- CryptHash

struct CryptHash::Impl {
  ossl::MdCtx ctx;
  std::optional<Bytes> value;  // set once finalised or given from outside
};

CryptHash::CryptHash(AlgId alg, std::unique_ptr<Impl> impl) : alg_(alg), impl_(std::move(impl)) {}
CryptHash::~CryptHash() = default;
CryptHash::CryptHash(CryptHash&&) noexcept = default;
CryptHash& CryptHash::operator=(CryptHash&&) noexcept = default;

Result<CryptHash> CryptProv::createHash(AlgId alg) const {
  const EVP_MD* md = ossl::digestOf(alg);
  if (md == nullptr) {
    return std::unexpected(kBadAlgId);
  }
  auto impl = std::make_unique<CryptHash::Impl>();
  impl->ctx.reset(EVP_MD_CTX_new());
  if (!impl->ctx || EVP_DigestInit_ex(impl->ctx.get(), md, nullptr) != 1) {
    return std::unexpected(kFail);
  }
  return CryptHash(alg, std::move(impl));
}

Result<void> CryptHash::hashData(std::span<const std::uint8_t> data) {
  if (impl_->value) {
    return std::unexpected(kBadHash);
  }
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) {
    return std::unexpected(kFail);
  }
  return {};
}

Result<void> CryptHash::setHashValue(std::span<const std::uint8_t> digest) {
  if (digest.size() != size()) {
    return std::unexpected(kBadHash);
  }
  impl_->value = Bytes(digest.begin(), digest.end());
  return {};
}

Result<Bytes> CryptHash::value() {
  if (!impl_->value) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(impl_->ctx.get(), digest.data(), &length) != 1) {
      return std::unexpected(kFail);
    }
    digest.resize(length);
    impl_->value = std::move(digest);
  }
  return *impl_->value;
}

Result<Bytes> CryptProv::signHash(CryptHash& hash, KeySpec keySpec) const {
  if (auto ok = needContainer(); !ok) {
    return std::unexpected(ok.error());
  }
  auto digest = hash.value();
  if (!digest) {
    return std::unexpected(digest.error());
  }
  auto signature = store_->signDigest(container_, keySpec, hash.algorithm(), *digest);
  if (!signature) {
    return std::unexpected(signature.error());
  }
  std::reverse(signature->begin(), signature->end());
  return signature;
}

// ---- CryptKey

Result<Bytes> CryptKey::exportPublicKeyBlob() const {
  auto spki = store_->publicKeyInfo(container_, spec_);
  if (!spki) {
    return std::unexpected(spki.error());
  }
  const unsigned char* at = spki->data();
  ossl::Pkey key(d2i_PUBKEY(nullptr, &at, static_cast<long>(spki->size())));
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key.get(), "n", &n) != 1) {
    return std::unexpected(kBadKey);
  }
  ossl::Bignum modulus(n);
  if (EVP_PKEY_get_bn_param(key.get(), "e", &e) != 1) {
    return std::unexpected(kBadKey);
  }
  ossl::Bignum exponent(e);
  if (BN_num_bytes(exponent.get()) > 4) {
    return std::unexpected(kBadKey);  // RSAPUBKEY holds a 32-bit exponent
  }
  const std::uint32_t bits = static_cast<std::uint32_t>(EVP_PKEY_get_bits(key.get()));
  const std::uint32_t alg = static_cast<std::uint32_t>(spec_ == KeySpec::Signature ? AlgId::RsaSign : AlgId::RsaKeyx);
  const std::uint32_t pubexp = static_cast<std::uint32_t>(BN_get_word(exponent.get()));

  Bytes blob;
  auto put32 = [&blob](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      blob.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  };
  blob.push_back(0x06);  // PUBLICKEYBLOB
  blob.push_back(0x02);  // CUR_BLOB_VERSION
  blob.push_back(0x00);  // reserved (2 bytes)
  blob.push_back(0x00);
  put32(alg);
  put32(0x31415352);  // "RSA1"
  put32(bits);
  put32(pubexp);
  Bytes le((bits + 7) / 8);
  if (BN_bn2lebinpad(modulus.get(), le.data(), static_cast<int>(le.size())) < 0) {
    return std::unexpected(kBadKey);
  }
  blob.insert(blob.end(), le.begin(), le.end());
  return blob;
}

Result<void> CryptKey::setCertificate(std::span<const std::uint8_t> der) const {
  const unsigned char* at = der.data();
  ossl::X509Ptr cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  if (!cert || at != der.data() + der.size()) {
    return std::unexpected(kAsn1BadTag);
  }
  return store_->setCertificate(container_, spec_, der);
}

// ---- Requests

Result<Bytes> encodeCommonName(const std::string& commonName) {
  constexpr std::string_view kPrintable = " '()+,-./:=?";
  for (char c : commonName) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    kPrintable.find(c) != std::string_view::npos;
    if (!ok) {
      return std::unexpected(kInvalidPrintableString);
    }
  }
  ossl::X509Name name(X509_NAME_new());
  if (!name || X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_PRINTABLESTRING,
                                          reinterpret_cast<const unsigned char*>(commonName.data()),
                                          static_cast<int>(commonName.size()), -1, 0) != 1) {
    return std::unexpected(kFail);
  }
  Bytes der = ossl::encode(name.get(), i2d_X509_NAME);
  if (der.empty()) {
    return std::unexpected(kFail);
  }
  return der;
}

Result<Bytes> signAndEncodeRequest(const CryptProv& prov, KeySpec keySpec, std::span<const std::uint8_t> subjectDer) {
  auto spki = prov.exportPublicKeyInfo(keySpec);
  if (!spki) {
    return std::unexpected(spki.error());
  }
  const unsigned char* at = spki->data();
  ossl::Pkey publicKey(d2i_PUBKEY(nullptr, &at, static_cast<long>(spki->size())));
  at = subjectDer.data();
  ossl::X509Name subject(d2i_X509_NAME(nullptr, &at, static_cast<long>(subjectDer.size())));
  ossl::X509Req req(X509_REQ_new());
  if (!publicKey || !subject || !req || X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_REQ_set_subject_name(req.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), publicKey.get()) != 1) {
    return std::unexpected(kBadData);
  }
  // The algorithm goes in before the to-be-signed bytes are taken; the signature over them is
  // made by the container's key, wherever it lives.
  X509_ALGOR* algorithm = X509_ALGOR_new();
  if (algorithm == nullptr ||
      X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256WithRSAEncryption), V_ASN1_NULL, nullptr) != 1) {
    X509_ALGOR_free(algorithm);
    return std::unexpected(kFail);
  }
  X509_REQ_set1_signature_algo(req.get(), algorithm);
  X509_ALGOR_free(algorithm);

  const Bytes tbs = ossl::encode(req.get(), i2d_re_X509_REQ_tbs);
  if (tbs.empty()) {
    return std::unexpected(kFail);
  }
  auto hash = prov.createHash(AlgId::Sha256);
  if (!hash) {
    return std::unexpected(hash.error());
  }
  if (auto hashed = hash->hashData(tbs); !hashed) {
    return std::unexpected(hashed.error());
  }
  auto signature = prov.signHash(*hash, keySpec);
  if (!signature) {
    return std::unexpected(signature.error());
  }
  std::reverse(signature->begin(), signature->end());  // back to PKCS#1's big-endian order

  ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
  if (bits == nullptr || ASN1_BIT_STRING_set(bits, signature->data(), static_cast<int>(signature->size())) != 1) {
    ASN1_BIT_STRING_free(bits);
    return std::unexpected(kFail);
  }
  bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  X509_REQ_set0_signature(req.get(), bits);
  Bytes der = ossl::encode(req.get(), i2d_X509_REQ);
  if (der.empty()) {
    return std::unexpected(kFail);
  }
  return der;
}

}  // namespace capi
