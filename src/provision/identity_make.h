// Making a new TLS identity in memory: the authority, the server certificate it signs, and the
// server key encrypted under a fresh passphrase.
#pragma once

#include <expected>
#include <string>

namespace provision {

struct NewIdentity {
  std::string authorityPem;  // ca.crt
  std::string certPem;       // server.crt
  std::string keyPem;        // server.key: "RSA PRIVATE KEY", DEK-Info AES-256-CBC
  std::string passphraseHex; // 28 hexadecimal digits
};

// authorityName is the authority's common name. The authority's key exists only inside this call.
std::expected<NewIdentity, std::string> makeIdentity(const std::string& authorityName);

}  // namespace provision
