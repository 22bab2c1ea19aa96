// Self-provisioning of the agent on the user's machine: the TLS identity (a local authority that
// can vouch for this machine's loopback names only, and the server certificate and key it signs),
// the browsers' trust in that authority, and the agent's working folder. Used by the agent at
// start and by the setup program `mirelok-setup`; one implementation for both.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace provision {

struct Locations {
  std::filesystem::path settingsFile;  // the settings file the agent reads
  std::filesystem::path tlsDir;        // where a provisioned identity lives (0700)
  std::filesystem::path home;          // for ~/.pki/nssdb and the Firefox profiles
};

// $MIRELOK_CONFIG or <config home>/mirelok/settings.json; $MIRELOK_TLS_DIR or
// <config home>/mirelok/tls; $HOME.
Locations defaultLocations();

// "Mirelok local authority (<user>@<host>)": the name the browsers show, one per user and machine.
std::string authorityName();

// A new identity is made when fewer than this is left of the server certificate.
inline constexpr auto kRenewBefore = std::chrono::days(30);

enum class IdentityState {
  Kept,      // ours, complete and valid for kRenewBefore more
  Made,      // a new one was made (reason says why) and written into the settings
  Supplied,  // the settings name an identity outside tlsDir: somebody else's, left alone
};

struct IdentityOutcome {
  IdentityState state = IdentityState::Kept;
  std::string reason;                // why a new one was made ("" otherwise)
  std::filesystem::path authority;   // tlsDir/ca.crt (empty when Supplied)
};

// Keeps the identity the settings name when it is ours and usable, else makes a new one in
// tlsDir: ca.crt (name-constrained to localhost and 127.0.0.1; its key never leaves memory and is
// gone once it has signed), server.crt (RSA 2048, SHA-256, DNS:127.0.0.1, DNS:localhost,
// IP:127.0.0.1, not a CA, 397 days) and server.key (traditional PEM, AES-256-CBC, under a random
// 14-byte passphrase, 0600); then the /tls settings (other members kept, file 0600). forceNew
// makes a new one even over an identity supplied by the settings.
std::expected<IdentityOutcome, std::string> ensureIdentity(const Locations& where, bool forceNew = false);

// Why the identity the settings name cannot serve ("" when it can): missing settings or files, a
// key that does not open with the passphrase or does not match, a certificate that ends within
// kRenewBefore.
std::string identityProblem(const Locations& where);

// One line of what provisioning did, for the log or the terminal.
struct ReportLine {
  bool ok = false;   // false: something the user has to look at
  std::string text;  // e.g. "trusted in <db>" or "NOT trusted: <why>; run: <command>"
};

// Makes sure every NSS database of the user trusts the authority for TLS servers: Chromium's
// ~/.pki/nssdb (made, with an empty password, when missing) and every Firefox profile. An older
// authority of the same name is replaced. One line per database; a missing certutil is one
// "NOT trusted" line.
std::vector<ReportLine> ensureTrust(const Locations& where, const std::filesystem::path& authorityFile);

// The setting /agent/provisionIdentity: false on managed machines that supply their own identity.
bool provisioningWanted(const Locations& where);

// The identity (ensureIdentity), then, when it is ours, the browsers' trust (ensureTrust): the first
// line says what became of the identity, one line per database follows.
std::vector<ReportLine> provisionAll(const Locations& where, bool forceNew = false);

// The installed version file: beside the program (a build tree), else <prefix>/share/mirelok.
std::filesystem::path installedVersionFile();

// Makes the agent's working folder (0700) and puts the version file there when it is missing or
// differs from the installed one (a package upgrade brings a new version).
std::expected<void, std::string> prepareWorkdir(const std::filesystem::path& workdir,
                                                const std::filesystem::path& versionFile);

// The working folder the installed agent runs in: $MIRELOK_WORKDIR, else <data home>/mirelok/agent.
std::filesystem::path defaultWorkdir();

}  // namespace provision
