// A1 enrollment through the real agent over real TLS: passwords come from a scripted askpass
// program, a test authority made with the openssl command issues the certificates, and OpenSSL,
// NSS's pk12util and mirelok-certstore read the PFX files the agent writes.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "platform/process.h"
#include "test_identity.h"
#include "testing/temp_folder.h"
#include "testing/virtual_display.h"
#include "wss_client.h"

namespace {

namespace fs = std::filesystem;
using agent::test::AgentProcess;
using agent::test::AgentSetup;
using agent::test::runProgram;
using agent::test::testIdentity;
using agent::test::WssClient;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;

const fs::path kAskpass = fs::path(MIRELOK_SOURCE_DIR) / "src/testing/scripted-askpass";

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string base64(const Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                                      static_cast<int>(bytes.size()))));
  return out;
}

Bytes unbase64(const std::string& text) {
  Bytes out(text.size());
  const int length =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(std::max(length, 0)));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto c = text.rbegin(); c != text.rend() && *c == '=' && !out.empty(); ++c) out.pop_back();
  return out;
}

std::string sha1Hex(const Bytes& bytes) {
  unsigned char digest[20];
  EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// One answer of the agent: status, message, content.
struct Answer {
  std::int64_t status = 0;
  std::string message;
  nlohmann::json content;
};

// The user's side: an askpass answering from a file, a folder opener that only records, a HOME
// whose XDG user folders have names of their own, and a test authority.
class A1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    desktop_ = home_ / "Área de Trabalho";
    documents_ = home_ / "Documentos";
    fs::create_directories(desktop_);
    fs::create_directories(documents_);
    dir_.write("home/.config/user-dirs.dirs",
               "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Área de Trabalho\"\n"
               "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n");
    dir_.write("answers", "");
    dir_.write("opener", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (dir_ / "opened").string() + "'\n", true);
    ASSERT_EQ(runProgram("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir_ / "ca.key").string(),
                              "-out", (dir_ / "ca.pem").string(), "-subj", "/CN=Test Authority", "-days", "2"})
                  .status,
              0);
  }

  AgentSetup setup(bool askpassFromEnv, const std::string& display) const {
    AgentSetup s;
    s.env = {{"HOME", home_.string()},
             {"XDG_CONFIG_HOME", (home_ / ".config").string()},
             {"DISPLAY", display},
             {"WAYLAND_DISPLAY", ""},
             {"MIRELOK_ASKPASS", askpassFromEnv ? kAskpass.string() : ""},
             {"MIRELOK_TEST_ASKPASS_ANSWERS", (dir_ / "answers").string()},
             {"MIRELOK_TEST_ASKPASS_RECORD", (dir_ / "asked").string()},
             {"MIRELOK_FOLDER_OPENER", (dir_ / "opener").string()}};
    return s;
  }

  // Starts an agent; `agentSettings` members are merged into the test's "agent" settings.
  void startAgent(bool askpassFromEnv = true, const nlohmann::json& agentSettings = nlohmann::json::object(),
                  const std::string& display = "") {
    agent_ = std::make_unique<AgentProcess>(setup(askpassFromEnv, display));
    auto settings = nlohmann::json::parse(agent_->defaultSettings());
    settings["agent"].update(agentSettings);
    agent::test::writeText(agent_->root / "settings.json", settings.dump());
    ASSERT_TRUE(agent_->start());
    ASSERT_TRUE(agent_->waitReady()) << agent_->stderrText();
    auto client = WssClient::connect(agent_->port, testIdentity().caPem);
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }

  Answer call(const std::string& action, const nlohmann::json& content) {
    return callRaw(action, content.dump());
  }
  Answer callRaw(const std::string& action, const std::string& content) {
    nlohmann::json request = {{"plugin", "listener-crypto"}, {"action", action}, {"content", content}, {"nonce", 7}};
    EXPECT_TRUE(client_->sendText(request.dump()));
    auto incoming = client_->read(std::chrono::seconds(60));
    EXPECT_TRUE(incoming.text) << incoming.error;
    auto reply = nlohmann::json::parse(incoming.data);
    Answer answer;
    answer.status = reply["error"].value("id", 0);
    answer.message = reply["error"].value("message", "");
    if (reply.contains("content")) answer.content = reply["content"];
    return answer;
  }

  void answers(const std::string& lines) { dir_.write("answers", lines); }
  std::string asked() const { return readFile(dir_ / "asked"); }
  // What the folder opener recorded once it holds `lines` lines: it runs detached from the answer.
  std::string opened(std::size_t lines) const {
    std::string text;
    for (int i = 0; i < 500; ++i) {
      text = readFile(dir_ / "opened");
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
  }

  struct Pending {
    std::string id;
    Bytes csr;
  };
  Pending generate(const std::string& commonName) {
    auto answer = call("Plugin.A1GenKeyAndCSR", {{"commonName", commonName}, {"keySize", 1024}});
    EXPECT_EQ(answer.status, 0) << answer.message;
    EXPECT_FALSE(answer.content.contains("container"));
    return {answer.content.value("id", ""), unbase64(answer.content.value("csr", ""))};
  }

  // The authority's certificate (DER) for a request (DER).
  Bytes issue(const Bytes& csr, const std::string& name) {
    const auto der = dir_.write(name + ".csr.der", std::string(csr.begin(), csr.end()));
    const auto pem = dir_ / (name + ".csr.pem");
    const auto cert = dir_ / (name + ".cert.der");
    EXPECT_EQ(runProgram("openssl", {"req", "-inform", "DER", "-in", der.string(), "-out", pem.string()}).status, 0);
    auto issued = runProgram("openssl", {"x509", "-req", "-in", pem.string(), "-CA", (dir_ / "ca.pem").string(), "-CAkey",
                                  (dir_ / "ca.key").string(), "-set_serial", "4242", "-days", "1", "-outform", "DER",
                                  "-out", cert.string()});
    EXPECT_EQ(issued.status, 0) << issued.err;
    auto text = readFile(cert);
    return Bytes(text.begin(), text.end());
  }

  std::vector<fs::path> pfxFiles(const fs::path& folder) const {
    std::vector<fs::path> files;
    if (!fs::exists(folder)) return files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    return files;
  }

  testing_support::TempFolder dir_{"mirelok-a1"};
  fs::path home_, desktop_, documents_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<WssClient> client_;
};

// The public key inside a DER request.
EVP_PKEY* requestKey(const Bytes& csr) {
  const unsigned char* at = csr.data();
  X509_REQ* request = d2i_X509_REQ(nullptr, &at, static_cast<long>(csr.size()));
  EVP_PKEY* key = request ? X509_REQ_get_pubkey(request) : nullptr;
  X509_REQ_free(request);
  return key;
}

std::string subjectOf(const Bytes& csr) {
  const unsigned char* at = csr.data();
  X509_REQ* request = d2i_X509_REQ(nullptr, &at, static_cast<long>(csr.size()));
  if (request == nullptr) return "<no request>";
  X509_NAME* name = X509_REQ_get_subject_name(request);
  std::string out = std::to_string(X509_NAME_entry_count(name)) + ":";
  unsigned char* utf8 = nullptr;
  if (X509_NAME_entry_count(name) > 0) {
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0)));
    out += std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  X509_REQ_free(request);
  return out;
}

bool verifies(const Bytes& csr, const EVP_MD* md, const Bytes& digest, const Bytes& signature) {
  EVP_PKEY* key = requestKey(csr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_CTX_set_signature_md(ctx, md) > 0 &&
            EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST_F(A1Test, EnrollTwoKeysBindSignAndReadTheFilesWithOtherTools) {
  startAgent();
  // First key: a short password and a wrong confirmation are asked again.
  answers("abc\nsenha-1\nsenha-X\nsenha-1\nsenha-1\nsegunda\nsegunda\n");
  auto first = generate("Maria da Silva:12345678900/Teste");
  auto second = generate("Segunda Chave");
  EXPECT_THAT(asked(), ::testing::Eq("Crie uma senha|Proteja seu certificado\n"
                                     "Crie uma senha|Proteja seu certificado\n"
                                     "Confirme sua senha|Digite sua senha novamente\n"
                                     "Crie uma senha|Proteja seu certificado\n"
                                     "Confirme sua senha|Digite sua senha novamente\n"
                                     "Crie uma senha|Proteja seu certificado\n"
                                     "Confirme sua senha|Digite sua senha novamente\n"));

  // Identifiers: SHA-1 of each request's DER; the requests verify and name only the common name.
  EXPECT_NE(first.id, second.id);
  for (const auto& p : {first, second}) {
    EXPECT_EQ(p.id, sha1Hex(p.csr));
    const auto der = dir_.write(p.id + ".req", std::string(p.csr.begin(), p.csr.end()));
    auto verified = runProgram("openssl", {"req", "-verify", "-noout", "-inform", "DER", "-in", der.string()});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_THAT(verified.err + verified.out, HasSubstr("verify OK"));
  }
  EXPECT_EQ(subjectOf(first.csr), "1:Maria da Silva:12345678900/Teste");
  EXPECT_EQ(subjectOf(second.csr), "1:Segunda Chave");

  // Bind the first: the PFX lands in the XDG desktop folder, private to the user; the folder is shown.
  auto bound = call("Plugin.A1BindPEM", {{"id", first.id}, {"pem", base64(issue(first.csr, "first"))}});
  ASSERT_EQ(bound.status, 0) << bound.message;
  EXPECT_EQ(bound.content, nlohmann::json({{"content", "Certificate successfully installed"}}));
  auto files = pfxFiles(desktop_);
  ASSERT_EQ(files.size(), 1u);
  const fs::path pfx = files.front();
  EXPECT_THAT(pfx.filename().string(), MatchesRegex("Maria_da_Silva_12345678900_Teste_[0-9]{19}\\.pfx"));
  struct stat info {};
  ASSERT_EQ(::stat(pfx.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(opened(1), desktop_.string() + "\n");

  // OpenSSL reads it with the password, with the fixed algorithms, and both bags share localKeyID.
  auto info12 = runProgram("openssl", {"pkcs12", "-legacy", "-info", "-nodes", "-in", pfx.string(), "-passin", "env:PFXPASS"},
                    {{"PFXPASS", "senha-1"}});
  ASSERT_EQ(info12.status, 0) << info12.err;
  const std::string dump = info12.out + info12.err;
  EXPECT_THAT(dump, HasSubstr("MAC: sha1, Iteration 1"));
  EXPECT_THAT(dump, HasSubstr("PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048"));
  EXPECT_THAT(dump, HasSubstr("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"));
  EXPECT_THAT(dump, ::testing::Not(HasSubstr("friendlyName")));
  std::regex localKeyId("localKeyID: ([0-9A-F ]+)");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), localKeyId); it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
  }
  ASSERT_EQ(ids.size(), 2u) << dump;
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(runProgram("openssl", {"pkcs12", "-legacy", "-noout", "-in", pfx.string(), "-passin", "pass:senha-X"}).status == 0,
            false);

  // NSS imports it into a fresh database.
  if (platform::findProgram("pk12util", false) && platform::findProgram("certutil", false)) {
    const auto db = dir_ / "nssdb";
    fs::create_directories(db);
    ASSERT_EQ(runProgram("certutil", {"-N", "-d", "sql:" + db.string(), "--empty-password"}).status, 0);
    auto imported = runProgram("pk12util", {"-i", pfx.string(), "-d", "sql:" + db.string(), "-W", "senha-1"});
    EXPECT_EQ(imported.status, 0) << imported.out << imported.err;
    auto keys = runProgram("certutil", {"-K", "-d", "sql:" + db.string()});
    EXPECT_THAT(keys.out, HasSubstr("rsa"));
    auto certs = runProgram("certutil", {"-L", "-d", "sql:" + db.string()});
    EXPECT_THAT(certs.out, HasSubstr("u,u,u"));
  }

  // The project's own store tool takes it too.
  const auto storeSettings = dir_.write("store.json", R"({"capi":{"dataDir":")" + (dir_ / "capi").string() + R"("}})");
  auto stored = runProgram(std::string(MIRELOK_BIN_DIR) + "/mirelok-certstore", {"import", pfx.string()},
                    {{"MIRELOK_CONFIG", storeSettings.string()}}, "senha-1\n");
  EXPECT_EQ(stored.status, 0) << stored.out << stored.err;
  auto listed = runProgram(std::string(MIRELOK_BIN_DIR) + "/mirelok-certstore", {"list"}, {{"MIRELOK_CONFIG", storeSettings.string()}});
  EXPECT_THAT(listed.out, HasSubstr("Maria da Silva"));

  // The first key is gone: binding again or signing with it finds nothing.
  for (const char* action : {"Plugin.A1BindPEM", "Plugin.A1SignPKCS1"}) {
    auto again = call(action, {{"id", first.id}, {"pem", base64(issue(first.csr, "again"))}, {"data", "AAAA"}});
    EXPECT_EQ(again.status, 500) << action;
    EXPECT_EQ(again.message, "Error get private key in memory: certificate A1 not found") << action;
  }

  // The second key is still pending and signs digests of SHA-1, SHA-256 and SHA-512.
  struct SignCase {
    const char* alg;
    const EVP_MD* md;
  } cases[] = {{"sha1", EVP_sha1()}, {"SHA256", EVP_sha256()}, {"", EVP_sha256()}, {"Sha512", EVP_sha512()}};
  for (const auto& c : cases) {
    Bytes digest(static_cast<std::size_t>(EVP_MD_get_size(c.md)));
    EVP_Digest("contrato", 8, digest.data(), nullptr, c.md, nullptr);
    auto signedHash = call("Plugin.A1SignPKCS1", {{"id", second.id}, {"alg", c.alg}, {"hashedData", false}, {"data", base64(digest)}});
    ASSERT_EQ(signedHash.status, 0) << c.alg << ": " << signedHash.message;
    EXPECT_TRUE(verifies(second.csr, c.md, digest, unbase64(signedHash.content.value("signature", "")))) << c.alg;
  }

  // With the desktop folder gone, the second file goes to the documents folder, which is shown.
  fs::remove_all(desktop_);
  auto boundSecond = call("Plugin.A1BindPEM", {{"id", second.id}, {"pem", base64(issue(second.csr, "second"))}});
  ASSERT_EQ(boundSecond.status, 0) << boundSecond.message;
  EXPECT_EQ(boundSecond.content.value("content", ""), "Certificate successfully installed");
  ASSERT_EQ(pfxFiles(documents_).size(), 1u);
  EXPECT_THAT(pfxFiles(documents_).front().filename().string(), StartsWith("Segunda_Chave_"));
  EXPECT_EQ(opened(2), desktop_.string() + "\n" + documents_.string() + "\n");

  // No password reached the log.
  for (const auto& line : agent_->logLines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("senha-1")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("segunda")));
  }
  EXPECT_THAT(agent_->logLines(), ::testing::Contains(HasSubstr("level=warning msg=\"password confirm is wrong\"")));
  EXPECT_THAT(agent_->logLines(),
              ::testing::Contains(HasSubstr("level=warning msg=\"password must be greater than 4 characters\"")));
}

TEST_F(A1Test, BadInputGetsItsAnswerAndThePendingKeyStays) {
  startAgent();
  // Cancel at the first box, then at the confirmation.
  answers("<cancel>\nsenha-1\n<cancel>\nsenha-1\nsenha-1\n");
  for (int i = 0; i < 2; ++i) {
    auto cancelled = call("Plugin.A1GenKeyAndCSR", {{"commonName", "X"}});
    EXPECT_EQ(cancelled.status, 400);
    EXPECT_EQ(cancelled.message, "Error get password: cancel button was pressioned");
    EXPECT_TRUE(cancelled.content.is_null());
  }
  auto pending = generate("Fulano");
  ASSERT_FALSE(pending.id.empty());

  // A certificate the authority issued for somebody else's key.
  const auto otherCsr = dir_ / "other.csr.der";
  ASSERT_EQ(runProgram("openssl", {"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir_ / "other.key").string(),
                            "-subj", "/CN=Fulano", "-outform", "DER", "-out", otherCsr.string()})
                .status,
            0);
  auto otherText = readFile(otherCsr);
  const Bytes foreign = issue(Bytes(otherText.begin(), otherText.end()), "foreign");

  struct Case {
    const char* action;
    std::string content;
    std::int64_t status;
    std::string messageStart;
  } cases[] = {
      {"Plugin.A1GenKeyAndCSR", "{not json", 400, "Error parse content msg: "},
      {"Plugin.A1BindPEM", "[1]", 400, "Error parse content msg: "},
      {"Plugin.A1SignPKCS1", "\"x\"", 400, "Error parse content msg: "},
      {"Plugin.A1BindPEM", R"({"id":"0000000000000000000000000000000000000000","pem":"AAAA"})", 500,
       "Error get private key in memory: certificate A1 not found"},
      {"Plugin.A1SignPKCS1", R"({"alg":"sha256","data":"AAAA"})", 500,
       "Error get private key in memory: certificate A1 not found"},
      {"Plugin.A1BindPEM", R"({"id":")" + pending.id + R"(","pem":"-----BEGIN CERTIFICATE-----"})", 500,
       "Error decode data: "},
      {"Plugin.A1BindPEM", R"({"id":")" + pending.id + R"(","pem":")" + base64(Bytes(40, 7)) + R"("})", 500,
       "Error parse certificate x509: "},
      {"Plugin.A1BindPEM", R"({"id":")" + pending.id + R"(","pem":")" + base64(foreign) + R"("})", 500,
       "Error encode to pkcs12: the certificate's public key is not the key generated for this request"},
      {"Plugin.A1SignPKCS1", R"({"id":")" + pending.id + R"(","alg":"sha256","data":"%%%"})", 400,
       "Error decode data: "},
      {"Plugin.A1SignPKCS1", R"({"id":")" + pending.id + R"(","alg":"SHA512","data":")" + base64(Bytes(32, 1)) + R"("})",
       500, "Error signing: "},
      {"Plugin.A1SignPKCS1", R"({"id":")" + pending.id + R"(","alg":"sha1","data":")" + base64(Bytes(32, 1)) + R"("})",
       500, "Error signing: "},
  };
  for (const auto& c : cases) {
    auto answer = callRaw(c.action, c.content);
    EXPECT_EQ(answer.status, c.status) << c.action << " " << c.content;
    EXPECT_THAT(answer.message, StartsWith(c.messageStart)) << c.action << " " << c.content;
    EXPECT_TRUE(answer.content.is_null()) << c.action;
  }
  // Nothing was written, and the key is still there for the right certificate.
  EXPECT_TRUE(pfxFiles(desktop_).empty());
  auto bound = call("Plugin.A1BindPEM", {{"id", pending.id}, {"pem", base64(issue(pending.csr, "fulano"))}});
  EXPECT_EQ(bound.status, 0) << bound.message;
  EXPECT_EQ(pfxFiles(desktop_).size(), 1u);
  // Every error answer is in the log.
  EXPECT_THAT(agent_->logLines(), ::testing::Contains(HasSubstr("level=error msg=\"Error signing: ")));
}

TEST_F(A1Test, AskpassFromTheSettingsAndTheFolderNotShownWhenSwitchedOff) {
  startAgent(false, {{"askpass", kAskpass.string()}, {"showFolder", false}});
  answers("senha-1\nsenha-1\n");
  auto pending = generate("Sem Pasta");
  ASSERT_FALSE(pending.id.empty());
  auto bound = call("Plugin.A1BindPEM", {{"id", pending.id}, {"pem", base64(issue(pending.csr, "quiet"))}});
  EXPECT_EQ(bound.status, 0) << bound.message;
  EXPECT_EQ(pfxFiles(desktop_).size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "opened"));
}

TEST_F(A1Test, NoDisplayAndNoAskpassIsAClearError) {
  startAgent(false);
  auto answer = call("Plugin.A1GenKeyAndCSR", {{"commonName", "X"}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.message, "Error get password: no display and no askpass program to ask for a password");
}

// The agent's own password box on a virtual display: the page's request waits while the user
// types the new password twice.
TEST_F(A1Test, PasswordBoxOfTheAgentOnADisplay) {
  if (!testing_support::VirtualDisplay::available()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  if (!fs::exists(fs::path(MIRELOK_BIN_DIR) / "mirelok-password-dialog")) GTEST_SKIP() << "built without GTK";
  auto display = testing_support::VirtualDisplay::start();
  ASSERT_TRUE(display);
  startAgent(false, nlohmann::json::object(), display->name());
  auto generated = std::async(std::launch::async, [this] { return call("Plugin.A1GenKeyAndCSR", {{"commonName", "Caixa"}}); });
  struct DisplayGoesFirst {  // an open box must not keep the request waiting when an assertion fails
    std::unique_ptr<testing_support::VirtualDisplay>& d;
    ~DisplayGoesFirst() { d.reset(); }
  } guard{display};

  // The box with the given title: each box is a window of its own.
  auto boxTitled = [&](const std::string& title) {
    for (int i = 0; i < 100; ++i) {
      auto window = display->findWindow("ClassPassword");
      if (!window.empty() && display->xdotool({"getwindowname", window}) == title + "\n") return window;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::string();
  };
  auto first = boxTitled("Crie uma senha");
  ASSERT_FALSE(first.empty());
  display->typeInto(first, "senha-gtk", {"Return"});
  auto second = boxTitled("Confirme sua senha");
  ASSERT_FALSE(second.empty());
  display->typeInto(second, "senha-gtk", {"Return"});

  ASSERT_EQ(generated.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto answer = generated.get();
  ASSERT_EQ(answer.status, 0) << answer.message;
  const Bytes csr = unbase64(answer.content.value("csr", ""));
  auto bound = call("Plugin.A1BindPEM", {{"id", answer.content.value("id", "")}, {"pem", base64(issue(csr, "box"))}});
  ASSERT_EQ(bound.status, 0) << bound.message;
  auto files = pfxFiles(desktop_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(runProgram("openssl", {"pkcs12", "-legacy", "-noout", "-in", files.front().string(), "-passin", "pass:senha-gtk"}).status,
            0);
}

}  // namespace
