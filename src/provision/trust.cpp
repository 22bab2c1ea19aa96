// The browsers' trust in the local authority, through NSS's certutil (run without a shell, each
// word its own argument).
#include <optional>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/files.h"
#include "platform/process.h"
#include "provision/ossl_objects.h"
#include "provision/provision.h"

namespace provision {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxStaleCopies = 20;

std::optional<platform::ProcessResult> certutil(std::vector<std::string> args) {
  platform::ProcessSpec processSpec;
  processSpec.program = "certutil";
  processSpec.args = std::move(args);
  processSpec.captureStderr = true;
  auto result = platform::runProcess(processSpec);
  if (!result) return std::nullopt;
  return *result;
}

std::string dbArg(const fs::path& db) { return "sql:" + db.string(); }

// The DER of every certificate in a PEM text.
std::vector<std::string> derBlocks(const std::string& pem) {
  std::vector<std::string> blocks;
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (ossl::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    if (len > 0) blocks.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
  }
  ERR_clear_error();
  return blocks;
}

// certutil -L prints "<nickname>   <trust flags>" lines; the flags of our nickname, "" when absent.
std::string trustFlags(const fs::path& db, const std::string& name) {
  auto listed = certutil({"-d", dbArg(db), "-L"});
  if (!listed || listed->exitStatus != 0) return {};
  std::istringstream lines(listed->stdoutText);
  for (std::string line; std::getline(lines, line);) {
    auto end = line.find_last_not_of(" \t");
    if (end == std::string::npos) continue;
    line.resize(end + 1);
    auto gap = line.find_last_of(" \t");
    if (gap == std::string::npos) continue;
    std::string flags = line.substr(gap + 1);
    auto nameEnd = line.find_last_not_of(" \t", gap);
    if (nameEnd != std::string::npos && line.substr(0, nameEnd + 1) == name) return flags;
  }
  return {};
}

// Trusted: the nickname's TLS trust field has C, and every certificate under it is ours.
bool trustedIn(const fs::path& db, const std::string& name, const std::string& ourDer) {
  std::string flags = trustFlags(db, name);
  if (flags.substr(0, flags.find(',')).find('C') == std::string::npos) return false;
  auto shown = certutil({"-d", dbArg(db), "-L", "-n", name, "-a"});
  if (!shown || shown->exitStatus != 0) return false;
  auto blocks = derBlocks(shown->stdoutText);
  if (blocks.empty()) return false;
  for (const auto& der : blocks)
    if (der != ourDer) return false;
  return true;
}

std::string addCommand(const fs::path& db, const std::string& name, const fs::path& authorityFile) {
  return "certutil -d " + dbArg(db) + " -A -t C,, -n '" + name + "' -i " + authorityFile.string();
}

ReportLine trustOne(const fs::path& db, const std::string& name, const std::string& ourDer, const fs::path& authorityFile) {
  std::string error;
  if (!trustedIn(db, name, ourDer)) {
    // An earlier identity's authority under the same name goes first; then ours, trusted for TLS.
    for (int i = 0; i < kMaxStaleCopies; ++i) {
      auto removed = certutil({"-d", dbArg(db), "-D", "-n", name});
      if (!removed || removed->exitStatus != 0) break;
    }
    auto added = certutil({"-d", dbArg(db), "-A", "-t", "C,,", "-n", name, "-i", authorityFile.string()});
    if (added && added->exitStatus != 0) error = added->stderrText.substr(0, added->stderrText.find('\n'));
  }
  if (trustedIn(db, name, ourDer)) return {true, "trusted in " + db.string()};
  return {false, "NOT trusted: " + db.string() + (error.empty() ? "" : " (" + error + ")") + "; run: " +
                     addCommand(db, name, authorityFile)};
}

// Chromium's database, made as browsers make it (empty password) when it is missing.
std::optional<ReportLine> ensureChromiumDb(const fs::path& db) {
  std::error_code ec;
  if (fs::exists(db / "cert9.db", ec)) return std::nullopt;
  auto made = platform::makeDirs(db, 0700);
  auto created = made ? certutil({"-N", "-d", dbArg(db), "--empty-password"}) : std::nullopt;
  if (created && created->exitStatus == 0 && fs::exists(db / "cert9.db", ec)) return std::nullopt;
  return ReportLine{false, "NOT trusted: cannot create " + db.string() + "; make it with: certutil -N -d " + dbArg(db) +
                              " --empty-password"};
}

std::vector<fs::path> firefoxProfiles(const fs::path& home) {
  std::vector<fs::path> dbs;
  for (const auto& root : {home / ".mozilla/firefox", home / "snap/firefox/common/.mozilla/firefox"}) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code exists;
      if (it->is_directory(exists) && fs::exists(it->path() / "cert9.db", exists)) dbs.push_back(it->path());
    }
  }
  return dbs;
}

}  // namespace

std::vector<ReportLine> ensureTrust(const Locations& where, const fs::path& authorityFile) {
  if (!platform::findProgram("certutil", false))
    return {{false, "NOT trusted: certutil is missing; install libnss3-tools and start again"}};
  auto pem = platform::readFile(authorityFile);
  auto blocks = pem ? derBlocks(*pem) : std::vector<std::string>{};
  if (blocks.size() != 1) return {{false, "NOT trusted: the authority certificate " + authorityFile.string() + " cannot be read"}};

  std::vector<ReportLine> lines;
  const std::string name = authorityName();
  std::vector<fs::path> dbs;
  fs::path chromium = where.home / ".pki" / "nssdb";
  if (auto failed = ensureChromiumDb(chromium))
    lines.push_back(*failed);
  else
    dbs.push_back(chromium);
  for (auto& profile : firefoxProfiles(where.home)) dbs.push_back(profile);
  for (const auto& db : dbs) lines.push_back(trustOne(db, name, blocks.front(), authorityFile));
  return lines;
}

}  // namespace provision
