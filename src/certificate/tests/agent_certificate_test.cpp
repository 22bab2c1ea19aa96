// "listener-crypto" through the real agent over real TLS: a personal store filled with
// mirelok-certstore from PKCS#12 files made here, the real token tool beside the agent (or a
// scripted one where a fault must be provoked), answers checked with the openssl program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "agent_fixture.h"
#include "dravik/pkcs11/tests/p11_fixtures.h"
#include "certificate/base64.h"
#include "platform/process.h"
#include "test_identity.h"
#include "testing/temp_folder.h"
#include "wss_client.h"

namespace {

using namespace agent::test;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string b64(std::string_view text) { return certificate::base64Encode(bytesOf(text)); }
Bytes unb64(const std::string& text) {
  auto decoded = certificate::base64Decode(text);
  EXPECT_TRUE(decoded.has_value()) << text;
  return decoded.value_or(Bytes{});
}

std::string digestOf(const std::string& data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), length);
}

// An RSA key and a self-signed certificate with the given validity (seconds from now) and
// subject (an empty common name leaves CN out), written as a PKCS#12 file with password "secret".
struct Identity {
  std::filesystem::path p12;
  std::filesystem::path publicKey;  // PEM
  std::filesystem::path certificate;  // PEM
  Bytes der;
  std::string thumbprint;
  std::time_t notAfter = 0;
};

Identity makeIdentity(const std::filesystem::path& dir, const std::string& name, const std::string& commonName,
                      long notBeforeOffset, long notAfterOffset) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Mirelok Tests"), -1,
                             -1, 0);
  if (!commonName.empty()) {
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
  }
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> issuer(X509_NAME_new(), X509_NAME_free);
  X509_NAME_add_entry_by_txt(issuer.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test Issuer CA"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer.get());
  std::time_t now = std::time(nullptr);
  Identity id;
  id.notAfter = now + notAfterOffset;
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, notBeforeOffset, &now);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, notAfterOffset, &now);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());

  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  id.der.assign(der, der + length);
  OPENSSL_free(der);
  unsigned char sha1[20];
  SHA1(id.der.data(), id.der.size(), sha1);
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto b : sha1) id.thumbprint += {kHex[b >> 4], kHex[b & 15]};

  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
      PKCS12_create("secret", name.c_str(), key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0), PKCS12_free);
  id.p12 = dir / (name + ".p12");
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(id.p12.c_str(), "wb"), BIO_free);
  i2d_PKCS12_bio(out.get(), p12.get());
  id.publicKey = dir / (name + ".pub.pem");
  std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new_file(id.publicKey.c_str(), "w"), BIO_free);
  PEM_write_bio_PUBKEY(pub.get(), key.get());
  id.certificate = dir / (name + ".cert.pem");
  std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new_file(id.certificate.c_str(), "w"), BIO_free);
  PEM_write_bio_X509(pem.get(), cert.get());
  return id;
}

// One agent with a store of its own (settings "/capi/dataDir") and one connection to it.
class CertificateAgent : public ::testing::Test {
 protected:
  void startAgent(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("TMPDIR", scratch_.path().string());
    AgentSetup setup;
    setup.env = std::move(env);
    agent_.emplace(std::move(setup));
    auto settings = json::parse(agent_->defaultSettings());
    settings["capi"]["dataDir"] = (agent_->root / "capi").string();
    writeText(settingsFile(), settings.dump());
    ASSERT_TRUE(agent_->start() && agent_->waitReady()) << agent_->stderrText();
    auto client = WssClient::connect(agent_->port, testIdentity().caPem);
    ASSERT_TRUE(client) << client.error().error;
    client_ = std::move(*client);
  }

  std::filesystem::path settingsFile() const { return agent_->root / "settings.json"; }

  // Puts an identity into the agent's store with mirelok-certstore, the way a user does.
  void import(const Identity& id) {
    const ProgramRun r = runProgram(std::string(MIRELOK_BIN_DIR) + "/mirelok-certstore", {"import", id.p12.string()},
                             {{"MIRELOK_CONFIG", settingsFile().string()}}, "secret\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.substr(0, 40), id.thumbprint);
  }

  json ask(const std::string& action, const std::string& content,
           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const json request = {{"plugin", "listener-crypto"}, {"action", action}, {"nonce", ++nonce_}, {"content", content}};
    EXPECT_TRUE(client_->sendText(request.dump()));
    Incoming answer = client_->read(timeout);
    EXPECT_TRUE(answer.text) << answer.error;
    lastRaw_ = answer.data;
    auto parsed = json::parse(answer.data, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << answer.data;
    EXPECT_EQ(parsed.value("nonce", 0), nonce_);
    return parsed;
  }

  // The answer's content as JSON (checks that there is no error).
  json askOk(const std::string& action, const std::string& content) {
    json answer = ask(action, content);
    EXPECT_EQ(answer["error"], json::object()) << answer.dump();
    return answer.contains("content") ? answer["content"] : json();
  }

  std::string logText() const {
    std::string all;
    for (const auto& line : agent_->logLines()) all += line + "\n";
    return all;
  }

  testing_support::TempFolder world_{"certificate-agent-test"};
  testing_support::TempFolder scratch_{"certificate-agent-tmp"};
  std::optional<AgentProcess> agent_;
  std::unique_ptr<WssClient> client_;
  std::int64_t nonce_ = 100;
  std::string lastRaw_;  // the last answer as the agent wrote it
};

json signRequest(const std::string& thumbprint, const std::string& alg, const json& items) {
  json request = {{"thumbprint", thumbprint}, {"data", items}};
  if (!alg.empty()) request["alg"] = alg;
  return request;
}

// "dd/mm/yy HH:MM:SS" of a UTC instant shifted by `offsetHours` (the agent runs with a fixed zone).
std::string expiryText(std::time_t utc, int offsetHours) {
  const std::time_t shifted = utc + offsetHours * 3600;
  std::tm parts = *std::gmtime(&shifted);
  char text[32];
  std::strftime(text, sizeof text, "%d/%m/%y %H:%M:%S", &parts);
  return text;
}

TEST_F(CertificateAgent, ListsTheUnexpiredCertificatesWithLocalExpiryTexts) {
  const auto signer = makeIdentity(world_.path(), "signer", "Signer Name", -3600, 2 * 86400);
  const auto expired = makeIdentity(world_.path(), "expired", "Expired", -3 * 86400, -86400);
  const auto future = makeIdentity(world_.path(), "future", "Not Yet", 86400, 5 * 86400);
  const auto noCn = makeIdentity(world_.path(), "nocn", "", -3600, 3 * 86400);
  // POSIX zone "UTC+5": five hours ahead of UTC.
  startAgent({{"TZ", "TST-5"}});
  for (const auto* id : {&signer, &expired, &future, &noCn}) import(*id);

  const json answer = ask("Plugin.ListCertificates", "");
  EXPECT_EQ(answer["error"], json::object());
  EXPECT_EQ(answer["hash"], "");
  EXPECT_TRUE(answer.contains("ip_address") && answer.contains("mac_address")) << answer.dump();
  const json& list = answer["content"]["certificates"];
  ASSERT_TRUE(list.is_array()) << answer.dump();
  std::map<std::string, json> byThumb;
  for (const auto& entry : list) byThumb[entry["thumbprint"]] = entry;
  EXPECT_EQ(byThumb.size(), 3u);
  EXPECT_FALSE(byThumb.contains(expired.thumbprint));
  ASSERT_TRUE(byThumb.contains(signer.thumbprint));
  EXPECT_EQ(byThumb[signer.thumbprint],
            json({{"thumbprint", signer.thumbprint}, {"issuerCN", "Test Issuer CA"}, {"subjectCN", "Signer Name"},
                  {"validity", expiryText(signer.notAfter, 5)}}));
  EXPECT_EQ(byThumb[future.thumbprint]["subjectCN"], "Not Yet");
  EXPECT_EQ(byThumb[noCn.thumbprint]["subjectCN"], "");
  // Members in the record's order.
  EXPECT_NE(lastRaw_.find(R"("certificates":[{"thumbprint":")"), std::string::npos) << lastRaw_;
  const std::string log = logText();
  EXPECT_NE(log.find("msg=\"init getCertificates\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"finished getCertificates\""), std::string::npos);
}

TEST_F(CertificateAgent, AnEmptyStoreListsNull) {
  startAgent();
  const json answer = ask("Plugin.ListCertificates", "");
  EXPECT_EQ(answer["content"], json({{"certificates", nullptr}}));
  EXPECT_EQ(answer["error"], json::object());
}

// A store file whose certificate does not parse is skipped by the list and ends a lookup by
// thumbprint (it sorts first); the agent goes on serving.
TEST_F(CertificateAgent, ADamagedStoreFileIsSkippedByTheListAndStopsTheLookup) {
  const auto signer = makeIdentity(world_.path(), "signer", "Signer", -3600, 86400);
  startAgent();
  import(signer);
  writeText(agent_->root / "capi/my" / (std::string(40, '0') + ".json"), R"({"certificate":")" + b64("garbage") + "\"}");
  const json list = askOk("Plugin.ListCertificates", "");
  ASSERT_EQ(list["certificates"].size(), 1u);
  EXPECT_EQ(list["certificates"][0]["thumbprint"], signer.thumbprint);
  const json sign = ask("Plugin.SignPKCS7", signRequest(signer.thumbprint, "", json::array()).dump());
  EXPECT_EQ(sign["error"]["id"], 500);
  EXPECT_EQ(sign["error"]["message"].get<std::string>().rfind("Error getting certificate by thumb: x509: ", 0), 0u)
      << sign.dump();
  EXPECT_NE(logText().find("level=error msg=\"Error parse certificate x509: "), std::string::npos);
}

class SigningAgent : public CertificateAgent {
 protected:
  void SetUp() override {
    signer_ = makeIdentity(world_.path(), "signer", "Signer", -3600, 86400);
    startAgent();
    import(signer_);
  }

  // openssl pkeyutl's verdict on a PKCS#1 v1.5 signature over a digest.
  std::string pkeyutlVerify(const std::string& digest, const Bytes& signature, const std::string& md) {
    const auto digestFile = world_.write("digest.bin", digest);
    const auto sigFile = world_.write("sig.bin", textOf(signature));
    const ProgramRun r = runProgram("openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", signer_.publicKey.string(), "-in",
                                         digestFile.string(), "-sigfile", sigFile.string(), "-pkeyopt",
                                         "digest:" + md});
    return r.out + r.err;
  }

  // openssl cms -verify of one SignedData (the detached content given), its printed content.
  ProgramRun cmsVerify(const Bytes& der, const std::optional<std::string>& detached = std::nullopt) {
    const auto in = world_.write("sd.der", textOf(der));
    // -noverify: the signer's chain is not the point; its signature and content digest are.
    std::vector<std::string> args{"cms", "-verify", "-inform", "DER", "-in", in.string(), "-binary", "-noverify"};
    if (detached) args.insert(args.end(), {"-content", world_.write("content.bin", *detached).string()});
    return runProgram("openssl", args);
  }

  Identity signer_;
};

TEST_F(SigningAgent, SignPKCS1SignsEachItemWithTheNamedDigest) {
  struct Case {
    std::string alg;  // "" leaves "alg" out
    const EVP_MD* md;
    std::string mdName;
  };
  const Case cases[] = {{"", EVP_sha256(), "sha256"}, {"sha1", EVP_sha1(), "sha1"}, {"sha512", EVP_sha512(), "sha512"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    const std::string document = "document for " + c.mdName;
    const std::string digest = digestOf("pre-hashed", c.md);
    const json items = json::array({{{"value", b64(document)}, {"id", "doc-1"}, {"hashedData", false}},
                                    {{"value", b64(digest)}, {"id", "doc-2"}, {"hashedData", true}}});
    const json content = askOk("Plugin.SignPKCS1", signRequest(signer_.thumbprint, c.alg, items).dump());
    EXPECT_FALSE(content.contains("certificate"));
    const json& signatures = content["signatures"];
    ASSERT_EQ(signatures.size(), 2u) << content.dump();
    EXPECT_EQ(signatures[0]["id"], "doc-1");
    EXPECT_EQ(signatures[0]["data"], b64(document));
    EXPECT_EQ(signatures[1]["id"], "doc-2");
    EXPECT_EQ(pkeyutlVerify(digestOf(document, c.md), unb64(signatures[0]["signed"]), c.mdName),
              "Signature Verified Successfully\n");
    EXPECT_EQ(pkeyutlVerify(digest, unb64(signatures[1]["signed"]), c.mdName), "Signature Verified Successfully\n");
  }
}

// Attached and detached items in one request, verified by openssl cms; both share the
// certificate and the signing time, and the messageDigest is the document's digest or the given one.
TEST_F(SigningAgent, SignPKCS7AttachedAndDetachedVerifyWithOpenssl) {
  const std::string document = "the attached document";
  const std::string detached = "the detached document";
  const std::string detachedDigest = digestOf(detached, EVP_sha256());
  const json items = json::array({{{"value", b64(document)}, {"id", "a"}, {"hashedData", false}},
                                  {{"value", b64(detachedDigest)}, {"id", "d"}, {"hashedData", true}}});
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  const json content = askOk("Plugin.SignPKCS7", signRequest(signer_.thumbprint, "", items).dump());
  const auto after = std::chrono::system_clock::now() + std::chrono::seconds(1);

  const std::string pem = content["certificate"];
  EXPECT_EQ(pem.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(unb64(pem.substr(27, pem.size() - 27 - 25)), signer_.der);
  const json& signatures = content["signatures"];
  ASSERT_EQ(signatures.size(), 2u);
  EXPECT_EQ(signatures[0]["id"], "a");
  EXPECT_EQ(signatures[1]["id"], "d");

  const ProgramRun attached = cmsVerify(unb64(signatures[0]["signed"]));
  EXPECT_EQ(attached.status, 0) << attached.err;
  EXPECT_EQ(attached.out, document);
  const ProgramRun detachedRun = cmsVerify(unb64(signatures[1]["signed"]), detached);
  EXPECT_EQ(detachedRun.status, 0) << detachedRun.err;
  EXPECT_NE(cmsVerify(unb64(signatures[1]["signed"]), std::string("another document")).status, 0);

  std::vector<std::time_t> times;
  for (std::size_t i = 0; i < 2; ++i) {
    const Bytes der = unb64(signatures[i]["signed"]);
    const Bytes signedAttributes = unb64(signatures[i]["data"]);
    ASSERT_FALSE(signedAttributes.empty());
    EXPECT_EQ(signedAttributes[0], 0x31);
    const unsigned char* at = der.data();
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &at, static_cast<long>(der.size())), CMS_ContentInfo_free);
    ASSERT_TRUE(cms);
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    auto* md = static_cast<ASN1_OCTET_STRING*>(
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    ASSERT_NE(md, nullptr);
    const std::string messageDigest(reinterpret_cast<const char*>(ASN1_STRING_get0_data(md)), ASN1_STRING_length(md));
    EXPECT_EQ(messageDigest, i == 0 ? digestOf(document, EVP_sha256()) : detachedDigest);
    auto* when = static_cast<ASN1_TIME*>(
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_signingTime), -3, V_ASN1_UTCTIME));
    ASSERT_NE(when, nullptr);
    std::tm parts{};
    ASSERT_EQ(ASN1_TIME_to_tm(when, &parts), 1);
    times.push_back(timegm(&parts));
  }
  EXPECT_EQ(times[0], times[1]);
  EXPECT_GE(times[0], std::chrono::system_clock::to_time_t(before));
  EXPECT_LE(times[0], std::chrono::system_clock::to_time_t(after));
  const std::string log = logText();
  EXPECT_NE(log.find("msg=\"init signPKCS7\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"finished signPKCS7\""), std::string::npos);
}

// The tool hashes with SHA-512 for "sha512": the structure declares SHA-512 and verifies; any
// other unknown name is SHA-256 on both sides.
TEST_F(SigningAgent, SignPKCS7WithEveryAlgorithmNameVerifies) {
  for (const std::string alg : {"sha1", "sha512", "md5", "SHA1"}) {
    SCOPED_TRACE(alg);
    const json items = json::array({{{"value", b64("abc")}, {"id", "1"}, {"hashedData", false}}});
    const json content = askOk("Plugin.SignPKCS7", signRequest(signer_.thumbprint, alg, items).dump());
    ASSERT_EQ(content["signatures"].size(), 1u) << content.dump();
    const ProgramRun r = cmsVerify(unb64(content["signatures"][0]["signed"]));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "abc");
  }
}

// A value shorter than any digest: the SignerInfo carries the attributes in the signed order,
// so the signature over them verifies (the content digest cannot match, as for any such value).
TEST_F(SigningAgent, SignPKCS7ShortDetachedValueCarriesTheSignedAttributeOrder) {
  const json items = json::array({{{"value", b64("1234567")}, {"id", "short"}, {"hashedData", true}}});
  const json content = askOk("Plugin.SignPKCS7", signRequest(signer_.thumbprint, "", items).dump());
  ASSERT_EQ(content["signatures"].size(), 1u);
  const Bytes der = unb64(content["signatures"][0]["signed"]);
  const unsigned char* at = der.data();
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      d2i_CMS_ContentInfo(nullptr, &at, static_cast<long>(der.size())), CMS_ContentInfo_free);
  ASSERT_TRUE(cms);
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  std::unique_ptr<X509, decltype(&X509_free)> cert(nullptr, X509_free);
  const unsigned char* c = signer_.der.data();
  cert.reset(d2i_X509(nullptr, &c, static_cast<long>(signer_.der.size())));
  CMS_SignerInfo_set1_signer_cert(si, cert.get());
  EXPECT_EQ(CMS_SignerInfo_verify(si), 1);
}

// Two connections sign at once: each gets its own items back, in its own order.
TEST_F(SigningAgent, TwoConnectionsSignAtTheSameTime) {
  auto second = WssClient::connect(agent_->port, testIdentity().caPem);
  ASSERT_TRUE(second) << second.error().error;
  auto envelope = [&](const std::string& prefix, int nonce) {
    json items = json::array();
    for (int i = 0; i < 50; ++i) {
      items.push_back({{"value", b64(prefix + std::to_string(i))}, {"id", prefix + std::to_string(i)}, {"hashedData", false}});
    }
    return json({{"plugin", "listener-crypto"}, {"action", "Plugin.SignPKCS7"}, {"nonce", nonce},
                 {"content", signRequest(signer_.thumbprint, "", items).dump()}})
        .dump();
  };
  ASSERT_TRUE(client_->sendText(envelope("first-", 1)));
  ASSERT_TRUE((*second)->sendText(envelope("second-", 2)));
  const std::vector<std::pair<WssClient*, std::string>> connections{{client_.get(), "first-"}, {second->get(), "second-"}};
  for (const auto& [client, prefix] : connections) {
    SCOPED_TRACE(prefix);
    Incoming incoming = client->read(std::chrono::seconds(60));
    ASSERT_TRUE(incoming.text) << incoming.error;
    const json answer = json::parse(incoming.data);
    ASSERT_EQ(answer["error"], json::object());
    const json& signatures = answer["content"]["signatures"];
    ASSERT_EQ(signatures.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(signatures[i]["id"], prefix + std::to_string(i));
    const ProgramRun last = cmsVerify(unb64(signatures[49]["signed"]));
    EXPECT_EQ(last.out, prefix + "49") << last.err;
  }
}

TEST_F(SigningAgent, EmptyListsSignNothing) {
  const json pkcs1 = askOk("Plugin.SignPKCS1", signRequest(signer_.thumbprint, "", json::array()).dump());
  EXPECT_EQ(pkcs1, json({{"signatures", json::array()}}));
  const json pkcs7 = askOk("Plugin.SignPKCS7", signRequest(signer_.thumbprint, "", json::array()).dump());
  EXPECT_EQ(pkcs7["signatures"], json::array());
  EXPECT_EQ(pkcs7["certificate"].get<std::string>().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
}

// Command-line words are capped at 128 KiB: 5,000 items reach the tool on standard input.
TEST_F(SigningAgent, FiveThousandItemsSign) {
  json items = json::array();
  for (int i = 0; i < 5000; ++i) {
    items.push_back({{"value", b64("document number " + std::to_string(i))}, {"id", std::to_string(i)}, {"hashedData", false}});
  }
  const json answer = ask("Plugin.SignPKCS7", signRequest(signer_.thumbprint, "", items).dump(), std::chrono::seconds(120));
  ASSERT_EQ(answer["error"], json::object()) << answer["error"].dump();
  const json& signatures = answer["content"]["signatures"];
  ASSERT_EQ(signatures.size(), 5000u);
  EXPECT_EQ(signatures[4999]["id"], "4999");
  const ProgramRun last = cmsVerify(unb64(signatures[4999]["signed"]));
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(last.out, "document number 4999");
}

TEST_F(SigningAgent, BadRequestsGetTheirStatusAndTheAgentKeepsServing) {
  struct Case {
    std::string action;
    std::string content;
    int status;
    std::string message;
  };
  const std::string upper = [&] {
    std::string t = signer_.thumbprint;
    for (auto& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return t;
  }();
  const json oneItem = json::array({{{"value", b64("x")}, {"id", "1"}, {"hashedData", false}}});
  const Case cases[] = {
      {"Plugin.SignPKCS1", "not json", 400, "Error parse content msg: invalid character 'o' in literal null (expecting 'u')"},
      {"Plugin.SignPKCS7", "{", 400, "Error parsing content msg: unexpected end of JSON input"},
      {"Plugin.SignPKCS7", R"({"thumbprint":1})", 400,
       "Error parsing content msg: json: cannot unmarshal number into field RequestSign.thumbprint of type string"},
      {"Plugin.SignPKCS7", signRequest(signer_.thumbprint, "", json::array({{{"value", "@@@@"}, {"id", "1"}}})).dump(),
       500, "Error decoding signature value: illegal base64 data at input byte 0"},
      {"Plugin.SignPKCS1", signRequest(upper, "", oneItem).dump(), 500,
       "Error execute dravik.exe: Err CertFindCertificateInStore"},
      {"Plugin.SignPKCS7", signRequest(upper, "", oneItem).dump(), 500,
       "Error executing dravik.exe: Err CertFindCertificateInStore"},
      {"Plugin.SignPKCS7", signRequest(signer_.thumbprint.substr(0, 39), "", oneItem).dump(), 500,
       "Error executing dravik.exe: Err CertFindCertificateInStore"},
      {"Plugin.SignPKCS1",
       signRequest(signer_.thumbprint, "", json::array({{{"value", b64("short")}, {"id", "1"}, {"hashedData", true}}}))
           .dump(),
       500, "Error execute dravik.exe: Tamanho data nao condiz com algoritmo utilizado"},
      {"Plugin.ListToken", "", 400, "Error parse content msg: unexpected end of JSON input"},
      {"Plugin.ListContainers", "[]", 400,
       "Error parse content msg: json: cannot unmarshal array into value of type RequestGetContainers"},
      {"Plugin.listcsps", "", 400, "this action not exists."},
      {"Plugin.ListCSP", "", 400, "this action not exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.content.substr(0, 60));
    const json answer = ask(c.action, c.content);
    EXPECT_EQ(answer["error"]["id"], c.status);
    EXPECT_EQ(answer["error"]["message"], c.message);
    EXPECT_FALSE(answer.contains("content"));
    EXPECT_EQ(answer["hash"], "");
    EXPECT_TRUE(answer.contains("ip_address"));
  }
  EXPECT_EQ(askOk("Plugin.ListCertificates", "")["certificates"].size(), 1u);
  // Nothing left behind in the temporary folder.
  EXPECT_TRUE(scratch_.entries().empty());
  EXPECT_NE(logText().find("level=error msg=\"Error execute dravik.exe: Err CertFindCertificateInStore\""),
            std::string::npos);
}

TEST_F(SigningAgent, DiscoveryThroughTheRealTool) {
  const json version = askOk("Plugin.GetVersion", "");
  ASSERT_TRUE(version.is_object());
  const std::string text = lastRaw_;
  EXPECT_LT(text.find("\"mirelok\""), text.find("\"plugin\""));
  EXPECT_LT(text.find("\"plugin\""), text.find("\"dravik\""));
  EXPECT_EQ(version["plugin"], "2.0.0");
  EXPECT_FALSE(version["dravik"].get<std::string>().empty());

  const json csps = askOk("Plugin.ListCSPs", "");
  EXPECT_NE(lastRaw_.find(R"({"cspname":"Microsoft Enhanced RSA and AES Cryptographic Provider","csptype":24})"),
            std::string::npos)
      << lastRaw_;

  const json containers = askOk(
      "Plugin.ListContainers",
      R"({"provider":{"name":"Microsoft Enhanced RSA and AES Cryptographic Provider","type":"24"}})");
  EXPECT_EQ(containers["containers"], json::array({{{"name", signer_.thumbprint}, {"type", ""}, {"container", ""}}}));
  const json badType = ask("Plugin.ListContainers", R"({"provider":{"name":"Microsoft Enhanced RSA and AES Cryptographic Provider","type":"x"}})");
  EXPECT_EQ(badType["error"]["id"], 500);
  EXPECT_EQ(badType["error"]["message"].get<std::string>().rfind("Error execute dravik.exe: ", 0), 0u);
  const std::string log = logText();
  EXPECT_NE(log.find("init getContainers, content: "), std::string::npos);
}

// The real tool's token listing (SoftHSM2 behind the code "GD"), re-encoded with the Token
// record's keys and omission rules.
TEST_F(CertificateAgent, ListTokenAnswersTheTokensTheModuleSees) {
  p11test::SoftHsm hsm(world_.path());
  const std::string serial = hsm.initToken("Listed Token");
  startAgent({{"SOFTHSM2_CONF", hsm.conf().string()}});
  auto settings = json::parse(readText(settingsFile()));
  settings["pkcs11"]["modules"] = {{"GD", p11test::kSoftHsmModule}};
  writeText(settingsFile(), settings.dump());  // the tool reads the settings at each run

  const json answer = ask("Plugin.ListToken", R"({"token":{"type":"GD"}})");
  ASSERT_EQ(answer["error"], json::object()) << answer.dump();
  const json& tokens = answer["content"]["tokenList"];
  ASSERT_TRUE(tokens.is_array()) << answer.dump();
  const auto listed = std::find_if(tokens.begin(), tokens.end(), [&](const json& t) { return t["serial"] == serial; });
  ASSERT_NE(listed, tokens.end()) << answer.dump();
  EXPECT_EQ((*listed)["type"], "GD");
  EXPECT_EQ((*listed)["tokenLabel"], "Listed Token");
  EXPECT_FALSE((*listed).value("manufacturerId", "").empty()) << listed->dump();
  EXPECT_FALSE(listed->contains("password"));
  EXPECT_FALSE(listed->contains("manufacturedId"));
}

// A scripted tool stands in where the real one cannot misbehave on purpose.
class ScriptedToolAgent : public CertificateAgent {
 protected:
  void startWithTool(const std::string& script) {
    toolDir_.write("dravik", "#!/bin/sh\n" + script + "\n", true);
    startAgent({{"PATH_DRAVIKEXE", toolDir_.path().string() + "/"}});
  }
  testing_support::TempFolder toolDir_{"certificate-agent-tool"};
};

TEST_F(ScriptedToolAgent, ASignatureForACertificateTheStoreLacksIsRefused) {
  startWithTool(R"(printf '{"success":"[{\\"data\\":\\"x\\",\\"id\\":\\"1\\",\\"signed\\":\\"AAAA\\"}]"}')");
  const json items = json::array({{{"value", b64("x")}, {"id", "1"}, {"hashedData", false}}});
  const json answer = ask("Plugin.SignPKCS7", signRequest(std::string(40, 'a'), "", items).dump());
  EXPECT_EQ(answer["error"]["id"], 500);
  EXPECT_EQ(answer["error"]["message"],
            "Error getting certificate by thumb: no certificate of the personal store has the thumbprint " +
                std::string(40, 'a'));
}

TEST_F(ScriptedToolAgent, SignaturesInAnotherOrderAreRefused) {
  const auto signer = makeIdentity(world_.path(), "signer", "Signer", -3600, 86400);
  startWithTool(
      R"(printf '{"success":"[{\\"data\\":\\"x\\",\\"id\\":\\"2\\",\\"signed\\":\\"AAAA\\"},{\\"data\\":\\"x\\",\\"id\\":\\"1\\",\\"signed\\":\\"AAAA\\"}]"}')");
  import(signer);
  const json items = json::array({{{"value", b64("x")}, {"id", "1"}, {"hashedData", false}},
                                  {{"value", b64("y")}, {"id", "2"}, {"hashedData", false}}});
  const json answer = ask("Plugin.SignPKCS7", signRequest(signer.thumbprint, "", items).dump());
  EXPECT_EQ(answer["error"], json({{"id", 500}, {"message", "Error: Documents signed in the wrong order"}}));
}

// A tool that answers no list at all: the answer says null, and items left unsigned are refused.
TEST_F(ScriptedToolAgent, ANullSignatureListIsAnsweredNull) {
  const auto signer = makeIdentity(world_.path(), "signer", "Signer", -3600, 86400);
  startWithTool(R"(printf '{"success":"null"}')");
  import(signer);
  EXPECT_EQ(askOk("Plugin.SignPKCS1", signRequest(signer.thumbprint, "", json::array()).dump()),
            json({{"signatures", nullptr}}));
  const json pkcs7 = askOk("Plugin.SignPKCS7", signRequest(signer.thumbprint, "", json::array()).dump());
  EXPECT_EQ(pkcs7["signatures"], nullptr);
  EXPECT_EQ(pkcs7["certificate"].get<std::string>().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  const json items = json::array({{{"value", b64("x")}, {"id", "1"}, {"hashedData", false}}});
  EXPECT_EQ(ask("Plugin.SignPKCS7", signRequest(signer.thumbprint, "", items).dump())["error"],
            json({{"id", 500}, {"message", "Error: Documents signed in the wrong order"}}));
}

TEST_F(ScriptedToolAgent, ACrashingOrSilentToolIsA500AndTheAgentKeepsServing) {
  startWithTool(R"(case "$1" in system) kill -SEGV $$ ;; pkcs11) printf 'noise only' ;; *) : ;; esac)");
  EXPECT_EQ(ask("Plugin.GetVersion", "")["error"],
            json({{"id", 500}, {"message", "Error execute dravik.exe: exit status 139"}}));
  EXPECT_EQ(ask("Plugin.ListToken", R"({"token":{"type":"GD"}})")["error"]["message"],
            "Error execute dravik.exe: invalid character 'o' in literal null (expecting 'u')");
  EXPECT_EQ(ask("Plugin.ListCSPs", "")["error"]["message"], "Error execute dravik.exe: unexpected end of JSON input");
  EXPECT_EQ(askOk("Plugin.ListCertificates", ""), json({{"certificates", nullptr}}));
}

TEST_F(ScriptedToolAgent, TokensAreAnsweredWithTheirOmissionRules) {
  startWithTool(
      R"(printf '%s' '{"success":"[{\"type\":\"GD\",\"serial\":\"1fda\",\"freePrivateMemory\":0,\"freePublicMemory\":12,\"manufacturerId\":\"Maker\",\"slotId\":\"\",\"tokenLabel\":\"L\"}]"}')");
  const json answer = ask("Plugin.ListToken", R"({"token":{"type":"GD","password":"1234"}})");
  EXPECT_NE(lastRaw_.find(R"("content":{"tokenList":[{"type":"GD","serial":"1fda","freePublicMemory":12,"manufacturerId":"Maker","tokenLabel":"L"}]})"),
            std::string::npos)
      << lastRaw_;
  const std::string log = logText();
  EXPECT_NE(log.find("init getTokens, content: "), std::string::npos);
  EXPECT_EQ(log.find("1234"), std::string::npos) << log;
}

TEST_F(ScriptedToolAgent, AMissingToolIsNamedShortly) {
  startAgent({{"PATH_DRAVIKEXE", "/nonexistent/"}});
  EXPECT_EQ(ask("Plugin.GetVersion", "")["error"],
            json({{"id", 500}, {"message", "Error execute dravik.exe: executable file not found: /nonexistent/dravik"}}));
}

}  // namespace
