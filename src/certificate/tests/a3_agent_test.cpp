// A3 enrollment through the real agent over real TLS: SoftHSM2 tokens made in a temporary
// folder stand for the vendors' tokens (codes GD, ET and AT all point at SoftHSM2), the fault
// module plays a PIN-pad token, a scripted askpass program answers every PIN box, and a test
// authority made with the openssl program issues the certificates.
#include <gtest/gtest.h>

#include <fstream>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "certificate/base64.h"
#include "p11_fixtures.h"
#include "test_identity.h"
#include "wss_client.h"

namespace {

using nlohmann::json;
using agent::test::AgentProcess;
using agent::test::AgentSetup;
using agent::test::WssClient;
namespace fs = std::filesystem;

constexpr const char* kEToken = "eToken Base Cryptographic Provider";
constexpr const char* kPinBox = "PIN necessário|Digite seu PIN\n";

std::string b64(std::string_view text) {
  return certificate::base64Encode(std::vector<std::uint8_t>(text.begin(), text.end()));
}
std::string unb64(const std::string& text) {
  auto decoded = certificate::base64Decode(text);
  EXPECT_TRUE(decoded) << text;
  return decoded ? std::string(decoded->begin(), decoded->end()) : std::string();
}

class A3Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    serial_ = hsm_.initToken("A3 Token");
    writeAnswers({});
    p11test::writeText(prompts_, "");
    // The authority that issues the certificates.
    ASSERT_EQ(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out",
                       path("ca.pem"), "-subj", "/CN=A3 Test Authority", "-days", "2"})
                  .exitStatus,
              0);
  }

  // The agent with these settings for the token codes (defaults: GD, ET and AT on SoftHSM2).
  void startAgent(json modules = json(), std::vector<std::pair<std::string, std::string>> env = {}) {
    if (modules.is_null()) {
      modules = {{"GD", p11test::kSoftHsmModule}, {"ET", p11test::kSoftHsmModule}, {"AT", p11test::kSoftHsmModule}};
    }
    env.emplace_back("SOFTHSM2_CONF", hsm_.conf().string());
    env.emplace_back("MIRELOK_ASKPASS", std::string(MIRELOK_SOURCE_DIR) + "/src/testing/scripted-askpass");
    env.emplace_back("MIRELOK_TEST_ASKPASS_ANSWERS", answers_.string());
    env.emplace_back("MIRELOK_TEST_ASKPASS_RECORD", prompts_.string());
    if (std::none_of(env.begin(), env.end(), [](const auto& kv) { return kv.first == "PATH_DRAVIKEXE"; })) {
      env.emplace_back("PATH_DRAVIKEXE", std::string(MIRELOK_BIN_DIR) + "/");
    }
    AgentSetup setup;
    setup.env = env;
    agent_.emplace(std::move(setup));
    json settings = json::parse(agent_->defaultSettings());
    settings["capi"]["dataDir"] = (agent_->root / "capi").string();
    settings["pkcs11"]["modules"] = modules;
    p11test::writeText(agent_->root / "settings.json", settings.dump());
    ASSERT_TRUE(agent_->start() && agent_->waitReady()) << agent_->stderrText();
    auto client = WssClient::connect(agent_->port, agent::test::testIdentity().caPem);
    ASSERT_TRUE(client) << client.error().error;
    client_ = std::move(*client);
  }

  json ask(const std::string& action, const json& content) {
    const json request = {{"plugin", "listener-crypto"}, {"action", action}, {"nonce", ++nonce_},
                          {"content", content.dump()}};
    EXPECT_TRUE(client_->sendText(request.dump()));
    auto answer = client_->read(std::chrono::seconds(60));
    EXPECT_TRUE(answer.text) << answer.error;
    auto parsed = json::parse(answer.data, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << answer.data;
    return parsed;
  }
  json askOk(const std::string& action, const json& content) {
    json answer = ask(action, content);
    EXPECT_EQ(answer["error"], json::object()) << answer.dump();
    return answer.value("content", json());
  }
  // The status and message of an answer that must fail.
  std::pair<int, std::string> askError(const std::string& action, const json& content) {
    json answer = ask(action, content);
    EXPECT_FALSE(answer.contains("content")) << answer.dump();
    return {answer["error"].value("id", 0), answer["error"].value("message", "")};
  }

  // The askpass answers for what comes next, and the boxes shown since the last call.
  void writeAnswers(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    p11test::writeText(answers_, text);
  }
  std::string takePrompts() {
    const std::string shown = p11test::readText(prompts_);
    p11test::writeText(prompts_, "");
    return shown;
  }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  p11test::ProcessOutput openssl(const std::vector<std::string>& args) const { return p11test::run("openssl", args); }
  std::string pkcs11ToolObjects() const {
    return p11test::run("pkcs11-tool", {"--module", p11test::kSoftHsmModule, "--list-objects"}, hsm_.env()).out;
  }

  // The authority's certificate for the request (PEM text, as a page would send it back).
  std::string issue(const std::string& csrBase64, const std::string& name) {
    p11test::writeText(dir_.path() / (name + ".csr.der"), unb64(csrBase64));
    EXPECT_EQ(openssl({"x509", "-req", "-inform", "DER", "-in", path(name + ".csr.der"), "-CA", path("ca.pem"),
                       "-CAkey", path("ca.key"), "-days", "2", "-out", path(name + ".pem")})
                  .exitStatus,
              0);
    return p11test::readText(dir_.path() / (name + ".pem"));
  }

  // openssl req -verify of the request, and its subject as openssl prints it.
  std::pair<bool, std::string> verifyRequest(const std::string& csrBase64) {
    p11test::writeText(dir_.path() / "check.csr", unb64(csrBase64));
    const auto verified = openssl({"req", "-inform", "DER", "-in", path("check.csr"), "-verify", "-noout"});
    const auto subject = openssl({"req", "-inform", "DER", "-in", path("check.csr"), "-noout", "-subject", "-nameopt",
                                  "RFC2253,-esc_msb"});
    return {verified.exitStatus == 0 && verified.err.find("verify OK") != std::string::npos, subject.out};
  }

  // A PKCS#1 v1.5 signature checked against a certificate's key.
  bool verifiesWith(const std::string& certificatePem, const std::string& data, const std::string& signature) {
    p11test::writeText(dir_.path() / "cert.pem", certificatePem);
    p11test::writeText(dir_.path() / "data.bin", data);
    p11test::writeText(dir_.path() / "sig.bin", unb64(signature));
    openssl({"x509", "-in", path("cert.pem"), "-pubkey", "-noout", "-out", path("pub.pem")});
    return openssl({"dgst", "-sha256", "-verify", path("pub.pem"), "-signature", path("sig.bin"), path("data.bin")})
               .exitStatus == 0;
  }

  json token(const std::string& type) const { return {{"type", type}, {"serial", serial_}}; }

  p11test::TempDir dir_{"a3-agent-test"};
  p11test::SoftHsm hsm_{dir_.path()};
  fs::path answers_ = dir_.path() / "askpass-answers";
  fs::path prompts_ = dir_.path() / "askpass-prompts";
  std::string serial_;
  std::optional<AgentProcess> agent_;
  std::unique_ptr<WssClient> client_;
  std::int64_t nonce_ = 0;
};

// Page's PEM: header, footer and the two-character "\n" sequences between the lines.
std::string asPagePem(const std::string& pem) {
  std::string out;
  for (char c : pem) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

TEST_F(A3Agent, GdTokenGeneratesBindsAndSignsWithThePinOfTheAgentsBox) {
  startAgent();
  struct Case {
    std::string algorithm;  // empty: left out, which means Sha256
    std::string declared;
  };
  const std::vector<Case> cases = {
      {"sha1", "sha1WithRSAEncryption"}, {"sha512", "sha512WithRSAEncryption"}, {"", "sha256WithRSAEncryption"}};
  json generated;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    writeAnswers({p11test::kUserPin});
    json request = {{"token", token("GD")}, {"container", "ana"}, {"commonName", "Ana Souza:12345678900"}};
    if (!c.algorithm.empty()) request["algorithm"] = c.algorithm;
    generated = askOk("Plugin.A3GenKeyAndCSR", request);
    EXPECT_EQ(takePrompts(), kPinBox);  // the agent's box, once; the tool gets the PIN from the agent
    EXPECT_FALSE(generated.contains("container"));
    const auto [verified, subject] = verifyRequest(generated.value("csr", ""));
    EXPECT_TRUE(verified);
    EXPECT_EQ(subject, "subject=CN=Ana Souza:12345678900\n");
    p11test::writeText(dir_.path() / "alg.csr", unb64(generated.value("csr", "")));
    EXPECT_NE(openssl({"req", "-inform", "DER", "-in", path("alg.csr"), "-noout", "-text"})
                  .out.find("Signature Algorithm: " + c.declared),
              std::string::npos);
  }

  // Bind the last key's certificate: it lands next to the key, with the key's CKA_ID.
  const std::string keyId = generated["id"];
  const std::string pem = issue(generated["csr"], "gd");
  writeAnswers({p11test::kUserPin});
  const json bound = askOk("Plugin.A3BindPEM", {{"token", token("GD")}, {"id", keyId}, {"container", "ana"},
                                                {"pem", asPagePem(pem)}});
  EXPECT_EQ(bound["content"], "certificado adicionado com sucesso: " + keyId);
  const std::string objects = pkcs11ToolObjects();
  const auto certificateAt = objects.find("Certificate Object");
  ASSERT_NE(certificateAt, std::string::npos) << objects;
  EXPECT_NE(objects.find("ID:         " + p11test::hex(unb64(keyId)), certificateAt), std::string::npos) << objects;

  // Sign with the key, by its identifier.
  writeAnswers({p11test::kUserPin});
  const json signature = askOk("Plugin.A3SignPKCS1", {{"token", token("GD")},
                                                      {"signPKCS1", {{"id", keyId}, {"data", b64("contract")}}}});
  EXPECT_TRUE(verifiesWith(pem, "contract", signature.value("signature", "")));
  EXPECT_EQ(takePrompts(), std::string(kPinBox) + kPinBox);
}

TEST_F(A3Agent, ETokenChainRunsThroughTheETokenProvider) {
  startAgent();
  // The agent asks nothing for "ET": the tool asks the PIN for each login (key pair, signature).
  writeAnswers({p11test::kUserPin, p11test::kUserPin});
  const json generated = askOk("Plugin.A3GenKeyAndCSR", {{"token", token("ET")}, {"container", "eve"},
                                                         {"commonName", "Eve Token"}, {"keySize", 2048}});
  EXPECT_EQ(takePrompts(), std::string(kPinBox) + kPinBox);
  // The new container is the key pair just made, named by its CKA_ID.
  const std::string container = generated.value("container", "");
  EXPECT_EQ(container, unb64(generated["id"]));
  EXPECT_TRUE(verifyRequest(generated["csr"]).first);

  const std::string pem = issue(generated["csr"], "et");
  writeAnswers({p11test::kUserPin});  // the provider's own PIN box
  const json bound = askOk("Plugin.A3BindPEM", {{"token", token("ET")},
                                                {"provider", {{"name", kEToken}, {"type", "1"}, {"container", container}}},
                                                {"pem", asPagePem(pem)}});
  EXPECT_EQ(bound["content"], R"({"result":"ok"})");
  EXPECT_EQ(takePrompts(), kPinBox);
  EXPECT_NE(pkcs11ToolObjects().find("Certificate Object"), std::string::npos);

  // The certificate shows in the user's store and signs through the provider.
  p11test::writeText(dir_.path() / "et.der", "");
  openssl({"x509", "-in", path("et.pem"), "-outform", "DER", "-out", path("et.der")});
  const std::string thumbprint = [&] {
    const auto out = openssl({"x509", "-in", path("et.pem"), "-noout", "-fingerprint", "-sha1"}).out;
    std::string digits;
    for (char c : out.substr(out.find('=') + 1)) {
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::tolower(c));
    }
    return digits;
  }();
  const json listed = askOk("Plugin.ListCertificates", json::object());
  bool shown = false;
  for (const auto& entry : listed["certificates"]) shown = shown || entry["thumbprint"] == thumbprint;
  EXPECT_TRUE(shown) << listed.dump();

  writeAnswers({p11test::kUserPin});
  const json signedData = askOk("Plugin.SignPKCS7", {{"thumbprint", thumbprint}, {"alg", "sha256"},
                                                     {"data", {{{"value", b64("eToken document")}, {"id", "1"},
                                                                {"hashedData", false}}}}});
  ASSERT_EQ(signedData["signatures"].size(), 1u) << signedData.dump();
  p11test::writeText(dir_.path() / "sd.der", unb64(signedData["signatures"][0]["signed"]));
  const auto verified = openssl({"cms", "-verify", "-inform", "DER", "-in", path("sd.der"), "-binary", "-CAfile",
                                 path("ca.pem")});
  EXPECT_EQ(verified.exitStatus, 0) << verified.err;
  EXPECT_EQ(verified.out, "eToken document");
  EXPECT_EQ(takePrompts(), kPinBox);
}

TEST_F(A3Agent, TypesOutsideThePinListLeaveThePinToTheTokenSide) {
  // "AT" on SoftHSM2 (no PIN pad): the agent passes "ND", the tool asks. "OB" on a PIN-pad
  // token: nobody asks, the module is handed the null PIN.
  json pad = p11test::faultSlot(1, "0A1B");
  pad["pinPad"] = true;
  const p11test::FaultModule pinPad(dir_.path(), "pinpad",
                                    {{"slots", json::array({pad})},
                                     {"objects", json::array({{{"slot", 1}, {"class", 3}, {"id", p11test::hex("k1")},
                                                               {"label", "k"}}})}});
  startAgent({{"AT", p11test::kSoftHsmModule}, {"OB", pinPad.path().string()}});

  writeAnswers({p11test::kUserPin, p11test::kUserPin});
  const json generated = askOk("Plugin.A3GenKeyAndCSR", {{"token", token("AT")}, {"commonName", "At User"}});
  EXPECT_TRUE(verifyRequest(generated.value("csr", "")).first);
  EXPECT_EQ(takePrompts(), std::string(kPinBox) + kPinBox);  // the tool's two logins

  const json signature = askOk("Plugin.A3SignPKCS1",
                               {{"token", {{"type", "OB"}, {"serial", "0A1B"}}},
                                {"signPKCS1", {{"id", b64("k1")}, {"data", b64("x")}, {"alg", "Sha256"}}}});
  EXPECT_FALSE(signature.value("signature", "").empty());
  EXPECT_EQ(takePrompts(), "");
  int logins = 0;
  for (const auto& call : pinPad.calls()) {
    if (call["fn"] != "C_Login") continue;
    ++logins;
    EXPECT_EQ(call["pinNull"], true);
  }
  EXPECT_EQ(logins, 1);
}

TEST_F(A3Agent, BadInputGetsItsAnswerAndTheAgentKeepsServing) {
  json full = p11test::faultSlot(1, "0A1B");
  full["freePublicMemory"] = 7168;
  full["pinPad"] = true;
  const p11test::FaultModule fullToken(dir_.path(), "full", {{"slots", json::array({full})}});
  startAgent({{"GD", p11test::kSoftHsmModule}, {"ET", p11test::kSoftHsmModule}, {"AT", fullToken.path().string()}});
  const std::string toolError = "Error execute dravik.exe: ";

  // A key to bind certificates to.
  writeAnswers({p11test::kUserPin});
  const json generated = askOk("Plugin.A3GenKeyAndCSR", {{"token", token("GD")}, {"commonName", "Key Owner"}});
  const std::string keyId = generated["id"];
  takePrompts();

  // A certificate for another key: refused before anything is written.
  ASSERT_EQ(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("other.key"), "-out",
                     path("other.pem"), "-subj", "/CN=Other", "-days", "2"})
                .exitStatus,
            0);
  const std::string otherPem = p11test::readText(dir_.path() / "other.pem");

  struct Case {
    std::string name;
    std::vector<std::string> answers;
    std::string action;
    json content;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"content that does not decode", {}, "Plugin.A3GenKeyAndCSR", "not an object", 400,
       "Error parse content msg: json: cannot unmarshal string into Go value of type model.RequestGenKeyAndCSR"},
      {"cancelled PIN box", {"<cancel>"}, "Plugin.A3GenKeyAndCSR", {{"token", token("GD")}}, 400,
       "Error get password: cancel button was pressioned"},
      {"cancelled PIN box (sign)", {"<cancel>"}, "Plugin.A3SignPKCS1",
       {{"token", token("GD")}, {"signPKCS1", {{"id", keyId}, {"data", b64("x")}}}}, 400,
       "Error get password: cancel button was pressioned"},
      {"wrong PIN", {"9999"}, "Plugin.A3SignPKCS1",
       {{"token", token("GD")}, {"signPKCS1", {{"id", keyId}, {"data", b64("x")}}}}, 500,
       toolError + "Erro no Login - Pin incorreto"},
      {"unknown token type", {}, "Plugin.A3GenKeyAndCSR", {{"token", {{"type", "XX"}, {"serial", serial_}}}}, 500,
       toolError + "Token Type ou Serial invalido"},
      {"unknown serial", {p11test::kUserPin}, "Plugin.A3BindPEM",
       {{"token", {{"type", "GD"}, {"serial", "0000000000000000"}}}, {"id", keyId}, {"pem", otherPem}}, 500,
       toolError + "Token Type ou Serial invalido"},
      {"certificate for another key", {p11test::kUserPin}, "Plugin.A3BindPEM",
       {{"token", token("GD")}, {"id", keyId}, {"pem", asPagePem(otherPem)}}, 500,
       toolError + "Erro na importação do certificado: o certificado nao corresponde a chave do token"},
      {"certificate for another key (eToken)", {p11test::kUserPin}, "Plugin.A3BindPEM",
       {{"token", token("ET")},
        {"provider", {{"name", kEToken}, {"type", "1"}, {"container", unb64(keyId)}}},
        {"pem", asPagePem(otherPem)}},
       500, toolError + "acceptPKCS7 - Operacao cancelada ou token bloqueado"},
      {"full token", {}, "Plugin.A3GenKeyAndCSR", {{"token", {{"type", "AT"}, {"serial", "0A1B"}}}}, 500,
       toolError + "Token nao possui espaco suficiente para criacao de chave e posterior importacao de certificado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAnswers(c.answers);
    const json content = c.content.is_string() ? json(c.content) : c.content;
    const auto [status, message] = askError(c.action, content);
    EXPECT_EQ(status, c.status);
    if (c.name == "content that does not decode") {
      EXPECT_EQ(message.rfind("Error parse content msg: ", 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  // Nothing was written next to the key, and a CA-issued certificate still binds.
  EXPECT_EQ(pkcs11ToolObjects().find("Certificate Object"), std::string::npos);
  writeAnswers({p11test::kUserPin});
  const std::string pem = issue(generated["csr"], "ok");
  EXPECT_EQ(askOk("Plugin.A3BindPEM", {{"token", token("GD")}, {"id", keyId}, {"pem", pem}})["content"],
            "certificado adicionado com sucesso: " + keyId);

  // The token pulled out between two actions: the next one cannot find it.
  fs::remove_all(dir_.path() / "tokens");
  fs::create_directories(dir_.path() / "tokens");
  writeAnswers({p11test::kUserPin});
  EXPECT_EQ(askError("Plugin.A3SignPKCS1", {{"token", token("GD")}, {"signPKCS1", {{"id", keyId}, {"data", b64("x")}}}}),
            std::make_pair(500, toolError + "Token Type ou Serial invalido"));
}

TEST_F(A3Agent, AnUnusableKeyAnswerEndsTheGeneration) {
  // A scripted tool in place of the real one: a key identifier, then the modulus and signature
  // texts of each case (files beside the script).
  const fs::path tool = dir_.write("tool/dravik", R"sh(#!/bin/sh
dir=$(dirname "$0")
case "$3" in
  createKeyPair) printf '{"success": "a2V5"}' ;;
  getPublicKey) printf '{"success": "%s"}' "$(cat "$dir/modulus")" ;;
  signWithKeyId) printf '{"success": "%s"}' "$(cat "$dir/signature")" ;;
  *) printf '{"error": "unexpected %s"}' "$3" ;;
esac
)sh",
                                     true);
  startAgent(json(), {{"PATH_DRAVIKEXE", tool.parent_path().string() + "/"}});
  struct Case {
    std::string modulus, signature, message;
  };
  const std::string modulus = b64(std::string(128, '\xc1'));
  const std::vector<Case> cases = {
      {"no*base64", "AAAA", "Error decode from public key string: illegal base64 data at input byte 2"},
      // No public key under the identifier: no request can be built around nothing.
      {"", "AAAA", "Error decode from public key string: the token has no public key a2V5"},
      {"AAAA", "AAAA", "Error decode from public key string: not a usable RSA public key"},
      // No private key under the identifier: the tool signs nothing, and no unsigned request goes out.
      {modulus, "", "Error execute dravik.exe: the token has no private key a2V5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    p11test::writeText(tool.parent_path() / "modulus", c.modulus);
    p11test::writeText(tool.parent_path() / "signature", c.signature);
    writeAnswers({p11test::kUserPin});
    EXPECT_EQ(askError("Plugin.A3GenKeyAndCSR", {{"token", token("GD")}}), std::make_pair(500, c.message));
  }
}

TEST_F(A3Agent, ToolWordsCarryTheDefaultsTheNoPinWordAndTheHashedFlag) {
  // A scripted tool that records its words: no "keySize" asks for 2048 bits, no "algorithm" signs
  // with "Sha256", a type outside the PIN list gets "ND" (no box, nothing in DRAVIK_PIN), and
  // "hashedData" true reaches the tool as "true" with the data unchanged.
  const std::string modulus = b64(std::string(128, '\xc1'));
  const fs::path tool = dir_.write("tool/dravik", R"sh(#!/bin/sh
dir=$(dirname "$0")
echo "$* pin=${DRAVIK_PIN:-unset}" >> "$dir/words"
case "$3" in
  createKeyPair) printf '{"success": "a2V5"}' ;;
  getPublicKey) printf '{"success": ")sh" + modulus + R"sh("}' ;;
  signWithKeyId) printf '{"success": "c2lnbmVk"}' ;;
  *) printf '{"error": "unexpected %s"}' "$3" ;;
esac
)sh",
                                     true);
  startAgent(json(), {{"PATH_DRAVIKEXE", tool.parent_path().string() + "/"}});
  const json generated = askOk("Plugin.A3GenKeyAndCSR", {{"token", token("AT")}, {"container", "lbl"},
                                                         {"commonName", "Eve"}});
  EXPECT_EQ(generated["id"], "a2V5");
  const json signature = askOk("Plugin.A3SignPKCS1",
                               {{"token", token("AT")},
                                {"signPKCS1", {{"id", "a2V5"}, {"data", "ZGlnZXN0"}, {"hashedData", true}}}});
  EXPECT_EQ(signature["signature"], "c2lnbmVk");
  EXPECT_EQ(takePrompts(), "");

  std::vector<std::string> words;
  {
    std::ifstream in(tool.parent_path() / "words");
    for (std::string line; std::getline(in, line);) words.push_back(line);
  }
  ASSERT_EQ(words.size(), 4u);
  const std::string at = "AT " + serial_ + " ";
  EXPECT_EQ(words[0], "pkcs11 repo createKeyPair " + at + "lbl 2048 ND pin=unset");
  EXPECT_EQ(words[1], "pkcs11 repo getPublicKey " + at + "a2V5 ND pin=unset");
  EXPECT_EQ(words[2].rfind("pkcs11 crypt signWithKeyId " + at + "a2V5 Sha256 ND false MI", 0), 0u) << words[2];
  EXPECT_EQ(words[3], "pkcs11 crypt signWithKeyId " + at + "a2V5 Sha256 ND true ZGlnZXN0 pin=unset");
}

TEST_F(A3Agent, ETokenContainerIsTheFirstOneThatWasNotThereBefore) {
  // A scripted tool: the eToken container lists come from files, the first run before the key
  // pair, the second after it; the token's other answers are fixed.
  const std::string modulus = b64(std::string(128, '\xc1'));
  const fs::path tool = dir_.write("tool/dravik", R"sh(#!/bin/sh
dir=$(dirname "$0")
case "$3" in
  listContainer)
    if [ -e "$dir/listed" ]; then list="$dir/after"; else list="$dir/before"; touch "$dir/listed"; fi
    printf '{"success": "%s"}' "$(cat "$list")" ;;
  createKeyPair) printf '{"success": "a2V5"}' ;;
  getPublicKey) printf '{"success": ")sh" + modulus + R"sh("}' ;;
  signWithKeyId) printf '{"success": "AAAA"}' ;;
  *) printf '{"error": "unexpected %s"}' "$3" ;;
esac
)sh",
                                     true);
  startAgent(json(), {{"PATH_DRAVIKEXE", tool.parent_path().string() + "/"}});
  auto list = [](const std::vector<std::string>& names) {
    if (names.empty()) return std::string("null");
    std::string text = "[";
    for (const auto& name : names) text += (text.size() > 1 ? "," : "") + std::string("{\\\"name\\\":\\\"") + name + "\\\"}";
    return text + "]";
  };
  struct Case {
    std::vector<std::string> before, after;
    std::optional<std::string> container;
  };
  const std::vector<Case> cases = {
      {{"A", "B"}, {"A", "B", "C"}, "C"},
      {{"A", "B"}, {"C", "A", "D", "B"}, "C"},
      {{}, {"A"}, "A"},
      {{"A", "B"}, {"A", "B"}, std::nullopt},
      {{"A", "B"}, {"B"}, std::nullopt},
  };
  for (const auto& c : cases) {
    p11test::writeText(tool.parent_path() / "before", list(c.before));
    p11test::writeText(tool.parent_path() / "after", list(c.after));
    fs::remove(tool.parent_path() / "listed");
    const json generated = askOk("Plugin.A3GenKeyAndCSR", {{"token", token("ET")}, {"commonName", "Eve"}});
    EXPECT_EQ(generated["id"], "a2V5");
    EXPECT_TRUE(generated.contains("csr"));
    if (c.container) {
      EXPECT_EQ(generated.value("container", ""), *c.container) << generated.dump();
    } else {
      EXPECT_FALSE(generated.contains("container")) << generated.dump();
    }
  }
  EXPECT_EQ(takePrompts(), "");
}

}  // namespace
