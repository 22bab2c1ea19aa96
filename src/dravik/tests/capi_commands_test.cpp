// The CAPI commands of the token tool, run as processes against a store in a temporary folder,
// checked with the openssl program.
#include <gtest/gtest.h>

#include "capi/capi.h"
#include "dravik/conversions.h"
#include "dravik/tests/tool_runner.h"

namespace dravik::testing {
namespace {

constexpr const char* kAes = "Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr const char* kStrong = "Microsoft Strong Cryptographic Provider";
// A token CSP name served by a software store, so the token paths run without a device.
constexpr const char* kTokenCsp = "Halvern Cryptographic Provider";

nlohmann::json settingsWithTokenCsp() {
  return {{"capi", {{"providers", nlohmann::json::array({{{"name", kTokenCsp}, {"type", 1}}})}}}};
}

std::string successText(const nlohmann::json& out) {
  EXPECT_TRUE(out.contains("success")) << out.dump();
  return out.value("success", "");
}

std::string errorText(const nlohmann::json& out) {
  EXPECT_TRUE(out.contains("error")) << out.dump();
  return out.contains("error") && out["error"].is_string() ? out["error"].get<std::string>() : "<not a text>";
}

std::vector<std::string> createKeyPairWords(const std::string& provider, const std::string& type,
                                            const std::string& container, const std::string& useExisting,
                                            const std::string& bits, const std::string& cn = "",
                                            const std::string& makeRequest = "false") {
  return {"capi", "repo", "createKeyPair", provider, type, container, useExisting, "true", bits, "unused", cn,
          makeRequest};
}

// ---- enumeration

TEST(CapiEnumeration, ListsDefaultAndConfiguredProviders) {
  ToolWorld world(settingsWithTokenCsp());
  const auto out = world.run({"capi", "list", "csp", "extra"});
  EXPECT_EQ(out.out,
            "{\n    \"success\": \"[{\\\"cspname\\\":\\\"Microsoft Base Cryptographic Provider v1.0\\\",\\\"csptype\\\":1},"
            "{\\\"cspname\\\":\\\"Microsoft Enhanced Cryptographic Provider v1.0\\\",\\\"csptype\\\":1},"
            "{\\\"cspname\\\":\\\"Microsoft Enhanced RSA and AES Cryptographic Provider\\\",\\\"csptype\\\":24},"
            "{\\\"cspname\\\":\\\"Microsoft Strong Cryptographic Provider\\\",\\\"csptype\\\":1},"
            "{\\\"cspname\\\":\\\"Halvern Cryptographic Provider\\\",\\\"csptype\\\":1}]\"\n}");
}

TEST(CapiEnumeration, ContainersCountsListsAndErrors) {
  ToolWorld world;
  // An empty provider: "0" and null, not [].
  EXPECT_EQ(successText(world.runJson({"capi", "list", "countContainer", kAes, "24"})), "0");
  EXPECT_EQ(successText(world.runJson({"capi", "list", "listContainer", kAes, "24"})), "null");

  ASSERT_TRUE(world.runJson(createKeyPairWords(kAes, "24", "zeta", "false", "1024")).contains("success"));
  ASSERT_TRUE(world.runJson(createKeyPairWords(kAes, "24", "zeta", "true", "1024")).contains("success"));
  ASSERT_TRUE(world.runJson(createKeyPairWords(kStrong, "1", "alpha/../beta", "false", "1024")).contains("success"));
  // The software providers share their containers, as CryptoAPI's do.
  EXPECT_EQ(successText(world.runJson({"capi", "list", "countContainer", kStrong, "1"})), "2");
  EXPECT_EQ(successText(world.runJson({"capi", "list", "listContainer", kAes, "24"})),
            R"([{"name":"alpha/../beta"},{"name":"zeta"}])");

  const struct {
    std::vector<std::string> words;
    std::string error;
  } errors[] = {
      {{"capi", "list", "countContainer", "", "24"}, "countContainers - providerName is null"},
      {{"capi", "list", "listContainer", "", "24"}, "countContainers - providerName is null"},
      {{"capi", "list", "countContainer", "No Such CSP", "-5"},
       "countContainers - CryptAcquireContext. providerName: No Such CSP - providerType: -5"},
      {{"capi", "list", "countContainer", kAes, "1"},
       std::string("countContainers - CryptAcquireContext. providerName: ") + kAes + " - providerType: 1"},
      // Exact match only: the Athena name is replaced by the smart-card provider's, which is what
      // the message names.
      {{"capi", "list", "listContainer", "Athena ASECard Crypto CSP", "1"},
       "countContainers - CryptAcquireContext. providerName: Microsoft Base Smart Card Crypto Provider - "
       "providerType: 1"},
      {{"capi", "list", "listContainer", "Athena ASECard Crypto CSP ", "1"},
       "countContainers - CryptAcquireContext. providerName: Athena ASECard Crypto CSP  - providerType: 1"},
  };
  for (const auto& c : errors) {
    EXPECT_EQ(errorText(world.runJson(c.words)), c.error) << c.words[3];
  }
}

// ---- key pairs and requests

struct Blob {
  std::string bytes;
  std::uint32_t magic() const {
    return static_cast<std::uint8_t>(bytes[8]) | static_cast<std::uint8_t>(bytes[9]) << 8 |
           static_cast<std::uint8_t>(bytes[10]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[11])) << 24;
  }
  std::uint32_t bits() const {
    return static_cast<std::uint8_t>(bytes[12]) | static_cast<std::uint8_t>(bytes[13]) << 8 |
           static_cast<std::uint8_t>(bytes[14]) << 16;
  }
  // The modulus as big-endian hex digits, as openssl prints it.
  std::string modulusHex() const {
    std::string le = bytes.substr(20);
    return hexEncode(std::string(le.rbegin(), le.rend()));
  }
};

Blob blobOf(const nlohmann::json& out) { return Blob{base64Decode(successText(out)).str()}; }

std::string upper(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

TEST(CapiKeys, PublicKeyBlobMatchesTheRequestKey) {
  ToolWorld world;
  const Blob blob = blobOf(world.runJson(createKeyPairWords(kAes, "24", "c1", "false", "2048bits")));
  ASSERT_EQ(blob.bytes.size(), 276u);
  EXPECT_EQ(blob.bytes.substr(0, 8), std::string("\x06\x02\x00\x00\x00\xa4\x00\x00", 8));
  EXPECT_EQ(blob.magic(), 0x31415352u);
  EXPECT_EQ(blob.bits(), 2048u);
  EXPECT_EQ(blob.bytes.substr(16, 4), std::string("\x01\x00\x01\x00", 4));

  // The request names the common name as a PrintableString, verifies, and carries that key.
  const std::string csr = successText(world.runJson({"capi", "repo", "generateCSR", kAes, "24", "c1", "Maria Souza"}));
  writeBytes(world.dir() / "req.der", base64Decode(csr).str());
  const auto verify = runProgram("openssl", {"req", "-inform", "DER", "-in", (world.dir() / "req.der").string(),
                                             "-verify", "-noout", "-subject", "-modulus"});
  EXPECT_EQ(verify.exitStatus, 0) << verify.err;
  EXPECT_NE(verify.out.find("subject=CN = Maria Souza"), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find("Modulus=" + upper(blob.modulusHex())), std::string::npos);
  const auto asn1 = runProgram("openssl", {"asn1parse", "-inform", "DER", "-in", (world.dir() / "req.der").string()});
  EXPECT_NE(asn1.out.find("PRINTABLESTRING   :Maria Souza"), std::string::npos) << asn1.out;
  EXPECT_NE(asn1.out.find("sha256WithRSAEncryption"), std::string::npos);

  // The existing key is used again with "TRUE"; the request comes straight from createKeyPair.
  const std::string again = successText(
      world.runJson(createKeyPairWords(kAes, "24", "c1", "TRUE", "1024", "Maria Souza", "true")));
  writeBytes(world.dir() / "req2.der", base64Decode(again).str());
  const auto verify2 = runProgram("openssl", {"req", "-inform", "DER", "-in", (world.dir() / "req2.der").string(),
                                              "-verify", "-noout", "-modulus"});
  EXPECT_EQ(verify2.exitStatus, 0) << verify2.err;
  EXPECT_NE(verify2.out.find("Modulus=" + upper(blob.modulusHex())), std::string::npos);
}

TEST(CapiKeys, KeySizeIsRoundedDownToWholeKilobits) {
  ToolWorld world;
  const struct {
    const char* size;
    std::uint32_t bits;
  } cases[] = {{"3000", 2048}, {"1024", 1024}, {"1000", 2048}, {"-4096", 2048}};
  int n = 0;
  for (const auto& c : cases) {
    const Blob blob =
        blobOf(world.runJson(createKeyPairWords(kAes, "24", "k" + std::to_string(n++), "yes", c.size)));
    ASSERT_GE(blob.bytes.size(), 20u) << c.size;
    EXPECT_EQ(blob.bits(), c.bits) << c.size;
    EXPECT_EQ(blob.bytes.size(), 20 + c.bits / 8) << c.size;
  }
}

TEST(CapiKeys, ErrorTexts) {
  ToolWorld world;
  ASSERT_TRUE(world.runJson(createKeyPairWords(kAes, "24", "taken", "false", "1024")).contains("success"));
  const struct {
    std::vector<std::string> words;
    nlohmann::json error;
  } cases[] = {
      {createKeyPairWords("", "24", "c", "false", "2048"), "createKeyPair - providerName is null"},
      {createKeyPairWords(kAes, "24", "", "false", "2048"), "createKeyPair - containerName is null"},
      {createKeyPairWords(kAes, "24", "taken", "false", "2048"), "createKeyPair - CryptAcquireContext"},
      {createKeyPairWords(kAes, "24", "missing", "true", "2048"), "createKeyPair - CryptAcquireContext"},
      {createKeyPairWords("eToken Base Cryptographic Provider", "1", "c", "false", "2048"),
       "createKeyPair - CryptAcquireContext"},
      {createKeyPairWords(kAes, "24", "huge", "false", "64512"), "createKeyPair - CryptGenKey"},
      {{"capi", "repo", "createKeyPair", kAes, "24", "c", "false", "true", "2048", "x", "cn"}, "Erro desconhecido."},
      {{"capi", "repo", "generateCSR", kAes, "24", "taken", ""}, "generateCSR - DN is null"},
      {{"capi", "repo", "generateCSR", "", "24", "taken", "cn"}, "generateCSR - Provider name is null"},
      {{"capi", "repo", "generateCSR", kAes, "24", "", "cn"}, "generateCSR - Container name is null"},
      {{"capi", "repo", "generateCSR", kAes, "24", "taken", "Jo\xc3\xa3o"},
       "generateCSR The first call to CryptEncodeObject failed. A public/private key pair may not exit in the "
       "container."},
      {{"capi", "repo", "generateCSR", kAes, "24", "taken", "a@b"},
       "generateCSR The first call to CryptEncodeObject failed. A public/private key pair may not exit in the "
       "container."},
      {{"capi", "repo", "generateCSR", kStrong, "1", "nowhere", "cn"}, "generateCSR CryptAcquireContext failed 2."},
      {{"capi", "repo", "generateCSR", "eToken Base Cryptographic Provider", "1", "c", "cn"},
       "generateCSR CryptAcquireContext failed 1."},
      {{"capi", "repo", "generateCSR", kAes, "24"}, "Erro desconhecido."},
  };
  for (const auto& c : cases) {
    const auto out = world.runJson(c.words);
    EXPECT_EQ(out, nlohmann::json({{"error", c.error}})) << c.words[3] << ' ' << c.words.size();
  }
  // A failed generation leaves no container behind.
  EXPECT_EQ(successText(world.runJson({"capi", "list", "listContainer", kAes, "24"})), R"([{"name":"taken"}])");
}

// ---- certificate import and signing

class CapiSigning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    id_ = new Identity(makeIdentity(keys_->path(), "Signer One"));
  }
  static void TearDownTestSuite() {
    delete id_;
    delete keys_;
  }

  std::string signWords(const std::string& thumbprint, const std::string& alg, const std::string& data,
                        const std::string& hashed) {
    return successText(world.runJson({"capi", "crypt", "sign", thumbprint, alg, base64Encode(data), hashed}));
  }

  // openssl's verdict on a signature over data (or over a digest, with `prehashed`).
  bool verifies(const std::string& signatureBase64, const std::string& digestName, const std::string& input,
                bool prehashed) {
    const auto sig = world.dir() / "sig.bin";
    const auto in = world.dir() / "in.bin";
    writeBytes(sig, base64Decode(signatureBase64).str());
    writeBytes(in, input);
    const auto r =
        prehashed ? runProgram("openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", id_->publicKey.string(),
                                           "-pkeyopt", "digest:" + digestName, "-in", in.string(), "-sigfile",
                                           sig.string()})
                  : runProgram("openssl", {"dgst", "-" + digestName, "-verify", id_->publicKey.string(), "-signature",
                                           sig.string(), in.string()});
    return r.exitStatus == 0;
  }

  std::string digestOf(const std::string& digestName, const std::string& data) {
    writeBytes(world.dir() / "d.bin", data);
    const auto r = runProgram("openssl", {"dgst", "-" + digestName, "-binary", (world.dir() / "d.bin").string()});
    return r.out;
  }

  ToolWorld world{settingsWithTokenCsp()};
  static TempDir* keys_;
  static Identity* id_;
};
TempDir* CapiSigning::keys_ = nullptr;
Identity* CapiSigning::id_ = nullptr;

TEST_F(CapiSigning, SignaturesVerifyWithOpenssl) {
  const std::string thumbprint = importIdentity(world, *id_);
  ASSERT_EQ(thumbprint.size(), 40u);
  const std::string data = "documento assinado \x01\x02";
  const struct {
    const char* algorithm;
    const char* digest;  // what the tool must use
  } cases[] = {{"sha1", "sha1"}, {"sha256", "sha256"}, {"sha512", "sha512"}, {"SHA512", "sha256"},
               {"", "sha256"},  {"Sha256", "sha256"}};
  for (const auto& c : cases) {
    const std::string signature = signWords(thumbprint, c.algorithm, data, "false");
    EXPECT_EQ(signature.size(), 344u) << c.algorithm;
    EXPECT_TRUE(signature.ends_with("==")) << c.algorithm;
    EXPECT_TRUE(verifies(signature, c.digest, data, false)) << c.algorithm;
    // The same digest given pre-hashed gives the same signature (PKCS#1 v1.5 is deterministic).
    EXPECT_EQ(signWords(thumbprint, c.algorithm, digestOf(c.digest, data), "True"), signature) << c.algorithm;
  }
  // The tool's signature equals openssl's own over the same data with the same key.
  writeBytes(world.dir() / "data.bin", data);
  const auto ref = runProgram("openssl", {"dgst", "-sha256", "-sign", id_->key.string(),
                                          (world.dir() / "data.bin").string()});
  EXPECT_EQ(signWords(thumbprint, "sha256", data, "false"), base64Encode(ref.out));
}

TEST_F(CapiSigning, SignListSignsEveryItemInOrder) {
  const std::string thumbprint = importIdentity(world, *id_);
  const std::string a = "primeiro", b = "segundo";
  const nlohmann::json list = nlohmann::json::array({
      {{"id", "doc-1"}, {"value", base64Encode(a)}, {"hashedData", false}},
      {{"value", base64Encode(digestOf("sha256", b))}, {"hashedData", true}},
      {{"id", 7}, {"value", base64Encode(a)}, {"hashedData", false}},
  });
  const auto out = world.runJson({"capi", "crypt", "signList", thumbprint, "sha256", base64Encode(list.dump())});
  const nlohmann::json signedItems = nlohmann::json::parse(successText(out));
  ASSERT_EQ(signedItems.size(), 3u);
  EXPECT_EQ(signedItems[0]["id"], "doc-1");
  EXPECT_TRUE(signedItems[1]["id"].is_null());
  EXPECT_EQ(signedItems[2]["id"], 7);
  EXPECT_EQ(signedItems[1]["data"], list[1]["value"]);
  EXPECT_TRUE(verifies(signedItems[0]["signed"], "sha256", a, false));
  EXPECT_TRUE(verifies(signedItems[1]["signed"], "sha256", b, false));
  EXPECT_EQ(signedItems[0]["signed"], signedItems[2]["signed"]);
  // Members in key order, compact.
  EXPECT_TRUE(successText(out).starts_with(R"([{"data":")"));

  EXPECT_EQ(successText(world.runJson({"capi", "crypt", "signList", thumbprint, "sha1", base64Encode("[]")})), "[]");
}

TEST_F(CapiSigning, SignListReadsALongListFromStandardInput) {
  const std::string thumbprint = importIdentity(world, *id_);
  // Over 64 KiB of list text: more than one read, and past what a command word should carry.
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 1500; ++i) {
    list.push_back({{"id", i}, {"value", base64Encode("item " + std::to_string(i) + std::string(20, 'x'))}, {"hashedData", false}});
  }
  const std::string word = base64Encode(list.dump());
  ASSERT_GT(word.size(), 65536u);
  const auto r = runProgram(toolPath().string(), {"capi", "crypt", "signList", thumbprint, "sha256", "-"},
                            word + "\n \n", world.settingsFile());
  const nlohmann::json out = nlohmann::json::parse(r.out);
  ASSERT_TRUE(out.contains("success")) << r.out.substr(0, 300);
  const nlohmann::json signedItems = nlohmann::json::parse(out["success"].get<std::string>());
  ASSERT_EQ(signedItems.size(), list.size());
  EXPECT_EQ(signedItems[1499]["id"], 1499);
  EXPECT_TRUE(verifies(signedItems[1499]["signed"], "sha256", "item 1499" + std::string(20, 'x'), false));
}

TEST_F(CapiSigning, FailuresEndTheWholeCommand) {
  const std::string thumbprint = importIdentity(world, *id_);
  auto listWord = [](const std::string& json) { return base64Encode(json); };
  const std::string v = base64Encode("x");
  const std::string d32 = base64Encode(std::string(32, 'd'));
  const struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"capi", "crypt", "sign", std::string(40, '0'), "sha256", v, "false"}, "Err CertFindCertificateInStore"},
      {{"capi", "crypt", "sign", upper(thumbprint), "sha256", v, "false"}, "Err CertFindCertificateInStore"},
      {{"capi", "crypt", "sign", "../../etc", "sha256", v, "false"}, "Err CertFindCertificateInStore"},
      {{"capi", "crypt", "sign", thumbprint, "sha256", base64Encode(std::string(20, 'd')), "true"},
       "Tamanho data nao condiz com algoritmo utilizado"},
      {{"capi", "crypt", "sign", thumbprint, "sha1", d32, "true"}, "Tamanho data nao condiz com algoritmo utilizado"},
      {{"capi", "crypt", "signList", thumbprint, "sha256", listWord("{not json")},
       "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing object key - "
       "invalid literal; last read: '{no'; expected string literal"},
      {{"capi", "crypt", "signList", thumbprint, "sha256", listWord(R"([{"value":"eA==","hashedData":"true"}])")},
       "[json.exception.type_error.302] type must be boolean, but is string"},
      {{"capi", "crypt", "signList", thumbprint, "sha256", listWord(R"([{"hashedData":false}])")},
       "[json.exception.type_error.302] type must be string, but is null"},
      {{"capi", "crypt", "signList", thumbprint, "sha256",
        listWord(R"([{"value":"eA==","hashedData":false},{"value":"eA==","hashedData":true}])")},
       "Tamanho data nao condiz com algoritmo utilizado"},
      {{"capi", "crypt", "signList", thumbprint, "sha256", listWord(R"({"value":"eA=="})")},
       "[json.exception.type_error.302] type must be array, but is object"},
      {{"capi", "crypt", "signList", thumbprint, "sha256"}, "Erro desconhecido."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(world.runJson(c.words), nlohmann::json({{"error", c.error}})) << c.words[2] << ' ' << c.words.back();
  }
}

TEST_F(CapiSigning, KeyOpeningFollowsTheCertificatesProvider) {
  // A certificate put into "MY" by importCertificate for a software provider: found with its key.
  ASSERT_TRUE(world.runJson(createKeyPairWords(kStrong, "1", "fresh", "false", "1024")).contains("success"));
  EXPECT_EQ(successText(world.runJson({"capi", "repo", "importCertificate", kStrong, "1", "fresh", id_->derBase64})),
            R"({"result":"ok"})");
  const auto list = runProgram((std::filesystem::path(MIRELOK_BIN_DIR) / "mirelok-certstore").string(), {"list"}, "",
                               world.settingsFile());
  ASSERT_EQ(list.exitStatus, 0);
  const std::string thumbprint = list.out.substr(0, 40);
  EXPECT_NE(list.out.find("container=fresh\tprovider=Microsoft Strong Cryptographic Provider"), std::string::npos);
  // Opened through the AES provider whatever the certificate names: the container's own key
  // signs (not the identity's, whose certificate was attached).
  const auto sig = world.runJson({"capi", "crypt", "sign", thumbprint, "sha512", base64Encode("abc"), "false"});
  EXPECT_TRUE(sig.contains("success"));
  EXPECT_FALSE(verifies(successText(sig), "sha512", "abc", false));

  // Certificates whose key information leads nowhere, or that have none.
  capi::Config config;
  config.dataDir = world.dataDir();
  auto store = capi::CertStore::openMy(config);
  ASSERT_TRUE(store);
  const ByteBuffer decoded = base64Decode(id_->derBase64);
  const capi::Bytes der(decoded.bytes().begin(), decoded.bytes().end());
  const std::string keyset = "- conjunto de chave nao encontrada = Err 2148073494";
  ASSERT_TRUE(store->add(der, capi::KeyProvInfo{"gone", kTokenCsp, 1, 0, capi::KeySpec::KeyExchange}));
  const std::string idThumb = capi::thumbprintOf(der);
  EXPECT_EQ(errorText(world.runJson({"capi", "crypt", "sign", idThumb, "sha1", "eA==", "false"})),
            "Err CryptAcquireContext1 " + keyset);
  ASSERT_TRUE(store->add(der, capi::KeyProvInfo{"gone", kStrong, 1, 0, capi::KeySpec::KeyExchange}));
  EXPECT_EQ(errorText(world.runJson({"capi", "crypt", "sign", idThumb, "sha1", "eA==", "false"})),
            "Err CryptAcquireContext2 " + keyset);
  ASSERT_TRUE(store->add(der, capi::KeyProvInfo{"tok", "Unknown Token CSP", 1, 0, capi::KeySpec::KeyExchange}));
  EXPECT_EQ(errorText(world.runJson({"capi", "crypt", "sign", idThumb, "sha1", "eA==", "false"})),
            "Err CryptAcquireContext2 - conjunto de chave nao encontrada = Err 2148073494");
  ASSERT_TRUE(store->add(der, capi::KeyProvInfo{"fresh", kStrong, 1, 0, capi::KeySpec::Signature}));
  // Non-ASCII text goes out as UTF-8, not as \u escapes.
  EXPECT_EQ(world.run({"capi", "crypt", "sign", idThumb, "sha1", "eA==", "false"}).out,
            "{\n    \"error\": \"Err CryptSignHash A chave n\xc3\xa3o existe\"\n}");
  ASSERT_TRUE(store->add(der, std::nullopt));
  EXPECT_EQ(errorText(world.runJson({"capi", "crypt", "sign", idThumb, "sha1", "eA==", "false"})),
            "Err CertGetCertificateContextProperty");
  ASSERT_TRUE(store->remove(idThumb));

  // A token CSP whose container holds the key: opened with its own provider.
  const std::string onToken = importIdentity(world, *id_, "on-token", kTokenCsp);
  EXPECT_TRUE(verifies(signWords(onToken, "sha256", "x", "false"), "sha256", "x", false));

  // The key path: a token CSP keeps the certificate on the container's key, not in "MY".
  ASSERT_TRUE(world.runJson(createKeyPairWords(kTokenCsp, "1", "tok", "false", "1024")).contains("success"));
  EXPECT_EQ(successText(world.runJson({"capi", "repo", "importCertificate", kTokenCsp, "1", "tok", id_->derBase64})),
            R"({"result":"ok"})");
  const struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"capi", "repo", "importCertificate", "", "1", "c", "AAAA"}, "acceptPKCS7 - Provider name is null"},
      {{"capi", "repo", "importCertificate", kAes, "24", "", "AAAA"}, "acceptPKCS7 - Container name is null"},
      {{"capi", "repo", "importCertificate", kAes, "24", "c", ""}, "acceptPKCS7 - PKCS#7 data is null"},
      {{"capi", "repo", "importCertificate", kAes, "24", "c", "AAAA"}, "acceptPKCS7 - CertCreateCertificateContext"},
      {{"capi", "repo", "importCertificate", "eToken Base Cryptographic Provider", "1", "c", id_->derBase64},
       "acceptPKCS7 - Erro recuperando Contexto criptografico. Valide o nome do container e o Provider"},
      {{"capi", "repo", "importCertificate", "Microsoft Base Smart Card Crypto Provider", "1", "c", id_->derBase64},
       "acceptPKCS7 - Erro recuperando Contexto criptografico. Valide o nome do container e o Provider"},
      {{"capi", "repo", "importCertificate", kTokenCsp, "1", "tok", "AAAA"},
       "acceptPKCS7 - Operacao cancelada ou token bloqueado"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(world.runJson(c.words), nlohmann::json({{"error", c.error}})) << c.words[3];
  }
}

}  // namespace
}  // namespace dravik::testing
