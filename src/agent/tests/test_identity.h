// TLS identities made in memory for tests: a local authority and a server certificate for
// localhost / 127.0.0.1 signed by it, with the key in traditional encrypted PEM form.
#pragma once

#include <string>

namespace agent::test {

struct TestIdentity {
  std::string caPem;
  std::string certPem;
  std::string keyPem;       // "RSA PRIVATE KEY", DEK-Info AES-256-CBC under the passphrase
  std::string plainKeyPem;  // the same key unencrypted (traditional form)
  std::string otherKeyPem;  // an unrelated key, unencrypted
  std::string passphraseHex;
};

// Made once per test process (RSA key generation is slow); the passphrase holds zero bytes.
const TestIdentity& testIdentity();

// The key of `identity` encrypted under another passphrase (28 hex digits).
std::string encryptKey(const std::string& plainKeyPem, const std::string& passphraseHex);

}  // namespace agent::test
