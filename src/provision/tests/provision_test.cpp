// Self-provisioning against real files, real OpenSSL and real NSS databases (certutil) in a
// temporary home: the identity made, kept, renewed or left alone, the settings it writes, the
// browsers' trust, the working folder, and the setup program.
#include <chrono>
#include <ctime>
#include <functional>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/files.h"
#include "platform/process.h"
#include "provision/ossl_objects.h"
#include "provision/provision.h"
#include "expiring_certificate.h"
#include "testing/temp_folder.h"

namespace provision {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::TempFolder;

std::string readAll(const fs::path& file) { return platform::readFile(file).value_or(""); }

unsigned modeOf(const fs::path& file) {
  std::error_code ec;
  return static_cast<unsigned>(fs::status(file, ec).permissions() & fs::perms::mask);
}

ossl::X509Ptr certOf(const std::string& pem) {
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return ossl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string passphraseOf(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

int giveBytes(char* buf, int size, int, void* pass) {
  auto* text = static_cast<std::string*>(pass);
  if (static_cast<int>(text->size()) > size) return -1;
  std::copy(text->begin(), text->end(), buf);
  return static_cast<int>(text->size());
}

ossl::Pkey keyOf(const std::string& pem, std::string pass) {
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return ossl::Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, giveBytes, &pass));
}

nlohmann::json settingsOf(const Locations& where) { return nlohmann::json::parse(readAll(where.settingsFile)); }

std::string sanText(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  std::string text;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) text += "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))) + " ";
    if (name->type == GEN_IPADD && name->d.iPAddress->length == 4) {
      const unsigned char* ip = ASN1_STRING_get0_data(name->d.iPAddress);
      text += "IP:" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
              std::to_string(ip[3]) + " ";
    }
  }
  GENERAL_NAMES_free(names);
  return text;
}

// Verifies the server certificate for a host name against the authority alone (name constraints
// included).
bool verifiesFor(X509* authority, X509* server, const std::string& host) {
  std::unique_ptr<X509_STORE, ossl::Deleter<X509_STORE_free>> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, ossl::Deleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  X509_STORE_add_cert(store.get(), authority);
  X509_STORE_CTX_init(ctx.get(), store.get(), server, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  return X509_verify_cert(ctx.get()) == 1;
}

// A fresh home with the settings and identity folder inside it.
struct Home {
  TempFolder folder{"mirelok-provision"};
  Locations where{folder / "config/mirelok/settings.json", folder / "config/mirelok/tls", folder / "home"};
  Home() { fs::create_directories(where.home); }
};

void shortenCertificate(const Locations& where, int days) {
  ASSERT_TRUE(test::writeExpiringCertificate(where.settingsFile, where.tlsDir / "server.crt", days));
}

TEST(ProvisionIdentityTest, AFirstRunMakesAConstrainedAuthorityAnEncryptedKeyAndPrivateSettings) {
  Home home;
  // Members of other subsystems and the user's own agent settings are kept.
  ASSERT_TRUE(platform::makeDirs(home.where.settingsFile.parent_path()));
  ASSERT_TRUE(platform::writeFileAtomic(home.where.settingsFile,
                                        R"({"capi":{"dataDir":"/x"},"agent":{"allowedOrigins":["https://a.example"]}})", 0644));

  auto outcome = ensureIdentity(home.where);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->state, IdentityState::Made);
  EXPECT_EQ(outcome->authority, home.where.tlsDir / "ca.crt");

  EXPECT_EQ(modeOf(home.where.tlsDir), 0700u);
  EXPECT_EQ(modeOf(home.where.tlsDir / "server.key"), 0600u);
  EXPECT_EQ(modeOf(home.where.settingsFile), 0600u);
  auto settings = settingsOf(home.where);
  EXPECT_EQ(settings["capi"]["dataDir"], "/x");
  EXPECT_EQ(settings["agent"]["allowedOrigins"], nlohmann::json({"https://a.example"}));
  EXPECT_EQ(settings["agent"]["trustedDownloadHosts"], nlohmann::json::array());
  EXPECT_EQ(settings["tls"]["certFile"], (home.where.tlsDir / "server.crt").string());
  EXPECT_EQ(settings["tls"]["keyFile"], (home.where.tlsDir / "server.key").string());
  std::string passHex = settings["tls"]["passphrase"];
  ASSERT_EQ(passHex.size(), 28u);
  // Bytes that a command-line tool could not read from a passphrase file are never chosen.
  for (char byte : passphraseOf(passHex)) EXPECT_TRUE(byte != '\0' && byte != '\n' && byte != '\r');

  std::string keyPem = readAll(home.where.tlsDir / "server.key");
  EXPECT_THAT(keyPem, HasSubstr("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,"));
  EXPECT_FALSE(keyOf(keyPem, "wrong passphrase"));
  auto key = keyOf(keyPem, passphraseOf(passHex));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);

  auto server = certOf(readAll(home.where.tlsDir / "server.crt"));
  auto authority = certOf(readAll(home.where.tlsDir / "ca.crt"));
  ASSERT_TRUE(server && authority);
  EXPECT_EQ(X509_check_private_key(server.get(), key.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(server.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_check_ca(server.get()), 0);
  EXPECT_EQ(sanText(server.get()), "DNS:127.0.0.1 DNS:localhost IP:127.0.0.1 ");
  EXPECT_EQ(X509_check_ca(authority.get()), 1);
  EXPECT_NE(X509_get_ext_by_NID(authority.get(), NID_name_constraints, -1), -1);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(authority.get()), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), authorityName());
  EXPECT_THAT(authorityName(), HasSubstr("Mirelok local authority ("));

  // Valid for the loopback names; the authority's constraints refuse any other name.
  EXPECT_TRUE(verifiesFor(authority.get(), server.get(), "localhost"));
  EXPECT_FALSE(verifiesFor(authority.get(), server.get(), "example.com"));
  EXPECT_EQ(identityProblem(home.where), "");
}

TEST(ProvisionIdentityTest, AUsableIdentityIsKeptAsItIs) {
  Home home;
  ASSERT_TRUE(ensureIdentity(home.where));
  std::string cert = readAll(home.where.tlsDir / "server.crt");
  std::string settings = readAll(home.where.settingsFile);
  auto again = ensureIdentity(home.where);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, IdentityState::Kept);
  EXPECT_EQ(readAll(home.where.tlsDir / "server.crt"), cert);
  EXPECT_EQ(readAll(home.where.settingsFile), settings);
}

TEST(ProvisionIdentityTest, AnIncompleteOrExpiringIdentityIsMadeAnew) {
  struct Case {
    std::string name;
    std::function<void(const Locations&)> damage;
    std::string reason;
  } cases[] = {
      {"expires in 10 days", [](const Locations& w) { shortenCertificate(w, 10); }, "expires within 30 days"},
      {"authority gone", [](const Locations& w) { fs::remove(w.tlsDir / "ca.crt"); }, "authority certificate is missing"},
      {"key gone", [](const Locations& w) { fs::remove(w.tlsDir / "server.key"); }, "server key cannot be read"},
      {"wrong passphrase",
       [](const Locations& w) {
         auto s = settingsOf(w);
         s["tls"]["passphrase"] = "0102030405060708090a0b0c0d0e";
         ASSERT_TRUE(platform::writeFileAtomic(w.settingsFile, s.dump()));
       },
       "does not open with the passphrase"},
      {"short passphrase",
       [](const Locations& w) {
         auto s = settingsOf(w);
         s["tls"]["passphrase"] = "abcd";
         ASSERT_TRUE(platform::writeFileAtomic(w.settingsFile, s.dump()));
       },
       "not 28 hexadecimal digits"},
      {"another key's certificate",
       [](const Locations& w) {
         Home other;
         ASSERT_TRUE(ensureIdentity(other.where));
         fs::copy_file(other.where.tlsDir / "server.crt", w.tlsDir / "server.crt", fs::copy_options::overwrite_existing);
       },
       "does not match the certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    ASSERT_TRUE(ensureIdentity(home.where));
    std::string before = readAll(home.where.tlsDir / "ca.crt");
    c.damage(home.where);
    EXPECT_THAT(identityProblem(home.where), HasSubstr(c.reason));
    auto outcome = ensureIdentity(home.where);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->state, IdentityState::Made);
    EXPECT_THAT(outcome->reason, HasSubstr(c.reason));
    EXPECT_NE(readAll(home.where.tlsDir / "ca.crt"), before);
    EXPECT_EQ(identityProblem(home.where), "");
  }
}

TEST(ProvisionIdentityTest, AnIdentityTheSettingsSupplyIsNeverReplaced) {
  Home home;
  ASSERT_TRUE(platform::makeDirs(home.where.settingsFile.parent_path()));
  // Somebody else's identity, even an unusable one: reported by the agent's start, not replaced.
  const std::string supplied = R"({"tls":{"certFile":"/etc/managed/server.pem","keyFile":"/etc/managed/key.pem"}})";
  ASSERT_TRUE(platform::writeFileAtomic(home.where.settingsFile, supplied));
  auto outcome = ensureIdentity(home.where);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->state, IdentityState::Supplied);
  EXPECT_EQ(readAll(home.where.settingsFile), supplied);
  EXPECT_FALSE(fs::exists(home.where.tlsDir));

  // Asked for explicitly, a new one takes its place.
  auto forced = ensureIdentity(home.where, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->state, IdentityState::Made);
  EXPECT_EQ(settingsOf(home.where)["tls"]["certFile"], (home.where.tlsDir / "server.crt").string());
}

TEST(ProvisionIdentityTest, ASettingsFileThatIsNotJsonIsAnErrorAndStaysAsItIs) {
  Home home;
  ASSERT_TRUE(platform::makeDirs(home.where.settingsFile.parent_path()));
  ASSERT_TRUE(platform::writeFileAtomic(home.where.settingsFile, "{ not json"));
  auto outcome = ensureIdentity(home.where);
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error(), HasSubstr(home.where.settingsFile.string()));
  EXPECT_EQ(readAll(home.where.settingsFile), "{ not json");
}

std::expected<platform::ProcessResult, std::string> certutil(std::vector<std::string> args) {
  platform::ProcessSpec processSpec;
  processSpec.program = "certutil";
  processSpec.args = std::move(args);
  return platform::runProcess(processSpec);
}

// certutil's view of one database: the trust flags of our authority's nickname, "" when absent.
std::string nssTrust(const fs::path& db) {
  auto listed = certutil({"-d", "sql:" + db.string(), "-L"});
  if (!listed) return "";
  std::string text = listed->stdoutText;
  auto at = text.find(authorityName());
  if (at == std::string::npos) return "";
  auto line = text.substr(at + authorityName().size(), text.find('\n', at) - at - authorityName().size());
  return line.substr(line.find_first_not_of(' '), line.find_last_not_of(' ') - line.find_first_not_of(' ') + 1);
}

int nicknameCount(const fs::path& db) {
  auto listed = certutil({"-d", "sql:" + db.string(), "-L"});
  int count = 0;
  for (std::size_t at = 0; listed && (at = listed->stdoutText.find(authorityName(), at)) != std::string::npos; ++at) ++count;
  return count;
}

TEST(ProvisionTrustTest, ChromiumsDatabaseIsMadeAndEveryFirefoxProfileTrustsTheCurrentAuthority) {
  if (!platform::findProgram("certutil", false)) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
  Home home;
  const fs::path firefox = home.where.home / ".mozilla/firefox/abcd.default-release";
  ASSERT_TRUE(platform::makeDirs(firefox));
  ASSERT_TRUE(certutil({"-N", "-d", "sql:" + firefox.string(), "--empty-password"}));
  ASSERT_TRUE(platform::makeDirs(home.where.home / ".mozilla/firefox/no-database-here"));

  auto outcome = ensureIdentity(home.where);
  ASSERT_TRUE(outcome);
  auto lines = ensureTrust(home.where, outcome->authority);
  const fs::path chromium = home.where.home / ".pki/nssdb";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ok);
  EXPECT_EQ(lines[0].text, "trusted in " + chromium.string());
  EXPECT_EQ(lines[1].text, "trusted in " + firefox.string());
  EXPECT_EQ(nssTrust(chromium), "C,,");
  EXPECT_EQ(nssTrust(firefox), "C,,");

  // A new identity: the old authority of the same name is replaced, not kept beside the new one.
  ASSERT_TRUE(ensureIdentity(home.where, true));
  lines = ensureTrust(home.where, outcome->authority);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ok && lines[1].ok);
  EXPECT_EQ(nicknameCount(chromium), 1);
  auto shown = certutil({"-d", "sql:" + chromium.string(), "-L", "-n", authorityName(), "-a"});
  ASSERT_TRUE(shown);
  auto inDb = certOf(shown->stdoutText);
  auto current = certOf(readAll(outcome->authority));
  ASSERT_TRUE(inDb && current);
  EXPECT_EQ(X509_cmp(inDb.get(), current.get()), 0);

}

TEST(ProvisionTrustTest, ADatabaseThatCannotBeWrittenSaysHowToFixIt) {
  if (!platform::findProgram("certutil", false)) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
  Home home;
  auto outcome = ensureIdentity(home.where);
  ASSERT_TRUE(outcome);
  const fs::path chromium = home.where.home / ".pki/nssdb";
  ASSERT_TRUE(platform::makeDirs(chromium));
  ASSERT_TRUE(certutil({"-N", "-d", "sql:" + chromium.string(), "--empty-password"}));
  for (const auto& entry : fs::directory_iterator(chromium)) fs::permissions(entry.path(), fs::perms::owner_read);
  fs::permissions(chromium, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  auto lines = ensureTrust(home.where, outcome->authority);
  fs::permissions(chromium, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(lines.size(), 1u);
  if (lines[0].ok) GTEST_SKIP() << "running as root: a read-only database is written all the same";
  EXPECT_THAT(lines[0].text, HasSubstr("NOT trusted: " + chromium.string()));
  EXPECT_THAT(lines[0].text, HasSubstr("run: certutil -d sql:" + chromium.string() + " -A -t C,, -n '"));
}

TEST(ProvisionTrustTest, AnUnreadableAuthorityIsOneNotTrustedLine) {
  if (!platform::findProgram("certutil", false)) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
  Home home;
  auto lines = ensureTrust(home.where, home.folder / "missing.crt");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].ok);
  EXPECT_THAT(lines[0].text, HasSubstr("NOT trusted: the authority certificate"));
}

TEST(ProvisionWorkdirTest, TheVersionFileIsPutThereAndRenewedWhenTheInstalledOneChanges) {
  TempFolder dir("mirelok-workdir");
  auto installed = dir.write("share/versioninfo.json", R"({"StringFileInfo":{"ProductVersion":"2.0.0"}})");
  const fs::path work = dir / "data/mirelok/agent";
  ASSERT_TRUE(prepareWorkdir(work, installed));
  EXPECT_EQ(modeOf(work), 0700u);
  EXPECT_EQ(readAll(work / "versioninfo.json"), readAll(installed));

  dir.write("share/versioninfo.json", R"({"StringFileInfo":{"ProductVersion":"2.0.1"}})");
  ASSERT_TRUE(prepareWorkdir(work, installed));
  EXPECT_THAT(readAll(work / "versioninfo.json"), HasSubstr("2.0.1"));

  // Without an installed file, the one in the folder serves; with neither, a clear error.
  ASSERT_TRUE(prepareWorkdir(work, dir / "gone.json"));
  auto none = prepareWorkdir(dir / "other", dir / "gone.json");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error(), HasSubstr("no version file"));
}

platform::ProcessResult runSetup(const Home& home, std::vector<std::string> args,
                                 std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::ProcessSpec processSpec;
  processSpec.program = std::string(MIRELOK_BIN_DIR) + "/mirelok-setup";
  processSpec.args = std::move(args);
  processSpec.captureStderr = true;
  processSpec.extraEnv = {{"HOME", home.where.home.string()},
                   {"MIRELOK_CONFIG", home.where.settingsFile.string()},
                   {"MIRELOK_TLS_DIR", home.where.tlsDir.string()}};
  if (env.empty()) env.emplace_back("MIRELOK_FORCE_NEW_IDENTITY", "");
  for (auto& kv : env) processSpec.extraEnv.push_back(kv);
  auto result = platform::runProcess(processSpec);
  EXPECT_TRUE(result) << result.error();
  if (result) return *result;
  platform::ProcessResult failed;
  failed.exitStatus = -1;
  return failed;
}

TEST(SetupProgramTest, MakesThenKeepsTheIdentityAndPreparesTheWorkingFolder) {
  Home home;
  auto first = runSetup(home, {"--workdir", (home.folder / "work").string()});
  EXPECT_EQ(first.exitStatus, 0) << first.stderrText;
  EXPECT_THAT(first.stdoutText, HasSubstr("new TLS identity in " + home.where.tlsDir.string()));
  EXPECT_TRUE(fs::exists(home.folder / "work/versioninfo.json"));
  std::string cert = readAll(home.where.tlsDir / "server.crt");

  auto second = runSetup(home, {});
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_THAT(second.stdoutText, HasSubstr("is complete and valid"));
  EXPECT_EQ(readAll(home.where.tlsDir / "server.crt"), cert);

  auto forced = runSetup(home, {}, {{"MIRELOK_FORCE_NEW_IDENTITY", "1"}});
  EXPECT_EQ(forced.exitStatus, 0);
  EXPECT_NE(readAll(home.where.tlsDir / "server.crt"), cert);
  // The passphrase is never printed.
  std::string pass = settingsOf(home.where)["tls"]["passphrase"];
  EXPECT_THAT(first.stdoutText + second.stdoutText + forced.stdoutText, ::testing::Not(HasSubstr(pass)));
}

TEST(SetupProgramTest, ManagedMachinesAndBadCommandLines) {
  Home home;
  ASSERT_TRUE(platform::makeDirs(home.where.settingsFile.parent_path()));
  ASSERT_TRUE(platform::writeFileAtomic(home.where.settingsFile, R"({"agent":{"provisionIdentity":false}})"));
  auto managed = runSetup(home, {});
  EXPECT_EQ(managed.exitStatus, 0);
  EXPECT_THAT(managed.stdoutText, HasSubstr("provisioning is turned off"));
  EXPECT_FALSE(fs::exists(home.where.tlsDir));

  for (auto args : {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--workdir"}}) {
    auto bad = runSetup(home, args);
    EXPECT_EQ(bad.exitStatus, 2);
    EXPECT_THAT(bad.stderrText, HasSubstr("usage: mirelok-setup"));
  }

  ASSERT_TRUE(platform::writeFileAtomic(home.where.settingsFile, "[1,2]"));
  auto broken = runSetup(home, {"--force-new"});
  EXPECT_EQ(broken.exitStatus, 1);
  EXPECT_THAT(broken.stderrText, HasSubstr("TLS identity not made"));
}

}  // namespace
}  // namespace provision

namespace provision {
namespace {

TEST(AgentStartTest, AManagedMachineWithoutAnIdentityIsLeftAloneAndTheStartFailsAsBefore) {
  Home home;
  ASSERT_TRUE(platform::makeDirs(home.where.settingsFile.parent_path()));
  ASSERT_TRUE(platform::writeFileAtomic(home.where.settingsFile, R"({"agent":{"provisionIdentity":false,"tray":false}})"));
  const fs::path work = home.folder / "work";
  ASSERT_TRUE(prepareWorkdir(work, fs::path(MIRELOK_SOURCE_DIR) / "src/agent/versioninfo.json"));

  platform::ProcessSpec processSpec;
  processSpec.program = std::string(MIRELOK_BIN_DIR) + "/mirelok";
  processSpec.args = {"0"};
  processSpec.workingDir = work;
  processSpec.extraEnv = {{"HOME", home.where.home.string()},
                   {"MIRELOK_CONFIG", home.where.settingsFile.string()},
                   {"MIRELOK_TLS_DIR", home.where.tlsDir.string()},
                   {"DISPLAY", ""}};
  auto ended = platform::runProcess(processSpec);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->exitStatus, 0);
  std::string log = readAll(work / "websocket-mirelok.log");
  EXPECT_THAT(log, HasSubstr("level=error msg=\"panic error"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("TLS identity")));
  EXPECT_FALSE(fs::exists(home.where.tlsDir));
  EXPECT_FALSE(fs::exists(home.where.home / ".pki"));
}

}  // namespace
}  // namespace provision
