// Deciding whether the TLS identity the settings name can serve, and making a new one when not.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <tuple>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/files.h"
#include "platform/network.h"
#include "platform/paths.h"
#include "platform/user.h"
#include "provision/identity_make.h"
#include "provision/ossl_objects.h"
#include "provision/provision.h"
#include "settings/settings.h"

namespace provision {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kPassphraseHexDigits = 28;

fs::path envPath(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? fs::path(value) : fs::path();
}

// What the settings say about the identity, file names made absolute against the settings folder
// (as the agent reads them).
struct NamedIdentity {
  fs::path certFile;
  fs::path keyFile;
  std::string passphraseHex;
};

std::expected<NamedIdentity, std::string> namedIdentity(const Locations& where) {
  auto config = settings::Settings::loadFile(where.settingsFile);
  if (!config) return std::unexpected(config.error());
  auto resolve = [&](std::string_view pointer) -> fs::path {
    std::string name = config->string(pointer).value_or("");
    if (name.empty()) return {};
    fs::path file(name);
    return file.is_absolute() ? file : where.settingsFile.parent_path() / file;
  };
  return NamedIdentity{resolve("/tls/certFile"), resolve("/tls/keyFile"), config->string("/tls/passphrase").value_or("")};
}

bool sameFile(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  auto ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
  return ea || eb ? a.lexically_normal() == b.lexically_normal() : ca == cb;
}

// The settings name no identity, or the one in tlsDir: provisioning may (re)make it.
bool namesOurs(const NamedIdentity& named, const Locations& where) {
  if (named.certFile.empty() && named.keyFile.empty()) return true;
  return sameFile(named.certFile, where.tlsDir / "server.crt") && sameFile(named.keyFile, where.tlsDir / "server.key");
}

std::optional<std::string> passphraseBytes(const std::string& hex) {
  if (hex.size() != kPassphraseHexDigits) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
      return std::nullopt;
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

int passphraseCallback(char* buf, int size, int, void* userdata) {
  const auto* pass = static_cast<const std::string*>(userdata);
  if (static_cast<int>(pass->size()) > size) return -1;
  std::copy(pass->begin(), pass->end(), buf);
  return static_cast<int>(pass->size());
}

std::string problemOf(const NamedIdentity& named, const fs::path& authority) {
  if (named.certFile.empty() || named.keyFile.empty()) return "the settings name no TLS identity";
  auto pass = passphraseBytes(named.passphraseHex);
  if (!pass) return "the key passphrase in the settings is not 28 hexadecimal digits";
  std::error_code ec;
  if (!authority.empty() && !fs::exists(authority, ec)) return "the authority certificate is missing";
  auto certPem = platform::readFile(named.certFile);
  if (!certPem) return "the server certificate cannot be read";
  auto keyPem = platform::readFile(named.keyFile);
  if (!keyPem) return "the server key cannot be read";

  ossl::Bio certBio(BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())));
  ossl::X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) return "the server certificate cannot be parsed";
  std::time_t renewFrom = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + kRenewBefore);
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &renewFrom) <= 0) return "the server certificate expires within 30 days";

  ossl::Bio keyBio(BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
  ossl::Pkey key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, passphraseCallback, &*pass));
  ERR_clear_error();
  if (!key) return "the server key does not open with the passphrase";
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return "the server key does not match the certificate";
  }
  return {};
}

// Puts the identity into the settings, keeping every other member; adds the agent's other
// settings where they are missing. A settings file that is not JSON is an error, never replaced.
std::expected<void, std::string> writeSettings(const Locations& where, const std::string& passphraseHex) {
  nlohmann::json doc = nlohmann::json::object();
  std::error_code ec;
  if (fs::exists(where.settingsFile, ec)) {
    auto text = platform::readFile(where.settingsFile);
    if (!text) return std::unexpected(text.error());
    doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) return std::unexpected("the settings file " + where.settingsFile.string() + " is not a JSON object");
  }
  auto& tls = doc["tls"];
  if (!tls.is_object()) tls = nlohmann::json::object();
  tls["certFile"] = (where.tlsDir / "server.crt").string();
  tls["keyFile"] = (where.tlsDir / "server.key").string();
  tls["passphrase"] = passphraseHex;
  auto& agent = doc["agent"];
  if (!agent.is_object()) agent = nlohmann::json::object();
  if (!agent.contains("allowedOrigins")) agent["allowedOrigins"] = {"localhost:*", "127.0.0.1:*"};
  if (!agent.contains("trustedDownloadHosts")) agent["trustedDownloadHosts"] = nlohmann::json::array();
  if (auto made = platform::makeDirs(where.settingsFile.parent_path(), 0700); !made) return made;
  return platform::writeFileAtomic(where.settingsFile, doc.dump(2) + "\n", 0600);
}

std::expected<void, std::string> writeIdentity(const Locations& where, const NewIdentity& made) {
  if (auto dir = platform::makeDirs(where.tlsDir, 0700); !dir) return dir;
  std::error_code ec;
  fs::permissions(where.tlsDir, fs::perms::owner_all, fs::perm_options::replace, ec);
  for (auto [name, text, mode] : {std::tuple{"server.key", &made.keyPem, 0600u}, std::tuple{"server.crt", &made.certPem, 0644u},
                                  std::tuple{"ca.crt", &made.authorityPem, 0644u}})
    if (auto written = platform::writeFileAtomic(where.tlsDir / name, *text, mode); !written)
      return std::unexpected("cannot write " + (where.tlsDir / name).string() + ": " + written.error());
  return writeSettings(where, made.passphraseHex);
}

}  // namespace

Locations defaultLocations() {
  Locations where;
  where.settingsFile = settings::settingsPath();
  fs::path tlsDir = envPath("MIRELOK_TLS_DIR");
  where.tlsDir = tlsDir.empty() ? where.settingsFile.parent_path() / "tls" : tlsDir;
  where.home = platform::homeDir();
  return where;
}

std::string authorityName() {
  auto host = platform::hostName();
  return "Mirelok local authority (" + platform::userName() + "@" + (host ? *host : std::string("localhost")) + ")";
}

std::string identityProblem(const Locations& where) {
  auto named = namedIdentity(where);
  if (!named) return named.error();
  return problemOf(*named, namesOurs(*named, where) ? where.tlsDir / "ca.crt" : fs::path());
}

std::expected<IdentityOutcome, std::string> ensureIdentity(const Locations& where, bool forceNew) {
  auto named = namedIdentity(where);
  if (!named) return std::unexpected(named.error());
  IdentityOutcome outcome;
  if (!forceNew && !namesOurs(*named, where)) {
    outcome.state = IdentityState::Supplied;
    return outcome;
  }
  // The service's start and a desktop login may provision at the same moment: one at a time, and
  // the second one looks again at what the first has left.
  if (auto dir = platform::makeDirs(where.settingsFile.parent_path(), 0700); !dir) return std::unexpected(dir.error());
  auto lock = platform::FileLock::acquire(where.settingsFile.parent_path() / ".provision.lock");
  if (!lock) return std::unexpected(lock.error());
  named = namedIdentity(where);
  if (!named) return std::unexpected(named.error());
  outcome.authority = where.tlsDir / "ca.crt";
  outcome.reason = forceNew ? "a new identity was asked for" : problemOf(*named, outcome.authority);
  if (outcome.reason.empty()) return outcome;

  auto made = makeIdentity(authorityName());
  if (!made) return std::unexpected(made.error());
  if (auto written = writeIdentity(where, *made); !written) return std::unexpected(written.error());
  outcome.state = IdentityState::Made;
  return outcome;
}

}  // namespace provision

namespace provision {

bool provisioningWanted(const Locations& where) {
  auto config = settings::Settings::loadFile(where.settingsFile);
  return !config || config->boolean("/agent/provisionIdentity").value_or(true);
}

std::vector<ReportLine> provisionAll(const Locations& where, bool forceNew) {
  auto outcome = ensureIdentity(where, forceNew);
  if (!outcome) return {{false, "TLS identity not made: " + outcome.error()}};
  if (outcome->state == IdentityState::Supplied)
    return {{true, "TLS identity supplied by the settings (" + where.settingsFile.string() + "); kept as it is"}};
  std::vector<ReportLine> lines{
      {true, outcome->state == IdentityState::Made
                 ? "new TLS identity in " + where.tlsDir.string() + " (" + outcome->reason + "), settings in " +
                       where.settingsFile.string()
                 : "TLS identity in " + where.tlsDir.string() + " is complete and valid"}};
  for (auto& line : ensureTrust(where, outcome->authority)) lines.push_back(std::move(line));
  return lines;
}

}  // namespace provision
