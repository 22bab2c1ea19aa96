// The key containers of a token provider: the key pairs on the tokens that a PKCS#11 module
// sees, reached through the same Cryptoki wrapper as the token tool's own commands.
#include <algorithm>
#include <map>
#include <optional>

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include "capi/ossl.h"
#include "dravik/pkcs11/cryptoki_module.h"
#include "dravik/pkcs11/token_objects.h"
#include "platform/prompt.h"

namespace capi {

namespace {

using namespace dravik::pkcs11;

using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, ossl::Deleter<OSSL_PARAM_free>>;

constexpr std::string_view kPinTitle = "PIN necessário";
constexpr std::string_view kPinPrompt = "Digite seu PIN";

// One key pair on one token, as a container.
struct TokenKey {
  CK_SLOT_ID slot = 0;
  std::string id;     // CKA_ID bytes
  std::string label;  // CKA_LABEL
  std::string name;   // the container name
};

bool isPlainName(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("+/=_.-").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Different keys get different names: plain ids stand for themselves, everything else starts
// with "#", which no plain id holds.
std::string containerName(std::string_view id, std::string_view label) {
  if (isPlainName(id)) return std::string(id);
  const auto* idBytes = reinterpret_cast<const std::uint8_t*>(id.data());
  if (!id.empty()) return "#" + ossl::hex(std::span(idBytes, id.size()));
  return "#label:" + std::string(label);
}

// The Cryptoki side's name of a hash the store signs with.
HashChoice hashChoiceOf(AlgId alg) {
  if (alg == AlgId::Sha1) return HashChoice::Sha1;
  if (alg == AlgId::Sha512) return HashChoice::Sha512;
  return HashChoice::Sha256;
}

// What a failing Cryptoki call means to a CryptoAPI caller.
Status statusOf(CK_RV rv) {
  switch (rv) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SLOT_ID_INVALID:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
      return kCardRemoved;
    case CKR_DEVICE_MEMORY:
    case CKR_HOST_MEMORY:
      return kNoMemory;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
      return kWrongPin;
    case CKR_PIN_LOCKED:
      return kPinBlocked;
    case CKR_FUNCTION_CANCELED:
      return kCancelledByUser;
    default:
      return kFail;
  }
}

template <typename T, typename Encode>
std::string derOf(const T* object, Encode i2d) {
  const Bytes der = ossl::encode(object, i2d);
  return std::string(der.begin(), der.end());
}

class TokenKeyStore final : public KeyStore {
 public:
  TokenKeyStore(TokenProviderInfo provider, const Config& config)
      : provider_(std::move(provider)), dataDir_(config.dataDir), askpass_(config.askpass) {}

  ~TokenKeyStore() override {
    if (!module_) return;
    for (const auto& [slot, session] : sessions_) {
      module_->call<Fn::C_Logout>(session);
      module_->call<Fn::C_CloseSession>(session);
    }
    if (initializedHere_) module_->call<Fn::C_Finalize>(nullptr);
  }

  Result<std::vector<std::string>> containers() const override {
    auto keys = tokenKeys();
    if (!keys) return std::unexpected(keys.error());
    propagate(*keys);
    std::vector<std::string> names;
    for (const auto& key : *keys) names.push_back(key.name);
    return names;
  }

  Result<bool> hasContainer(const std::string& name) const override {
    auto key = find(name);
    if (key) return true;
    if (key.error() == kBadKeyset) return false;
    return std::unexpected(key.error());
  }

  Result<void> createContainer(const std::string&) override { return std::unexpected(kNotSupported); }
  Result<void> deleteContainer(const std::string&) override { return std::unexpected(kNotSupported); }
  Result<void> generateKey(const std::string&, KeySpec, unsigned, bool) override {
    return std::unexpected(kNotSupported);
  }
  Result<void> importKey(const std::string&, KeySpec, std::span<const std::uint8_t>, bool) override {
    return std::unexpected(kNotSupported);
  }

  Result<Bytes> publicKeyInfo(const std::string& container, KeySpec) const override {
    auto key = find(container);
    if (!key) return std::unexpected(key.error());
    auto pkey = publicKey(*key);
    if (!pkey) return std::unexpected(pkey.error());
    Bytes der = ossl::encode(pkey->get(), i2d_PUBKEY);
    if (der.empty()) return std::unexpected(kBadKey);
    return der;
  }

  Result<Bytes> signDigest(const std::string& container, KeySpec, AlgId alg,
                           std::span<const std::uint8_t> digest) const override {
    if (ossl::digestOf(alg) == nullptr) return std::unexpected(kBadAlgId);
    if (digest.size() != digestLength(alg)) return std::unexpected(kBadHash);
    auto key = find(container);
    if (!key) return std::unexpected(key.error());
    auto session = userSession(key->slot);
    if (!session) return std::unexpected(session.error());
    const CK_OBJECT_HANDLE privateKey = findObject(*session, CKO_PRIVATE_KEY, key->id);
    if (privateKey == 0) return std::unexpected(kNoKey);

    const std::string_view digestBytes(reinterpret_cast<const char*>(digest.data()), digest.size());
    std::string toSign = digestInfo(hashChoiceOf(alg), digestBytes);
    auto* input = reinterpret_cast<unsigned char*>(toSign.data());
    const auto inputLength = static_cast<CK_ULONG>(toSign.size());
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CallResult result = module_->call<Fn::C_SignInit>(*session, &mechanism, privateKey);
    CK_ULONG length = 0;
    if (result.ok()) result = module_->call<Fn::C_Sign>(*session, input, inputLength, nullptr, &length);
    Bytes signature;
    if (result.ok()) {
      signature.assign(length, 0);
      result = module_->call<Fn::C_Sign>(*session, input, inputLength, signature.data(), &length);
    }
    if (!result.ok()) return std::unexpected(statusOf(result.rv));
    if (length == 0 || length > signature.size()) return std::unexpected(kFail);
    signature.resize(length);
    return signature;
  }

  Result<void> setCertificate(const std::string& container, KeySpec keySpec,
                              std::span<const std::uint8_t> der) override {
    auto key = find(container);
    if (!key) return std::unexpected(key.error());
    const unsigned char* at = der.data();
    ossl::X509Ptr certificate(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
    if (!certificate || at != der.data() + der.size()) return std::unexpected(kAsn1BadTag);
    // A certificate for another key would pass for this key's: refused before anything is written.
    auto tokenKey = publicKey(*key);
    if (!tokenKey) return std::unexpected(tokenKey.error());
    EVP_PKEY* certificateKey = X509_get0_pubkey(certificate.get());
    if (certificateKey == nullptr || EVP_PKEY_eq(certificateKey, tokenKey->get()) != 1) {
      return std::unexpected(kBadPublicKey);
    }
    auto session = userSession(key->slot);
    if (!session) return std::unexpected(session.error());
    const std::string value(der.begin(), der.end());
    if (!holdsCertificate(*session, key->id, value)) {
      if (auto written = writeCertificate(*session, *key, certificate.get(), value); !written) return written;
    }
    // Propagation: the user's store shows the token's certificate with its key's provider.
    auto store = myStore();
    if (!store) return std::unexpected(store.error());
    const KeyProvInfo info{container, provider_.provider.name, provider_.provider.type, 0, keySpec};
    if (auto added = store->add(der, info); !added) return std::unexpected(added.error());
    return {};
  }

 private:
  Result<const CryptokiModule*> module() const {
    if (module_) return &*module_;
    for (const auto& path : provider_.modulePaths) {
      auto opened = CryptokiModule::open(path);
      if (!opened) continue;
      const CallResult init = opened->call<Fn::C_Initialize>(nullptr);
      if (!init.ok() && init.rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        opened->close();
        continue;
      }
      // A module someone else in this process initialised is theirs to finalise.
      initializedHere_ = init.ok();
      module_ = std::move(*opened);
      return &*module_;
    }
    return std::unexpected(kProvTypeNotDef);
  }

  std::vector<CK_SLOT_ID> slots() const {
    CK_ULONG count = 0;
    if (!module_->call<Fn::C_GetSlotList>(kTrue, nullptr, &count).ok() || count == 0) return {};
    std::vector<CK_SLOT_ID> ids(count, 0);
    if (!module_->call<Fn::C_GetSlotList>(kTrue, ids.data(), &count).ok()) return {};
    ids.resize(std::min<CK_ULONG>(count, ids.size()));
    return ids;
  }

  CK_OBJECT_HANDLE findObject(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, std::string_view id) const {
    return dravik::pkcs11::findObject(*module_, session, objectClass, id);
  }

  std::vector<CK_OBJECT_HANDLE> findObjects(CK_SESSION_HANDLE session,
                                            std::span<const CK_ATTRIBUTE> attributes) const {
    return dravik::pkcs11::findObjects(*module_, session, attributes);
  }

  std::optional<std::string> attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                       CK_ATTRIBUTE_TYPE type) const {
    return attributeValue(*module_, session, object, type);
  }

  // A read-only session without login, closed when dropped.
  struct ReadSession {
    const CryptokiModule* module;
    CK_SESSION_HANDLE handle = 0;
    ~ReadSession() {
      if (handle != 0) module->call<Fn::C_CloseSession>(handle);
    }
  };

  // Every RSA key pair of every token, from its public key.
  Result<std::vector<TokenKey>> tokenKeys() const {
    auto loaded = module();
    if (!loaded) return std::unexpected(loaded.error());
    std::vector<TokenKey> keys;
    for (CK_SLOT_ID slot : slots()) {
      ReadSession session{*loaded};
      if (!module_->call<Fn::C_OpenSession>(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session.handle).ok()) {
        session.handle = 0;
        continue;  // a token pulled out while we look is simply not there
      }
      const CK_OBJECT_CLASS publicKeyClass = CKO_PUBLIC_KEY;
      const ck_key_type_t rsa = CKK_RSA;
      CK_ATTRIBUTE attributes[] = {valueAttribute(CKA_CLASS, publicKeyClass), valueAttribute(CKA_KEY_TYPE, rsa)};
      for (CK_OBJECT_HANDLE object : findObjects(session.handle, attributes)) {
        TokenKey key;
        key.slot = slot;
        key.id = attribute(session.handle, object, CKA_ID).value_or(std::string());
        key.label = attribute(session.handle, object, CKA_LABEL).value_or(std::string());
        key.name = containerName(key.id, key.label);
        keys.push_back(std::move(key));
      }
    }
    return keys;
  }

  // Certificate propagation, as the desktop does when it sees a token: every certificate on the
  // token that sits next to one of its keys (same CKA_ID) and is not yet in "MY" goes there, with
  // key provider information pointing at that key's container. Certificates already there are
  // left as they are; a store that cannot be written leaves the listing as it is.
  void propagate(const std::vector<TokenKey>& keys) const {
    if (keys.empty()) return;
    auto store = myStore();
    if (!store) return;
    std::map<CK_SLOT_ID, std::vector<const TokenKey*>> bySlot;
    for (const auto& key : keys) bySlot[key.slot].push_back(&key);
    for (const auto& [slot, slotKeys] : bySlot) {
      ReadSession session{&*module_};
      if (!module_->call<Fn::C_OpenSession>(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session.handle).ok()) {
        session.handle = 0;
        continue;
      }
      const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
      CK_ATTRIBUTE attributes[] = {valueAttribute(CKA_CLASS, certificateClass)};
      for (CK_OBJECT_HANDLE object : findObjects(session.handle, attributes)) {
        const auto id = attribute(session.handle, object, CKA_ID);
        const auto value = attribute(session.handle, object, CKA_VALUE);
        if (!id || !value || value->empty()) continue;
        const auto key = std::find_if(slotKeys.begin(), slotKeys.end(), [&](const TokenKey* k) { return k->id == *id; });
        if (key == slotKeys.end()) continue;
        const Bytes der(value->begin(), value->end());
        unsigned char sha1[SHA_DIGEST_LENGTH];
        SHA1(der.data(), der.size(), sha1);
        auto known = store->findBySha1(sha1);
        if (known || known.error() != kNotFound) continue;  // there already, or unreadable
        (void)store->add(der, KeyProvInfo{(*key)->name, provider_.provider.name, provider_.provider.type, 0,
                                          KeySpec::KeyExchange});
      }
    }
  }

  Result<CertStore> myStore() const {
    Config my;
    my.dataDir = dataDir_;
    return CertStore::openMy(my);
  }

  // kBadKeyset when no key has that container name.
  Result<TokenKey> find(const std::string& name) const {
    auto keys = tokenKeys();
    if (!keys) return std::unexpected(keys.error());
    for (auto& key : *keys) {
      if (key.name == name) return std::move(key);
    }
    return std::unexpected(kBadKeyset);
  }

  Result<ossl::Pkey> publicKey(const TokenKey& key) const {
    ReadSession session{&*module_};
    if (!module_->call<Fn::C_OpenSession>(key.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session.handle).ok()) {
      session.handle = 0;
      return std::unexpected(kCardRemoved);
    }
    const CK_OBJECT_HANDLE object = findObject(session.handle, CKO_PUBLIC_KEY, key.id);
    if (object == 0) return std::unexpected(kNoKey);
    const auto modulus = attribute(session.handle, object, CKA_MODULUS);
    const auto exponent = attribute(session.handle, object, CKA_PUBLIC_EXPONENT);
    if (!modulus || !exponent || modulus->empty() || exponent->empty()) return std::unexpected(kBadKey);
    auto bignum = [](const std::string& bytes) {
      return ossl::Bignum(
          BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
    };
    ossl::Bignum n = bignum(*modulus);
    ossl::Bignum e = bignum(*exponent);
    ParamBld builder(OSSL_PARAM_BLD_new());
    if (!n || !e || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
      return std::unexpected(kFail);
    }
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
      return std::unexpected(kBadKey);
    }
    return ossl::Pkey(made);
  }

  // A read-write session on the slot, logged in as the user, kept for the life of the store so
  // that a list of signatures asks the PIN once.
  Result<CK_SESSION_HANDLE> userSession(CK_SLOT_ID slot) const {
    if (auto open = sessions_.find(slot); open != sessions_.end()) return open->second;
    CK_SESSION_HANDLE handle = 0;
    const CallResult opened =
        module_->call<Fn::C_OpenSession>(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle);
    if (!opened.ok()) return std::unexpected(statusOf(opened.rv));
    if (auto loggedIn = login(slot, handle); !loggedIn) {
      module_->call<Fn::C_CloseSession>(handle);
      return std::unexpected(loggedIn.error());
    }
    sessions_.emplace(slot, handle);
    return handle;
  }

  Result<void> login(CK_SLOT_ID slot, CK_SESSION_HANDLE session) const {
    CK_TOKEN_INFO info{};
    const CallResult read = module_->call<Fn::C_GetTokenInfo>(slot, &info);
    if (!read.ok()) return std::unexpected(statusOf(read.rv));
    if ((info.flags & CKF_LOGIN_REQUIRED) == 0) return {};
    CallResult result;
    if ((info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
      // The token's own PIN pad asks.
      result = module_->call<Fn::C_Login>(session, CKU_USER, nullptr, 0UL);
    } else {
      platform::PromptOptions options;
      options.askpass = askpass_;
      auto pin = platform::callPromptPassword(kPinTitle, kPinPrompt, options);
      if (!pin) return std::unexpected(kCancelledByUser);
      std::string_view secret = pin->view();
      result = module_->call<Fn::C_Login>(session, CKU_USER,
                                          reinterpret_cast<unsigned char*>(const_cast<char*>(secret.data())),
                                          static_cast<CK_ULONG>(secret.size()));
    }
    if (!result.ok() && result.rv != CKR_USER_ALREADY_LOGGED_IN) return std::unexpected(statusOf(result.rv));
    return {};
  }

  // Binding the same certificate twice leaves one object on the token.
  bool holdsCertificate(CK_SESSION_HANDLE session, const std::string& id, const std::string& value) const {
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE attributes[] = {valueAttribute(CKA_CLASS, certificateClass), bytesAttribute(CKA_ID, id),
                                 bytesAttribute(CKA_VALUE, value)};
    return !findObjects(session, attributes).empty();
  }

  Result<void> writeCertificate(CK_SESSION_HANDLE session, const TokenKey& key, X509* certificate,
                                const std::string& value) const {
    const std::string subject = derOf(X509_get_subject_name(certificate), i2d_X509_NAME);
    const std::string issuer = derOf(X509_get_issuer_name(certificate), i2d_X509_NAME);
    const std::string serial = derOf(X509_get0_serialNumber(certificate), i2d_ASN1_INTEGER);
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    const ck_certificate_type_t x509 = CKC_X_509;
    CK_ATTRIBUTE attributes[] = {
        valueAttribute(CKA_CLASS, certificateClass),
        valueAttribute(CKA_CERTIFICATE_TYPE, x509),
        valueAttribute(CKA_TOKEN, kTrue),
        valueAttribute(CKA_PRIVATE, kFalse),
        bytesAttribute(CKA_ID, key.id),
        bytesAttribute(CKA_LABEL, key.label),
        bytesAttribute(CKA_SUBJECT, subject),
        bytesAttribute(CKA_ISSUER, issuer),
        bytesAttribute(CKA_SERIAL_NUMBER, serial),
        bytesAttribute(CKA_VALUE, value),
    };
    CK_OBJECT_HANDLE object = 0;
    const CallResult created =
        module_->call<Fn::C_CreateObject>(session, attributes, static_cast<CK_ULONG>(std::size(attributes)), &object);
    if (!created.ok()) return std::unexpected(statusOf(created.rv));
    return {};
  }

  TokenProviderInfo provider_;
  std::filesystem::path dataDir_;
  std::string askpass_;
  mutable std::optional<CryptokiModule> module_;
  mutable bool initializedHere_ = false;
  mutable std::map<CK_SLOT_ID, CK_SESSION_HANDLE> sessions_;
};

}  // namespace

std::shared_ptr<KeyStore> tokenKeyStore(const TokenProviderInfo& provider, const Config& config) {
  return std::make_shared<TokenKeyStore>(provider, config);
}

}  // namespace capi
