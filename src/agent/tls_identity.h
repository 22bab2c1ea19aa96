// The agent's TLS identity: a server certificate, its RSA key in traditional encrypted PEM form and
// the key's passphrase, turned into a ready OpenSSL server context.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace settings { class Settings; }

namespace agent {

struct TlsIdentity {
  std::filesystem::path certFile;  // PEM: the server certificate first, then any chain
  std::filesystem::path keyFile;   // PEM: "RSA PRIVATE KEY", DEK-Info encrypted or plain
  std::string passphraseHex;       // 28 hexadecimal digits = the 14 passphrase bytes (may hold zeros)
};

// Reads /tls/certFile, /tls/keyFile and /tls/passphrase. Relative file names are taken from the
// settings file's folder.
TlsIdentity tlsIdentityFromSettings(const settings::Settings& settings);

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// Builds the server context: TLS 1.2 at the lowest, TLS 1.3 offered; groups P-521, P-384, P-256
// only; the four TLS 1.2 suites in the server's order; HTTP/1.1 as the only application
// protocol; the certificate with its decrypted key. Of several "RSA PRIVATE KEY" blocks the last
// one is used; blocks of other types are skipped. The error text names what could not be used
// (never the passphrase).
std::expected<SslCtxPtr, std::string> LoadTLSCertificate(const TlsIdentity& identity);

// The host names the context's certificate answers for: the DNS names among its subject
// alternative names, and its IP addresses as a Host header writes them ("127.0.0.1", "[::1]").
std::vector<std::string> certificateHostNames(const SSL_CTX* ctx);

// The same from PEM texts (tests and callers that hold the texts already).
std::expected<SslCtxPtr, std::string> LoadTLSCertificateFromPem(const std::string& certPem,
                                                                const std::string& keyPem,
                                                                const std::string& passphraseHex);

}  // namespace agent
