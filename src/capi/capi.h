// A small CryptoAPI-shaped layer: providers (CSPs) with key containers, hashes and signatures in
// CryptoAPI's byte orders, and the user's certificate store "MY" with key provider information.
// Failures are CryptoAPI's numeric codes, so callers can word them as Windows would.
//
// Storage: one folder (Config::dataDir, 0700). Software key containers live in keys/, one file
// per container; the "MY" store in my/, one file per certificate. Files are 0600 and always
// written whole (temporary file + rename), so readers never see a torn file; writers take the
// folder's lock file for every read-modify-write, so concurrent processes lose nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace settings {
class Settings;
}

namespace capi {

using Bytes = std::vector<std::uint8_t>;
using Status = std::uint32_t;  // a CryptoAPI error code
template <typename T>
using Result = std::expected<T, Status>;

// Error codes, with CryptoAPI's values (names after the Windows constants).
inline constexpr Status kNoMoreItems = 259;                    // ERROR_NO_MORE_ITEMS
inline constexpr Status kInvalidArgument = 0x80070057;         // E_INVALIDARG
inline constexpr Status kBadHash = 0x80090002;                 // NTE_BAD_HASH
inline constexpr Status kBadKey = 0x80090003;                  // NTE_BAD_KEY
inline constexpr Status kBadData = 0x80090005;                 // NTE_BAD_DATA
inline constexpr Status kBadAlgId = 0x80090008;                // NTE_BAD_ALGID
inline constexpr Status kBadFlags = 0x80090009;                // NTE_BAD_FLAGS
inline constexpr Status kBadType = 0x8009000A;                 // NTE_BAD_TYPE
inline constexpr Status kNoKey = 0x8009000D;                   // NTE_NO_KEY
inline constexpr Status kExists = 0x8009000F;                  // NTE_EXISTS
inline constexpr Status kBadKeyset = 0x80090016;               // NTE_BAD_KEYSET
inline constexpr Status kProvTypeNotDef = 0x80090017;          // NTE_PROV_TYPE_NOT_DEF
inline constexpr Status kKeysetNotDef = 0x80090019;            // NTE_KEYSET_NOT_DEF
inline constexpr Status kProvTypeNoMatch = 0x8009001B;         // NTE_PROV_TYPE_NO_MATCH
inline constexpr Status kBadKeysetParam = 0x8009001F;          // NTE_BAD_KEYSET_PARAM
inline constexpr Status kFail = 0x80090020;                    // NTE_FAIL
inline constexpr Status kNotFound = 0x80092004;                // CRYPT_E_NOT_FOUND
inline constexpr Status kInvalidPrintableString = 0x80092021;  // CRYPT_E_INVALID_PRINTABLE_STRING
inline constexpr Status kAsn1BadTag = 0x8009310B;              // CRYPT_E_ASN1_BADTAG
// Token providers' own failures, with the smart-card codes a vendor CSP reports.
inline constexpr Status kNoMemory = 0x8009000E;                // NTE_NO_MEMORY (the token is full)
inline constexpr Status kBadPublicKey = 0x80090015;            // NTE_BAD_PUBLIC_KEY
inline constexpr Status kNotSupported = 0x80090029;            // NTE_NOT_SUPPORTED
inline constexpr Status kCardRemoved = 0x80100069;             // SCARD_W_REMOVED_CARD
inline constexpr Status kWrongPin = 0x8010006B;                // SCARD_W_WRONG_CHV
inline constexpr Status kPinBlocked = 0x8010006C;              // SCARD_W_CHV_BLOCKED
inline constexpr Status kCancelledByUser = 0x8010006E;         // SCARD_W_CANCELLED_BY_USER

// Provider types, key specifications, algorithm identifiers and flags.
inline constexpr std::uint32_t kProvRsaFull = 1;
inline constexpr std::uint32_t kProvRsaAes = 24;

enum class KeySpec : std::uint32_t { KeyExchange = 1, Signature = 2 };  // AT_KEYEXCHANGE, AT_SIGNATURE

enum class AlgId : std::uint32_t {
  Sha1 = 0x8004,     // CALG_SHA1
  Sha256 = 0x800C,   // CALG_SHA_256
  Sha512 = 0x800E,   // CALG_SHA_512
  RsaKeyx = 0xA400,  // CALG_RSA_KEYX
  RsaSign = 0x2400,  // CALG_RSA_SIGN
};

inline constexpr std::uint32_t kCryptVerifyContext = 0xF0000000;
inline constexpr std::uint32_t kCryptNewKeyset = 0x8;
inline constexpr std::uint32_t kCryptDeleteKeyset = 0x10;
inline constexpr std::uint32_t kCryptMachineKeyset = 0x20;
inline constexpr std::uint32_t kCryptSilent = 0x40;
inline constexpr std::uint32_t kCryptExportable = 0x1;

// The digest length of a hash algorithm; 0 for others.
std::size_t digestLength(AlgId alg);

struct ProviderInfo {
  std::string name;
  std::uint32_t type = 0;
};

// The software providers every installation has, in enumeration order. They share one set of
// software key containers, as CryptoAPI's Microsoft RSA providers do.
std::vector<ProviderInfo> defaultProviders();

// A provider whose key containers are the key pairs on the tokens a PKCS#11 module sees.
struct TokenProviderInfo {
  ProviderInfo provider;
  std::vector<std::string> modulePaths;  // tried in order; the first that exists is loaded
};

// The eToken provider, backed by the module of token-type code "ET" (settings /pkcs11/modules/ET).
inline constexpr const char* kETokenProvider = "eToken Base Cryptographic Provider";
inline constexpr const char* kETokenModuleType = "ET";

struct Config {
  std::filesystem::path dataDir;        // settings "/capi/dataDir", else $XDG_DATA_HOME/mirelok/capi
  std::vector<ProviderInfo> providers;  // defaults, then settings "/capi/providers" [{"name","type"}],
                                        // then the token providers whose module is installed
  std::vector<TokenProviderInfo> tokenProviders;  // the token-backed entries of `providers`
  std::string askpass;                  // settings "/agent/askpass": how token providers ask a PIN

  // A provider entry in the settings with a default's name replaces that default's type.
  static std::expected<Config, std::string> fromSettings(const settings::Settings& settings);
  static std::expected<Config, std::string> load();  // from the settings file
};

// The key containers behind a provider. Software files today; a token later.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // Container names in the store's order.
  virtual Result<std::vector<std::string>> containers() const = 0;
  virtual Result<bool> hasContainer(const std::string& name) const = 0;
  virtual Result<void> createContainer(const std::string& name) = 0;  // kExists when it exists
  virtual Result<void> deleteContainer(const std::string& name) = 0;  // kBadKeyset when missing
  // A new RSA key pair in place of the container's key of that kind (signature or exchange).
  virtual Result<void> generateKey(const std::string& container, KeySpec keySpec, unsigned bits,
                                   bool exportable) = 0;
  // Stores an existing private key (DER PKCS#8) as the container's key of that kind (signature or exchange).
  virtual Result<void> importKey(const std::string& container, KeySpec keySpec, std::span<const std::uint8_t> pkcs8,
                                 bool exportable) = 0;
  // The public key as DER SubjectPublicKeyInfo; kNoKey when the container has no such key.
  virtual Result<Bytes> publicKeyInfo(const std::string& container, KeySpec keySpec) const = 0;
  // RSA PKCS#1 v1.5 over a digest of `alg`, DigestInfo included; big-endian, as PKCS#1 writes it.
  virtual Result<Bytes> signDigest(const std::string& container, KeySpec keySpec, AlgId alg,
                                   std::span<const std::uint8_t> digest) const = 0;
  // KP_CERTIFICATE: the certificate (DER) kept with the key.
  virtual Result<void> setCertificate(const std::string& container, KeySpec keySpec,
                                      std::span<const std::uint8_t> der) = 0;
  // Stores that can make a container together with its first key (see CryptProv::acquireNewDeferred):
  // the key is generated first and the container created only then, exclusively (kExists when the
  // name was taken meanwhile), so an interrupted generation leaves nothing behind.
  virtual bool defersContainerCreation() const { return false; }
  virtual Result<void> createContainerWithNewKey(const std::string&, KeySpec, unsigned /*bits*/, bool /*exportable*/) {
    return std::unexpected(kNotSupported);
  }
};

// The software key containers under dataDir/keys.
std::shared_ptr<KeyStore> softwareKeyStore(const std::filesystem::path& dataDir);

// The key pairs of the tokens a PKCS#11 module sees, as containers of a token provider.
//  - Container names are stable and kept by the token: the key's CKA_ID when it is a plain
//    text (letters, digits and "+/=_.-"), else "#" and the CKA_ID in hexadecimal, or "#label:" and
//    the label for a key without CKA_ID. Containers are listed from the public keys, without a login;
//    listing also propagates the token's certificates that sit next to a key into "MY".
//  - The module is loaded on first use and finalised when the store is dropped.
//  - Signing and writing a certificate log in once per store: with no PIN on a token with a
//    protected authentication path (PIN pad), else with the PIN asked through the prompt
//    facility (title "PIN necessário"), as a vendor CSP shows its own dialog. kCancelledByUser,
//    kWrongPin and kPinBlocked when that fails.
//  - setCertificate refuses (kBadPublicKey) a certificate that is not for the container's key, before
//    anything is written; it creates the certificate object next to the key (same CKA_ID and label),
//    then records the certificate in the user's "MY" store with key provider information that
//    points at this provider and container, as certificate propagation does.
//  - Keys are made by the token tool's PKCS#11 commands: creating, deleting and importing
//    containers answers kNotSupported.
std::shared_ptr<KeyStore> tokenKeyStore(const TokenProviderInfo& provider, const Config& config);

class CryptHash;
class CryptKey;

// An open provider, with or without a key container (HCRYPTPROV).
class CryptProv {
 public:
  // CryptAcquireContext. An empty provider name takes the first provider of the type. Flags:
  // kCryptVerifyContext (no container), kCryptNewKeyset (creates the container), kCryptDeleteKeyset
  // (deletes it; the result is then of no further use), or 0 (the container must exist);
  // kCryptMachineKeyset and kCryptSilent are accepted and change nothing here.
  static Result<CryptProv> acquire(const Config& config, const std::string& container,
                                   const std::string& providerName, std::uint32_t type, std::uint32_t flags);
  // acquire with kCryptNewKeyset, except that where the store allows it the container is created
  // by the first generateKey, with its key: a generation that is killed (a 16384-bit key takes
  // minutes) leaves no empty container to block the name. The name must be free now (kExists) and
  // when the key is ready (generateKey then fails with kExists). Other stores create it at once.
  static Result<CryptProv> acquireNewDeferred(const Config& config, const std::string& container,
                                              const std::string& providerName, std::uint32_t type);

  const ProviderInfo& provider() const { return info_; }
  const std::string& container() const { return container_; }

  // PP_ENUMCONTAINERS as one list.
  Result<std::vector<std::string>> enumContainers() const;
  // CryptGenKey: the key length is the upper 16 bits of the flags (0: 2048), plus kCryptExportable.
  Result<CryptKey> generateKey(KeySpec keySpec, std::uint32_t flags) const;
  // CryptGetUserKey: kNoKey when the container holds no key of that kind (signature or exchange).
  Result<CryptKey> userKey(KeySpec keySpec) const;
  // CryptExportPublicKeyInfo: DER SubjectPublicKeyInfo.
  Result<Bytes> exportPublicKeyInfo(KeySpec keySpec) const;
  Result<CryptHash> createHash(AlgId alg) const;
  // CryptSignHash: PKCS#1 v1.5, least significant byte first as CryptoAPI returns it.
  Result<Bytes> signHash(CryptHash& hash, KeySpec keySpec) const;

 private:
  CryptProv(std::shared_ptr<KeyStore> store, ProviderInfo info, std::string container)
      : store_(std::move(store)), info_(std::move(info)), container_(std::move(container)) {}
  Result<void> needContainer() const;

  std::shared_ptr<KeyStore> store_;
  ProviderInfo info_;
  std::string container_;  // empty for a verify context
  mutable bool createOnGenerate_ = false;  // acquireNewDeferred: the container does not exist yet

  friend class CryptKey;
};

// A container's key (HCRYPTKEY).
class CryptKey {
 public:
  KeySpec keySpec() const { return spec_; }
  // PUBLICKEYBLOB: BLOBHEADER (06 02 0000 aiKeyAlg), RSAPUBKEY ("RSA1", bit length, public
  // exponent), modulus least significant byte first.
  Result<Bytes> exportPublicKeyBlob() const;
  // CryptSetKeyParam KP_CERTIFICATE.
  Result<void> setCertificate(std::span<const std::uint8_t> der) const;

 private:
  friend class CryptProv;
  CryptKey(std::shared_ptr<KeyStore> store, std::string container, KeySpec keySpec)
      : store_(std::move(store)), container_(std::move(container)), spec_(keySpec) {}
  std::shared_ptr<KeyStore> store_;
  std::string container_;
  KeySpec spec_;
};

// A hash object (HCRYPTHASH): data hashed into it, or a digest set from outside.
class CryptHash {
 public:
  ~CryptHash();
  CryptHash(CryptHash&&) noexcept;
  CryptHash& operator=(CryptHash&&) noexcept;

  AlgId algorithm() const { return alg_; }
  Result<void> hashData(std::span<const std::uint8_t> data);  // kBadHash once the value is fixed
  // HP_HASHVAL set: the digest to sign; kBadLen-like kBadHash when its length is not the
  // algorithm's.
  Result<void> setHashValue(std::span<const std::uint8_t> digest);
  // HP_HASHVAL read: fixes the value.
  Result<Bytes> value();
  std::size_t size() const { return digestLength(alg_); }  // HP_HASHSIZE

 private:
  friend class CryptProv;
  struct Impl;
  explicit CryptHash(AlgId alg, std::unique_ptr<Impl> impl);
  AlgId alg_;
  std::unique_ptr<Impl> impl_;
};

// X509_NAME with one commonName as a PrintableString (CryptEncodeObject); kInvalidPrintableString
// when the text has a character outside that set (letters, digits, space and '()+,-./:=?).
Result<Bytes> encodeCommonName(const std::string& commonName);

// A PKCS#10 request (version 0, the subject, the container's public key, no attributes) signed
// with sha256WithRSAEncryption by the container's key (CryptSignAndEncodeCertificate).
Result<Bytes> signAndEncodeRequest(const CryptProv& prov, KeySpec keySpec, std::span<const std::uint8_t> subjectDer);

// CERT_KEY_PROV_INFO_PROP_ID of a stored certificate.
struct KeyProvInfo {
  std::string container;
  std::string provider;
  std::uint32_t provType = 0;
  std::uint32_t flags = 0;
  KeySpec keySpec = KeySpec::KeyExchange;
};

struct StoredCertificate {
  Bytes der;
  std::string thumbprint;  // 40 lower-case hex digits of SHA-1(der)
  std::optional<KeyProvInfo> keyProvInfo;
};

// The lower-case hex SHA-1 of DER bytes.
std::string thumbprintOf(std::span<const std::uint8_t> der);

// The current user's "MY" store.
class CertStore {
 public:
  static Result<CertStore> openMy(const Config& config);

  // Every certificate, in thumbprint order.
  Result<std::vector<StoredCertificate>> certificates() const;
  // CERT_FIND_SHA1_HASH: kNotFound when none.
  Result<StoredCertificate> findBySha1(std::span<const std::uint8_t> hash) const;
  // Adds (or replaces) a certificate, with its key provider information when given; kAsn1BadTag
  // when the bytes are not one DER X.509 certificate. Returns the thumbprint.
  Result<std::string> add(std::span<const std::uint8_t> der, const std::optional<KeyProvInfo>& info);
  // kNotFound when no certificate has that thumbprint.
  Result<void> remove(const std::string& thumbprint);

 private:
  explicit CertStore(std::filesystem::path dataDir) : dataDir_(std::move(dataDir)) {}
  std::filesystem::path dataDir_;
};

// Puts a PKCS#12 file's key into a new software container and its certificate into "MY" with
// the key provider information of `provider`. Returns the thumbprint. The password never leaves
// this call. Errors are texts for the user.
struct Pkcs12Import {
  std::string thumbprint;
  std::string container;
};
std::expected<Pkcs12Import, std::string> importPkcs12(const Config& config, std::span<const std::uint8_t> p12,
                                                      const std::string& password, const std::string& container,
                                                      const std::string& provider);

}  // namespace capi
