// The store's eToken provider through the real token tool: its containers are the key pairs of a
// SoftHSM2 token (module code "ET"), certificates go onto the token and into "MY", and signing
// asks the token PIN through a scripted askpass program.
#include <gtest/gtest.h>

#include "p11_fixtures.h"

namespace {

using nlohmann::json;
using namespace p11test;

constexpr const char* kEToken = "eToken Base Cryptographic Provider";
const std::string kPinBox = "PIN necessário|Digite seu PIN\n";

json error(const std::string& text) { return {{"error", text}}; }
std::string success(const json& result) {
  EXPECT_TRUE(result.contains("success")) << result.dump();
  return result.value("success", std::string());
}

class ETokenProvider : public ::testing::Test {
 protected:
  ETokenProvider() : hsm(dir.path()), serial(hsm.initToken("eToken")) {
    writeText(answers, "");
    writeText(prompts, "");
    writeText(settings, json{{"pkcs11", {{"modules", {{"ET", kSoftHsmModule}}}}},
                             {"capi", {{"dataDir", (dir.path() / "capi").string()}}}}
                            .dump());
  }

  Env env() const {
    Env all = hsm.env();
    all.insert(all.end(), {{"MIRELOK_CONFIG", settings.string()},
                           {"MIRELOK_ASKPASS", std::string(MIRELOK_SOURCE_DIR) + "/src/testing/scripted-askpass"},
                           {"MIRELOK_TEST_ASKPASS_ANSWERS", answers.string()},
                           {"MIRELOK_TEST_ASKPASS_RECORD", prompts.string()}});
    return all;
  }
  json dravik(const std::vector<std::string>& words, const std::vector<std::string>& pinAnswers = {}) const {
    std::string text;
    for (const auto& line : pinAnswers) text += line + "\n";
    writeText(answers, text);
    const auto output = run(std::string(MIRELOK_BIN_DIR) + "/dravik", words, env());
    return json::parse(output.out, nullptr, false);
  }
  std::string takePrompts() const {
    const std::string shown = readText(prompts);
    writeText(prompts, "");
    return shown;
  }
  ProcessOutput pkcs11Tool(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--module", kSoftHsmModule});
    return run("pkcs11-tool", args, hsm.env());
  }
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }

  // A key pair made by the token tool; returns its identifier text (the container name).
  std::string makeKey(const std::string& label) const {
    return unbase64(success(dravik({"pkcs11", "repo", "createKeyPair", "ET", serial, label, "2048", kUserPin})));
  }
  // A certificate for the token key with this CKA_ID, issued by a throwaway authority; DER base64.
  std::string certificateFor(const std::string& id, const std::string& name) const {
    run("pkcs11-tool", {"--module", kSoftHsmModule, "--read-object", "--type", "pubkey", "--id", hex(id), "-o",
                        path(name + ".pub.der")},
        hsm.env());
    run("openssl", {"pkey", "-pubin", "-inform", "DER", "-in", path(name + ".pub.der"), "-out", path(name + ".pub")});
    run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out", path("ca.pem"),
                    "-subj", "/CN=Authority", "-days", "2"});
    run("openssl", {"x509", "-new", "-CA", path("ca.pem"), "-CAkey", path("ca.key"), "-force_pubkey",
                    path(name + ".pub"), "-subj", "/CN=" + name, "-days", "2", "-out", path(name + ".pem")});
    run("openssl", {"x509", "-in", path(name + ".pem"), "-outform", "DER", "-out", path(name + ".der")});
    return base64(readText(dir.path() / (name + ".der")));
  }
  std::string thumbprintOf(const std::string& name) const {
    const auto out = run("openssl", {"x509", "-in", path(name + ".pem"), "-noout", "-fingerprint", "-sha1"}).out;
    std::string digits;
    for (char c : out.substr(out.find('=') + 1)) {
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::tolower(c));
    }
    return digits;
  }

  TempDir dir{"etoken-provider"};
  SoftHsm hsm;
  std::string serial;
  fs::path answers = dir.path() / "answers";
  fs::path prompts = dir.path() / "prompts";
  fs::path settings = dir.path() / "settings.json";
};

TEST_F(ETokenProvider, ListedWhenItsModuleIsThereAndItsContainersAreTheTokensKeyPairs) {
  EXPECT_NE(success(dravik({"capi", "list", "csp"})).find(R"({"cspname":"eToken Base Cryptographic Provider","csptype":1})"),
            std::string::npos);
  EXPECT_EQ(dravik({"capi", "list", "listContainer", kEToken, "1"}), json({{"success", "null"}}));

  const std::string first = makeKey("first");
  // A key made by other software, with a binary CKA_ID.
  ASSERT_EQ(pkcs11Tool({"--login", "--pin", kUserPin, "--keypairgen", "--key-type", "rsa:1024", "--id", "01ff",
                        "--label", "other"})
                .exitStatus,
            0);
  const json listed = json::parse(success(dravik({"capi", "list", "listContainer", kEToken, "1"})));
  std::vector<std::string> names;
  for (const auto& entry : listed) names.push_back(entry["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"#01ff", first}));
  EXPECT_EQ(dravik({"capi", "list", "countContainer", kEToken, "1"}), json({{"success", "2"}}));
  EXPECT_EQ(takePrompts(), "");  // listing needs no login

  // A certificate put next to a key by other means reaches "MY" once the provider sees the token,
  // as certificate propagation does; a certificate without a key stays out.
  const std::string certificate = certificateFor(first, "Propagated");
  ASSERT_EQ(success(dravik({"pkcs11", "repo", "importCertificate", "ET", serial, base64(first), "first", kUserPin,
                             certificate})),
            "certificado adicionado com sucesso: " + base64(first));
  certificateFor(first, "Lonely");
  ASSERT_EQ(pkcs11Tool({"--login", "--pin", kUserPin, "--write-object", path("Lonely.der"), "--type", "cert",
                        "--id", "0202", "--label", "lonely"})
                .exitStatus,
            0);
  const fs::path my = dir.path() / "capi" / "my";
  EXPECT_FALSE(fs::exists(my));
  dravik({"capi", "list", "listContainer", kEToken, "1"});
  ASSERT_TRUE(fs::exists(my / (thumbprintOf("Propagated") + ".json")));
  EXPECT_EQ(json::parse(readText(my / (thumbprintOf("Propagated") + ".json")))["keyProvInfo"]["container"], first);
  EXPECT_EQ(std::distance(fs::directory_iterator(my), fs::directory_iterator()), 1);

  // Without the module the provider is not there.
  writeText(settings, json{{"pkcs11", {{"modules", {{"ET", path("absent.so")}}}}},
                           {"capi", {{"dataDir", path("capi")}}}}
                          .dump());
  EXPECT_EQ(success(dravik({"capi", "list", "csp"})).find("eToken"), std::string::npos);
}

TEST_F(ETokenProvider, ImportWritesTheCertificateNextToItsKeyAndIntoMy) {
  const std::string container = makeKey("signer");
  const std::string other = makeKey("other");
  const std::string certificate = certificateFor(container, "Signer");
  const std::string otherCertificate = certificateFor(other, "Other");

  // Not this container's key: refused, nothing written, no PIN asked.
  EXPECT_EQ(dravik({"capi", "repo", "importCertificate", kEToken, "1", container, otherCertificate}, {kUserPin}),
            error("acceptPKCS7 - Operacao cancelada ou token bloqueado"));
  EXPECT_EQ(pkcs11Tool({"--list-objects", "--type", "cert"}).out, "");
  EXPECT_FALSE(fs::exists(dir.path() / "capi" / "my"));
  EXPECT_EQ(dravik({"capi", "repo", "importCertificate", kEToken, "1", "no such container", certificate}),
            error("acceptPKCS7 - Erro recuperando Contexto criptografico. Valide o nome do container e o Provider"));
  EXPECT_EQ(takePrompts(), "");

  // The PIN box cancelled: nothing written either.
  EXPECT_EQ(dravik({"capi", "repo", "importCertificate", kEToken, "1", container, certificate}, {"<cancel>"}),
            error("acceptPKCS7 - Operacao cancelada ou token bloqueado"));
  EXPECT_EQ(pkcs11Tool({"--list-objects", "--type", "cert"}).out, "");

  // Twice: one object on the token, with the key's CKA_ID and label, and one entry in "MY".
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dravik({"capi", "repo", "importCertificate", kEToken, "1", container, certificate}, {kUserPin}),
              json({{"success", R"({"result":"ok"})"}}));
  }
  EXPECT_EQ(takePrompts(), kPinBox + kPinBox + kPinBox);
  const std::string objects = pkcs11Tool({"--list-objects", "--type", "cert"}).out;
  EXPECT_EQ(objects.find("Certificate Object"), objects.rfind("Certificate Object")) << objects;
  EXPECT_NE(objects.find("label:      signer"), std::string::npos) << objects;
  EXPECT_NE(objects.find("ID:         " + hex(container)), std::string::npos) << objects;
  const json stored = json::parse(readText(dir.path() / "capi" / "my" / (thumbprintOf("Signer") + ".json")));
  EXPECT_EQ(stored["keyProvInfo"], json({{"container", container}, {"flags", 0}, {"keySpec", 1}, {"provType", 1},
                                         {"provider", kEToken}}));
}

TEST_F(ETokenProvider, SigningByThumbprintLogsInOnceWithThePinOfTheBox) {
  const std::string container = makeKey("signer");
  ASSERT_EQ(success(dravik({"capi", "repo", "importCertificate", kEToken, "1", container,
                             certificateFor(container, "Signer")},
                            {kUserPin})),
            R"({"result":"ok"})");
  takePrompts();
  const std::string thumbprint = thumbprintOf("Signer");
  run("openssl", {"x509", "-in", path("Signer.pem"), "-pubkey", "-noout", "-out", path("signer.pub")});

  // Three items, one PIN box; each signature verifies with the certificate's key.
  json items = json::array();
  for (const char* text : {"one", "two", "three"}) items.push_back({{"id", text}, {"value", base64(text)}, {"hashedData", false}});
  const json signedItems =
      json::parse(success(dravik({"capi", "crypt", "signList", thumbprint, "sha512", base64(items.dump())}, {kUserPin})));
  EXPECT_EQ(takePrompts(), kPinBox);
  ASSERT_EQ(signedItems.size(), 3u);
  for (const auto& item : signedItems) {
    writeText(dir.path() / "data", unbase64(item["data"]));
    writeText(dir.path() / "sig", unbase64(item["signed"]));
    EXPECT_EQ(run("openssl", {"dgst", "-sha512", "-verify", path("signer.pub"), "-signature", path("sig"), path("data")})
                  .exitStatus,
              0)
        << item.dump();
  }

  struct Case {
    std::string answer;
    json expected;
  };
  const std::vector<Case> failures = {
      {"<cancel>", error("Err CryptSignHash Err 2148532334")},  // SCARD_W_CANCELLED_BY_USER
      {"9999", error("Err CryptSignHash Err 2148532331")},      // SCARD_W_WRONG_CHV
  };
  for (const auto& c : failures) {
    EXPECT_EQ(dravik({"capi", "crypt", "sign", thumbprint, "sha256", base64("x"), "false"}, {c.answer}), c.expected)
        << c.answer;
  }

  // The token pulled out: the key behind the certificate is gone.
  fs::remove_all(dir.path() / "tokens");
  fs::create_directories(dir.path() / "tokens");
  EXPECT_EQ(dravik({"capi", "crypt", "sign", thumbprint, "sha256", base64("x"), "false"}, {kUserPin}),
            error("Err CryptAcquireContext1 - conjunto de chave nao encontrada = Err 2148073494"));
}

TEST_F(ETokenProvider, APinPadTokenIsNeverPromptedAndGetsTheNullLogin) {
  // A key made by openssl, placed on a fault-module token with a PIN pad.
  ASSERT_EQ(run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("pad.key"), "-out",
                            path("Pad.pem"), "-subj", "/CN=Pad", "-days", "2"})
                .exitStatus,
            0);
  std::string modulus = run("openssl", {"rsa", "-in", path("pad.key"), "-noout", "-modulus"}).out;
  modulus = modulus.substr(modulus.find('=') + 1);
  modulus.erase(modulus.find_last_not_of("\n") + 1);
  json slot = faultSlot(1, "0A1B");
  slot["pinPad"] = true;
  const std::string id = hex("pad-key");
  const json keyAttributes = {{"256", "0000000000000000"}, {"288", modulus}, {"290", "010001"}};
  const FaultModule module(dir.path(), "pinpad",
                           {{"slots", json::array({slot})},
                            {"objects", json::array({{{"slot", 1}, {"class", 2}, {"id", id}, {"label", "pad"},
                                                      {"attributes", keyAttributes}},
                                                     {{"slot", 1}, {"class", 3}, {"id", id}, {"label", "pad"}}})}});
  writeText(settings, json{{"pkcs11", {{"modules", {{"ET", module.path().string()}}}}},
                           {"capi", {{"dataDir", path("capi")}}}}
                          .dump());
  EXPECT_EQ(dravik({"capi", "list", "listContainer", kEToken, "1"}), json({{"success", R"([{"name":"pad-key"}])"}}));
  run("openssl", {"x509", "-in", path("Pad.pem"), "-outform", "DER", "-out", path("Pad.der")});
  EXPECT_EQ(dravik({"capi", "repo", "importCertificate", kEToken, "1", "pad-key", base64(readText(dir.path() / "Pad.der"))}),
            json({{"success", R"({"result":"ok"})"}}));
  const json signature = dravik({"capi", "crypt", "sign", thumbprintOf("Pad"), "sha256", base64("x"), "false"});
  EXPECT_EQ(unbase64(success(signature)), std::string(16, '\xa5'));  // what the fault module signs
  EXPECT_EQ(takePrompts(), "");
  int logins = 0;
  for (const auto& call : module.calls()) {
    if (call["fn"] != "C_Login") continue;
    ++logins;
    EXPECT_EQ(call["pinNull"], true);
  }
  EXPECT_EQ(logins, 2);  // one per command that logs in
}

}  // namespace
