// Every "pkcs11" command through the real token tool: SoftHSM2 tokens made in a temporary
// folder, cross-checked with pkcs11-tool and OpenSSL, and copies of the fault module for the
// failures real tokens rarely show.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <memory>
#include <optional>
#include <regex>
#include <sstream>

#include "dravik/pkcs11/cryptoki.h"
#include "p11_fixtures.h"

namespace {

using nlohmann::json;
using namespace p11test;

// ---- OpenSSL checks -------------------------------------------------------------------------

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PkeyPtr rsaPublicKey(const std::string& modulus) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), static_cast<int>(modulus.size()), nullptr),
      BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
  BN_set_word(e.get(), 65537);
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get());
  return PkeyPtr(key, EVP_PKEY_free);
}

PkeyPtr certificateKey(const fs::path& pem) {
  std::unique_ptr<FILE, decltype(&fclose)> file(fopen(pem.c_str(), "r"), fclose);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  return PkeyPtr(X509_get_pubkey(cert.get()), EVP_PKEY_free);
}

std::string digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), length);
}

// OpenSSL checks the PKCS#1 v1.5 block and the DigestInfo of `md` itself.
bool verifies(EVP_PKEY* key, const EVP_MD* md, const std::string& hash, const std::string& signature) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  return EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
         EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(hash.data()), hash.size()) == 1;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string success(const json& result) {
  EXPECT_TRUE(result.contains("success")) << result.dump();
  return result.value("success", json("")).is_string() ? result["success"].get<std::string>() : std::string();
}

json error(const std::string& text) { return json{{"error", text}}; }

// ---- SoftHSM2 -------------------------------------------------------------------------------

class P11SoftHsm : public ::testing::Test {
 protected:
  P11SoftHsm() : hsm(dir.path()), serial(hsm.initToken("My Token")), tool(dir.path(), {{"GD", {kSoftHsmModule}}}, hsm.env()) {}

  ProcessOutput pkcs11Tool(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--module", kSoftHsmModule});
    return run("pkcs11-tool", args, hsm.env());
  }

  // A key and a self-signed certificate made by OpenSSL, written onto the token by pkcs11-tool
  // under CKA_ID 01 02 03.
  fs::path importOpenSslKeyAndCertificate() {
    const fs::path key = dir.path() / "key.pem", keyDer = dir.path() / "key.der";
    const fs::path cert = dir.path() / "cert.pem", certDer = dir.path() / "cert.der";
    EXPECT_EQ(run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                              cert.string(), "-subj", "/CN=Signer", "-days", "2"}).exitStatus, 0);
    run("openssl", {"pkey", "-in", key.string(), "-outform", "DER", "-out", keyDer.string()});
    run("openssl", {"x509", "-in", cert.string(), "-outform", "DER", "-out", certDer.string()});
    for (auto [file, type] : {std::pair{keyDer, "privkey"}, std::pair{certDer, "cert"}}) {
      auto written = pkcs11Tool({"--login", "--pin", kUserPin, "--write-object", file.string(), "--type", type,
                                 "--id", "010203", "--label", "Signer"});
      EXPECT_EQ(written.exitStatus, 0) << written.out << written.err;
    }
    return cert;
  }

  TempDir dir;
  SoftHsm hsm;
  std::string serial;
  Tool tool;
};

TEST_F(P11SoftHsm, ListsTheTokenAsPkcs11ToolSeesIt) {
  const json listed = tool.run({"pkcs11", "list", "tokens", "GD"});
  ASSERT_EQ(listed["success"].size(), 1u) << listed.dump();
  const json& token = listed["success"][0];
  EXPECT_EQ(token["serial"], serial);
  EXPECT_EQ(token["tokenLabel"], "My Token");
  EXPECT_EQ(token["type"], "GD");
  EXPECT_EQ(token["freePublicMemory"], 4294967295u);  // SoftHSM2 does not say
  EXPECT_TRUE(token["slotId"].is_string());
  const std::string pkcs11ToolListing = pkcs11Tool({"-L"}).out;
  EXPECT_TRUE(std::regex_search(pkcs11ToolListing, std::regex("token label +: My Token\n(.*\n)*? *serial num +: " + serial)))
      << pkcs11ToolListing;
  EXPECT_NE(pkcs11ToolListing.find("(0x" + [&] {
    std::stringstream s;
    s << std::hex << std::stoul(token["slotId"].get<std::string>());
    return s.str();
  }() + ")"), std::string::npos);

  EXPECT_EQ(tool.run({"pkcs11", "list", "tokens", "ND"}), listed);
  EXPECT_EQ(tool.run({"pkcs11", "list", "tokens", "XX"}), (json{{"success", json::array()}}));
  EXPECT_EQ(tool.run({"pkcs11", "list", "certificates", "GD"}), (json{{"success", json::array()}}));
}

TEST_F(P11SoftHsm, KeyPairSignatureAndCertificateAgreeWithOpenSslAndPkcs11Tool) {
  const std::string keyIdWord =
      success(tool.run({"pkcs11", "repo", "createKeyPair", "GD", serial, "Cert-2024-ABCDEFGHIJKLMNOP", "2048", kUserPin}));
  const std::string keyId = unbase64(keyIdWord);
  EXPECT_TRUE(std::regex_match(keyId, std::regex("[0-9A-Za-z]{4}-" + base64("Cert-2024-ABCDEFGH")))) << keyId;

  const std::string modulus = unbase64(success(tool.run({"pkcs11", "repo", "getPublicKey", "GD", serial, keyIdWord, "ignored"})));
  EXPECT_EQ(modulus.size(), 256u);

  const std::string data = "request to be signed";
  const std::string signature = success(tool.run(
      {"pkcs11", "crypt", "signWithKeyId", "GD", serial, keyIdWord, "Sha256", kUserPin, "false", base64(data)}));
  EXPECT_EQ(signature.size(), 344u);
  const PkeyPtr publicKey = rsaPublicKey(modulus);
  EXPECT_TRUE(verifies(publicKey.get(), EVP_sha256(), digest(EVP_sha256(), data), unbase64(signature)));

  // A certificate for another key is refused before anything is written; the one issued for the
  // token's key goes in.
  const fs::path other = dir.path() / "other.pem", otherDer = dir.path() / "other.der", key = dir.path() / "k";
  const fs::path tokenKey = dir.path() / "token.pub", pem = dir.path() / "issued.pem", der = dir.path() / "issued.der";
  run("openssl", {"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", key.string(), "-out", other.string(),
                  "-subj", "/CN=Other"});
  run("openssl", {"x509", "-in", other.string(), "-outform", "DER", "-out", otherDer.string()});
  {
    std::unique_ptr<FILE, decltype(&fclose)> out(fopen(tokenKey.c_str(), "w"), fclose);
    PEM_write_PUBKEY(out.get(), publicKey.get());
  }
  run("openssl", {"x509", "-new", "-CA", other.string(), "-CAkey", key.string(), "-force_pubkey", tokenKey.string(),
                  "-subj", "/CN=Issued", "-days", "2", "-out", pem.string()});
  run("openssl", {"x509", "-in", pem.string(), "-outform", "DER", "-out", der.string()});
  EXPECT_EQ(tool.run({"pkcs11", "repo", "importCertificate", "GD", serial, base64(keyId), "Issued", kUserPin,
                      base64(readText(otherDer))}),
            error("Erro na importação do certificado: o certificado nao corresponde a chave do token"));
  EXPECT_EQ(pkcs11Tool({"--list-objects", "--type", "cert"}).out.find("Certificate Object"), std::string::npos);
  EXPECT_EQ(tool.run({"pkcs11", "repo", "importCertificate", "GD", serial, base64(keyId), "Issued", kUserPin,
                      base64(readText(der))}),
            (json{{"success", "certificado adicionado com sucesso: " + base64(keyId)}}));

  const std::string objects = pkcs11Tool({"--login", "--pin", kUserPin, "--list-objects"}).out;
  for (const char* kind : {"Private Key Object", "Public Key Object", "Certificate Object"}) {
    const auto at = objects.find(kind);
    ASSERT_NE(at, std::string::npos) << objects;
    EXPECT_NE(objects.find("ID:         " + hex(keyId), at), std::string::npos) << kind << "\n" << objects;
  }
  EXPECT_NE(objects.find("label:      Cert-2024-ABCDEFGH\n"), std::string::npos) << objects;

  const json listed = tool.run({"pkcs11", "list", "objects", "GD", serial, kUserPin});
  ASSERT_EQ(listed["success"].size(), 1u) << listed.dump();
  const json& entry = listed["success"][0];
  EXPECT_EQ(entry["id"], base64(keyId));
  EXPECT_EQ(entry["privateKey"], true);
  EXPECT_EQ(entry["publicKey"], true);
  EXPECT_EQ(entry["certificate"], true);
  EXPECT_TRUE(entry["label"] == "Issued" || entry["label"] == "Cert-2024-ABCDEFGH") << entry.dump();

  EXPECT_EQ(tool.run({"pkcs11", "repo", "getPublicKey", "GD", serial, base64("none-such")}), (json{{"success", ""}}));
}

TEST_F(P11SoftHsm, SignsByThumbprintWithEveryHashChoice) {
  const fs::path cert = importOpenSslKeyAndCertificate();
  const std::string der = readText(dir.path() / "cert.der");
  const std::string thumbprint = hex(digest(EVP_sha1(), der));
  EXPECT_EQ(tool.run({"pkcs11", "list", "certificates", "ND"}),
            (json{{"success", json::array({{{"serial", serial}, {"thumbprint", thumbprint}, {"type", "GD"}}})}}));

  const json objects = tool.run({"pkcs11", "list", "objects", "GD", serial, kUserPin});
  EXPECT_EQ(objects, (json{{"success", json::array({{{"certificate", true},
                                                     {"id", "AQID"},
                                                     {"label", "Signer"},
                                                     {"privateKey", true},
                                                     {"publicKey", false}}})}}));

  const PkeyPtr key = certificateKey(cert);
  const std::string data = "data";
  struct Case {
    std::string algorithm;
    const EVP_MD* md;
    std::string hashedWord;
    std::string payload;  // what is sent
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"Sha256", EVP_sha256(), "false", data, true},
      {"SHA1", EVP_sha256(), "yes", data, true},  // not "sha1", not hashed
      {"sha1", EVP_sha1(), "false", "", true},
      {"sha512", EVP_sha512(), "false", data, true},
      {"Sha256", EVP_sha256(), "TRUE", digest(EVP_sha256(), data), true},
      {"Sha256", EVP_sha256(), "True", digest(EVP_sha1(), data), false},
      {"sha1", EVP_sha1(), "true", digest(EVP_sha1(), data), true},
      {"sha512", EVP_sha512(), "true", digest(EVP_sha512(), data), true},
      {"sha512", EVP_sha512(), "true", digest(EVP_sha512(), data).substr(0, 60), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm + " " + c.hashedWord + " " + std::to_string(c.payload.size()));
    const json result =
        tool.run({"pkcs11", "crypt", "sign", "GD", thumbprint, c.algorithm, kUserPin, base64(c.payload), c.hashedWord});
    if (!c.accepted) {
      EXPECT_EQ(result, error("Tamanho data nao condiz com algoritmo utilizado"));
      continue;
    }
    const bool hashed = c.hashedWord == "TRUE" || c.hashedWord == "true";
    const std::string hash = hashed ? c.payload : digest(c.md, c.payload);
    EXPECT_TRUE(verifies(key.get(), c.md, hash, unbase64(success(result)))) << result.dump();
  }

  // The same key through its identifier, and an independent check by the openssl program.
  const std::string signature = success(
      tool.run({"pkcs11", "crypt", "signWithKeyId", "GD", serial, base64("\x01\x02\x03"), "Sha256", kUserPin, "false",
                base64(data)}));
  writeText(dir.path() / "data", data);
  writeText(dir.path() / "sig", unbase64(signature));
  run("openssl", {"x509", "-in", cert.string(), "-pubkey", "-noout", "-out", (dir.path() / "pub.pem").string()});
  EXPECT_EQ(run("openssl", {"dgst", "-sha256", "-verify", (dir.path() / "pub.pem").string(), "-signature",
                            (dir.path() / "sig").string(), (dir.path() / "data").string()})
                .exitStatus,
            0);

  std::string upper = thumbprint;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(tool.run({"pkcs11", "crypt", "sign", "GD", upper, "Sha256", kUserPin, base64(data), "false"}),
            error("Nenhum certificado encontrado com o thumbprint enviado"));
}

TEST_F(P11SoftHsm, SerialsAndPinsDecideBeforeAnyKeyIsLookedFor) {
  const std::string noKey = base64("no-such-key");
  struct Case {
    std::vector<std::string> words;
    json expected;
  };
  const std::vector<Case> cases = {
      {{"pkcs11", "crypt", "signWithKeyId", "GD", serial, noKey, "Sha256", kUserPin, "false", ""}, {{"success", ""}}},
      {{"pkcs11", "crypt", "signWithKeyId", "GD", serial, noKey, "Sha256", "9999", "false", ""},
       error("Erro no Login - Pin incorreto")},
      {{"pkcs11", "crypt", "signWithKeyId", "ND", serial, noKey, "Sha256", kUserPin, "false", ""},
       error("Token Type ou Serial invalido")},
      {{"pkcs11", "list", "objects", "GD", "0123456789abcdef", kUserPin}, error("Token Type ou Serial invalido")},
      {{"pkcs11", "repo", "createKeyPair", "ET", serial, "x", "1024", kUserPin}, error("Token Type ou Serial invalido")},
      {{"pkcs11", "list", "objects", "GD", serial}, error("Erro desconhecido.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool.run(c.words), c.expected) << c.words[2] << " " << c.words[3];
  }
}

TEST_F(P11SoftHsm, PinTravelsInTheEnvironmentAndIsNeverPrinted) {
  struct Case {
    std::optional<std::string> environmentPin;
    json expected;
  };
  const std::vector<Case> cases = {
      {kUserPin, {{"success", json::array()}}},
      {"98765", error("Erro no Login - Pin incorreto")},
      {std::nullopt, error("Erro no Login - Pin nao informado em DRAVIK_PIN")},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.environmentPin) env.emplace_back("DRAVIK_PIN", *c.environmentPin);
    const ProcessOutput output = tool.runRaw({"pkcs11", "list", "objects", "GD", serial, "-"}, env);
    EXPECT_EQ(json::parse(output.out), c.expected);
    EXPECT_EQ(output.out.find("98765"), std::string::npos);
    EXPECT_EQ(output.err, "");
  }
}

// ---- the fault module -----------------------------------------------------------------------

class P11Fault : public ::testing::Test {
 protected:
  // A fault module under code ET (and AT, for the certificate template) with one token.
  Tool toolWith(const FaultModule& module) const {
    return Tool(dir.path(), {{"ET", {module.path().string()}}, {"AT", {module.path().string()}}});
  }
  static json withSlot(json settings, json slot = faultSlot(1, "0A1B")) {
    settings["slots"] = json::array({slot});
    return settings;
  }
  std::vector<json> calls(const FaultModule& module, const std::string& function) const {
    std::vector<json> found;
    for (const auto& call : module.calls()) {
      if (call["fn"] == function) found.push_back(call);
    }
    return found;
  }
  TempDir dir;
};

TEST_F(P11Fault, ModuleFailuresBecomeTheirErrorTextsAndTheModuleIsStillFinalised) {
  const json privateKey = {{"slot", 1}, {"class", 3}, {"id", hex("k1")}, {"label", "key"}};
  struct Case {
    std::string name;
    json settings;
    std::vector<std::string> words;
    json expected;
  };
  const std::vector<Case> cases = {
      {"locked", {{"rv", {{"C_Login", 0xa4}}}}, {"pkcs11", "list", "objects", "ET", "0A1B", "1234"},
       error("Erro no Login - Pin bloqueado")},
      {"incorrect", {{"rv", {{"C_Login", 0xa0}}}}, {"pkcs11", "repo", "createKeyPair", "ET", "0A1B", "l", "2048", "1"},
       error("Erro no Login - Pin incorreto")},
      {"already", {{"rv", {{"C_Login", 0x100}}}}, {"pkcs11", "list", "objects", "ET", "0A1B", "1234"},
       error("Erro no Login - Erro Generico")},
      {"nosession", {{"rv", {{"C_OpenSession", 0x30}}}}, {"pkcs11", "list", "objects", "ET", "0A1B", "1234"},
       error("NO SESSION OPEN")},
      {"genmemory", {{"rv", {{"C_GenerateKeyPair", 0x31}}}}, {"pkcs11", "repo", "createKeyPair", "ET", "0A1B", "l", "2048", "1"},
       error("Erro na geracao do par de chaves: Dispositivo sem memória")},
      {"generror", {{"rv", {{"C_GenerateKeyPair", 0x30}}}}, {"pkcs11", "repo", "createKeyPair", "ET", "0A1B", "l", "2048", "1"},
       error("Erro na geracao do par de chaves: Erro no dispositivo")},
      {"genremoved", {{"rv", {{"C_GenerateKeyPair", 0x32}}}}, {"pkcs11", "repo", "createKeyPair", "ET", "0A1B", "l", "2048", "1"},
       error("Erro na geracao do par de chaves: Dispositivo removido")},
      {"genbits", {{"rv", {{"C_GenerateKeyPair", 0x70}}}}, {"pkcs11", "repo", "createKeyPair", "ET", "0A1B", "l", "abc", "1"},
       error("Erro na geracao do par de chaves: 112")},
      {"importmemory", {{"rv", {{"C_CreateObject", 0x31}}}},
       {"pkcs11", "repo", "importCertificate", "ET", "0A1B", "aWQ=", "l", "1", "MAA="},
       error("Erro na importação do certificado: Dispositivo sem memória")},
      {"importerror", {{"rv", {{"C_CreateObject", 0x30}}}},
       {"pkcs11", "repo", "importCertificate", "ET", "0A1B", "aWQ=", "l", "1", "MAA="},
       error("Erro na importação do certificado: Erro no dispositivo")},
      {"signfails", {{"rv", {{"C_Sign", 0x30}}}, {"objects", json::array({privateKey})}},
       {"pkcs11", "crypt", "signWithKeyId", "ET", "0A1B", base64("k1"), "Sha256", "1", "false", "AA=="},
       error("Erro na assinatura: Erro no dispositivo")},
      {"signinitfails", {{"rv", {{"C_SignInit", 0x63}}}, {"objects", json::array({privateKey})}},
       {"pkcs11", "crypt", "signWithKeyId", "ET", "0A1B", base64("k1"), "Sha256", "1", "false", "AA=="},
       error("Erro na assinatura: 99")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultModule module(dir.path(), c.name, withSlot(c.settings));
    EXPECT_EQ(toolWith(module).run(c.words), c.expected);
    EXPECT_EQ(module.count("C_Finalize"), 1);
    EXPECT_EQ(module.count("C_OpenSession"), module.count("C_CloseSession") + (c.name == "nosession" ? 1 : 0));
  }
}

TEST_F(P11Fault, FreePublicMemoryMustExceed7168Bytes) {
  const std::vector<std::pair<long long, bool>> cases = {{7168, false}, {7169, true}, {0, false}, {-1, true}};
  for (const auto& [memory, accepted] : cases) {
    SCOPED_TRACE(memory);
    json slot = faultSlot(1, "0A1B");
    slot["freePublicMemory"] = memory;
    FaultModule module(dir.path(), "memory" + std::to_string(memory + 1), withSlot(json::object(), slot));
    const json result = toolWith(module).run({"pkcs11", "repo", "createKeyPair", "ET", "0A1B", "l", "2048", "1"});
    if (accepted) {
      EXPECT_TRUE(result.contains("success")) << result.dump();
    } else {
      EXPECT_EQ(result, error("Token nao possui espaco suficiente para criacao de chave e posterior importacao de certificado"));
      EXPECT_EQ(module.count("C_GenerateKeyPair"), 0);
    }
  }
}

// The templates as the module received them: attribute types and hexadecimal values.
std::vector<std::pair<unsigned long, std::string>> attributes(const json& list) {
  std::vector<std::pair<unsigned long, std::string>> out;
  for (const auto& a : list) out.emplace_back(a["type"].get<unsigned long>(), a["value"].get<std::string>());
  return out;
}

std::string ulongHex(unsigned long value) { return hex(std::string(reinterpret_cast<const char*>(&value), sizeof value)); }

TEST_F(P11Fault, KeyPairTemplatesCarryTheCutLabelAndTheKeyIdentifier) {
  FaultModule module(dir.path(), "templates", withSlot(json::object()));
  const Tool tool = toolWith(module);
  struct Case {
    std::string label, bitsWord, storedLabel;
    unsigned long bits;
  };
  const std::vector<Case> cases = {
      {"Cert-2024-ABCDEFGHIJKLMNOP", "2048", "Cert-2024-ABCDEFGH", 2048},
      {"", "2048bits", "", 2048},
      {"short", "abc", "short", 0},
  };
  std::vector<std::string> identifiers;
  for (const auto& c : cases) {
    module.clearCalls();
    const std::string keyId = unbase64(success(tool.run({"pkcs11", "repo", "createKeyPair", "ET", "0A1B", c.label, c.bitsWord, "1"})));
    identifiers.push_back(keyId);
    EXPECT_EQ(keyId.substr(4), "-" + base64(c.storedLabel));
    const auto generated = calls(module, "C_GenerateKeyPair");
    ASSERT_EQ(generated.size(), 1u);
    EXPECT_EQ(generated[0]["mechanism"], CKM_RSA_PKCS_KEY_PAIR_GEN);
    const std::string yes = "01";
    EXPECT_EQ(attributes(generated[0]["public"]),
              (std::vector<std::pair<unsigned long, std::string>>{
                  {CKA_ID, hex(keyId)}, {CKA_LABEL, hex(c.storedLabel)}, {CKA_TOKEN, yes}, {CKA_ENCRYPT, yes},
                  {CKA_VERIFY, yes}, {CKA_MODULUS_BITS, ulongHex(c.bits)}, {CKA_PUBLIC_EXPONENT, "010001"},
                  {CKA_WRAP, yes}}));
    EXPECT_EQ(attributes(generated[0]["private"]),
              (std::vector<std::pair<unsigned long, std::string>>{
                  {CKA_ID, hex(keyId)}, {CKA_LABEL, hex(c.storedLabel)}, {CKA_TOKEN, yes}, {CKA_PRIVATE, yes},
                  {CKA_SENSITIVE, yes}, {CKA_DECRYPT, yes}, {CKA_SIGN, yes}, {CKA_UNWRAP, yes}}));
    const auto logins = calls(module, "C_Login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(calls(module, "C_OpenSession")[0]["flags"], CKF_SERIAL_SESSION | CKF_RW_SESSION);
  }
  EXPECT_NE(identifiers[0].substr(0, 4), identifiers[1].substr(0, 4));
}

TEST_F(P11Fault, CertificateTemplateHasElevenAttributesOnlyForAT) {
  FaultModule module(dir.path(), "import", withSlot(json::object()));
  const Tool tool = toolWith(module);
  const std::string der = "\x30\x03\x02\x01\x05";
  const std::string id = std::string("ab\0c", 4);
  const std::string common = ulongHex(CKC_X_509) + hex(der) + "01" + ulongHex(CKO_CERTIFICATE) + hex(id) + hex("lbl");
  for (const char* code : {"ET", "AT"}) {
    SCOPED_TRACE(code);
    module.clearCalls();
    EXPECT_EQ(tool.run({"pkcs11", "repo", "importCertificate", code, "0A1B", base64(id), "lbl", "1", base64(der)}),
              (json{{"success", "certificado adicionado com sucesso: " + base64(id)}}));
    const auto created = calls(module, "C_CreateObject");
    ASSERT_EQ(created.size(), 1u);
    std::vector<unsigned long> types;
    std::string values;
    for (const auto& [type, value] : attributes(created[0]["template"])) {
      types.push_back(type);
      values += value;
    }
    std::vector<unsigned long> expectedTypes = {CKA_CERTIFICATE_TYPE, CKA_VALUE, CKA_TOKEN, CKA_CLASS, CKA_ID, CKA_LABEL};
    std::string expectedValues = common;
    if (std::string(code) == "AT") {
      expectedTypes.insert(expectedTypes.end(), {CKA_PRIVATE, CKA_MODIFIABLE, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_SUBJECT});
      expectedValues += "00" "01" + hex("Temporary") + "01" + hex("/CN=lbl");
    }
    EXPECT_EQ(types, expectedTypes);
    EXPECT_EQ(values, expectedValues);
  }
}

TEST_F(P11Fault, ObjectListingGroupsKeyObjectsByIdentifier) {
  const json objects = {
      {{"slot", 1}, {"class", 3}, {"id", "010203"}, {"label", "priv"}},
      {{"slot", 1}, {"class", 2}, {"id", "010203"}, {"label", "pub"}},
      {{"slot", 1}, {"class", 1}, {"id", "010203"}, {"label", "cert"}, {"value", "3000"}},
      {{"slot", 1}, {"class", 3}, {"id", "09"}, {"label", "lonely"}},
      {{"slot", 1}, {"class", 4}, {"id", "09"}, {"label", "secret"}},
  };
  FaultModule module(dir.path(), "objects", withSlot({{"objects", objects}}));
  EXPECT_EQ(toolWith(module).run({"pkcs11", "list", "objects", "ET", "0A1B", "1"}),
            (json{{"success",
                   {{{"certificate", true}, {"id", "AQID"}, {"label", "cert"}, {"privateKey", true}, {"publicKey", true}},
                    {{"certificate", false}, {"id", "CQ=="}, {"label", "lonely"}, {"privateKey", true},
                     {"publicKey", false}}}}}));
}

TEST_F(P11Fault, AllTypesListsEveryWorkingModuleAndFinalisesEachOnce) {
  SoftHsm hsm(dir.path());
  const std::string softSerial = hsm.initToken("Soft");
  const json certificateAndKey = json::array({
      {{"slot", 1}, {"class", CKO_CERTIFICATE}, {"id", hex("k1")}, {"value", "3000"}},
      {{"slot", 1}, {"class", CKO_PRIVATE_KEY}, {"id", hex("k1")}},
  });
  FaultModule working(dir.path(), "working", withSlot({{"objects", certificateAndKey}}));
  FaultModule failingInit(dir.path(), "failinginit", withSlot({{"rv", {{"C_Initialize", 6}}}}, faultSlot(1, "0C")));
  json removed = faultSlot(1, "0D");
  removed["tokenInfoRv"] = CKR_TOKEN_NOT_PRESENT;
  FaultModule removedToken(dir.path(), "removed", withSlot(json::object(), removed));
  const Tool tool(dir.path(),
                  {{"GD", {(dir.path() / "nowhere.so").string(), kSoftHsmModule}},
                   {"ET", {working.path().string()}},
                   {"AT", {(dir.path() / "missing.so").string()}},
                   {"BR", {failingInit.path().string()}},
                   {"OB", {removedToken.path().string()}},
                   {"EP", {(dir.path() / "settings.json").string()}}},  // a file that is no library
                  hsm.env());
  const json listed = tool.run({"pkcs11", "list", "tokens", "ND"});
  std::vector<std::string> tokens;
  for (const auto& token : listed["success"]) tokens.push_back(token["type"].get<std::string>() + ":" + token["serial"].get<std::string>());
  EXPECT_EQ(tokens, (std::vector<std::string>{"GD:" + softSerial, "ET:0A1B"}));
  EXPECT_EQ(working.count("C_Finalize"), 1);
  EXPECT_EQ(removedToken.count("C_Finalize"), 1);
  EXPECT_EQ(failingInit.count("C_Initialize"), 1);
  EXPECT_EQ(failingInit.count("C_Finalize"), 0);
  EXPECT_EQ(failingInit.calls().size(), 1u);

  // Signing by thumbprint searches every module; the token gets the SHA-256 DigestInfo.
  working.clearCalls();
  const std::string thumbprint = hex(digest(EVP_sha1(), std::string("\x30\x00", 2)));
  EXPECT_EQ(tool.run({"pkcs11", "crypt", "sign", "ND", thumbprint, "Sha256", "1", base64("data"), "false"}),
            (json{{"success", base64(std::string(16, '\xa5'))}}));
  const auto signs = calls(working, "C_Sign");
  ASSERT_EQ(signs.size(), 2u);
  EXPECT_EQ(signs[1]["data"], "3031300d060960864801650304020105000420" + hex(digest(EVP_sha256(), "data")));
  EXPECT_EQ(calls(working, "C_SignInit")[0]["mechanism"], CKM_RSA_PKCS);

  // A group that does not exist still loads and finalises the modules.
  working.clearCalls();
  EXPECT_EQ(tool.run({"pkcs11", "foo", "bar", "ET"}), error("Tipo de sub-comando nao encontrado"));
  EXPECT_EQ(working.count("C_Initialize"), 1);
  EXPECT_EQ(working.count("C_Finalize"), 1);
}

}  // namespace

namespace {

TEST_F(P11Fault, AModuleThatWantsTheSubjectGetsTheCertificatesOwn) {
  const fs::path pem = dir.path() / "c.pem", der = dir.path() / "c.der";
  run("openssl", {"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", (dir.path() / "k").string(), "-out",
                  pem.string(), "-subj", "/CN=Subject Here"});
  run("openssl", {"x509", "-in", pem.string(), "-outform", "DER", "-out", der.string()});
  FaultModule module(dir.path(), "strict", withSlot({{"rv", {{"C_CreateObject", CKR_TEMPLATE_INCOMPLETE}}}}));
  const Tool tool = toolWith(module);
  struct Case {
    std::string certificate;
    std::size_t attempts;
  };
  for (const Case& c : {Case{readText(der), 2}, Case{"not a certificate", 1}}) {
    module.clearCalls();
    EXPECT_EQ(tool.run({"pkcs11", "repo", "importCertificate", "ET", "0A1B", "aWQ=", "l", "1", base64(c.certificate)}),
              error("Erro na importação do certificado: 208"));
    const auto created = calls(module, "C_CreateObject");
    ASSERT_EQ(created.size(), c.attempts);
    if (c.attempts == 2) {
      const auto retried = attributes(created[1]["template"]);
      ASSERT_EQ(retried.size(), 7u);
      EXPECT_EQ(retried[6].first, CKA_SUBJECT);
      EXPECT_NE(retried[6].second.find(hex("Subject Here")), std::string::npos);
    }
  }
}

}  // namespace
