#include "agent/tls_identity.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/files.h"
#include "settings/settings.h"

namespace agent {
namespace {

constexpr std::size_t kPassphraseBytes = 14;
constexpr const char* kTls12Suites =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA";
constexpr const char* kGroups = "P-521:P-384:P-256";

struct BioDeleter { void operator()(BIO* b) const { BIO_free(b); } };
struct X509Deleter { void operator()(X509* x) const { X509_free(x); } };
struct PkeyDeleter { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct OpensslFree { void operator()(void* p) const { OPENSSL_free(p); } };
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Key material that is wiped when it goes out of scope.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<unsigned char> b) : bytes_(std::move(b)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    wipe();
    bytes_ = std::move(o.bytes_);
    return *this;
  }
  ~SecretBytes() { wipe(); }
  std::vector<unsigned char>& bytes() { return bytes_; }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  void wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  std::vector<unsigned char> bytes_;
};

std::expected<SecretBytes, std::string> decodePassphrase(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() != 2 * kPassphraseBytes)
    return std::unexpected("tls: the key passphrase must be 28 hexadecimal digits");
  SecretBytes out{std::vector<unsigned char>(kPassphraseBytes)};
  for (std::size_t i = 0; i < kPassphraseBytes; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected("tls: the key passphrase must be 28 hexadecimal digits");
    out.bytes()[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

// Hands OpenSSL the passphrase bytes as they are: zero bytes included, no string functions.
int passphraseCallback(char* buf, int size, int /*rwflag*/, void* userdata) {
  const auto* pass = static_cast<const SecretBytes*>(userdata);
  if (pass == nullptr || static_cast<std::size_t>(size) < pass->bytes().size()) return -1;
  std::memcpy(buf, pass->bytes().data(), pass->bytes().size());
  return static_cast<int>(pass->bytes().size());
}

struct PemBlock {
  std::string type;
  std::string header;
  SecretBytes body;
};

// Every PEM block of a text, in order; text that is no PEM block ends the walk.
std::vector<PemBlock> pemBlocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    std::unique_ptr<char, OpensslFree> n(name), h(header);
    std::unique_ptr<unsigned char, OpensslFree> d(data);
    PemBlock block{name, header ? header : "", SecretBytes(std::vector<unsigned char>(data, data + len))};
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    blocks.push_back(std::move(block));
  }
  ERR_clear_error();
  return blocks;
}

// The DER body of the last "RSA PRIVATE KEY" block, decrypted where DEK-Info says so. A block that
// does not decrypt yields an empty body, which then fails to parse.
std::optional<SecretBytes> lastKeyBody(std::vector<PemBlock>& blocks, const SecretBytes& pass) {
  std::optional<SecretBytes> last;
  for (auto& block : blocks) {
    if (block.type != "RSA PRIVATE KEY") continue;
    if (block.header.find("DEK-Info") == std::string::npos) {
      last = std::move(block.body);
      continue;
    }
    EVP_CIPHER_INFO cipher;
    auto& bytes = block.body.bytes();
    long len = static_cast<long>(bytes.size());
    std::vector<char> header(block.header.begin(), block.header.end());
    header.push_back('\0');
    bool ok = PEM_get_EVP_CIPHER_INFO(header.data(), &cipher) == 1 &&
              PEM_do_header(&cipher, bytes.data(), &len, passphraseCallback,
                            const_cast<SecretBytes*>(&pass)) == 1;
    ERR_clear_error();
    if (ok) {
      bytes.resize(static_cast<std::size_t>(len));
      last = std::move(block.body);
    } else {
      last = SecretBytes{};
    }
  }
  return last;
}

std::string alpnHttp11Only() { return std::string("\x08http/1.1", 9); }

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const std::string ours = alpnHttp11Only();
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(ours.data()),
                            static_cast<unsigned int>(ours.size()), in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;  // a client without HTTP/1.1 in its list goes on without ALPN
}

std::string opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The usual short form of an IPv6 address: the longest run of two or more zero groups becomes "::".
std::string ipv6Text(const unsigned char* ip) {
  unsigned groups[8];
  for (int k = 0; k < 8; ++k) groups[k] = static_cast<unsigned>((ip[2 * k] << 8) | ip[2 * k + 1]);
  int bestStart = -1, bestLength = 1;
  for (int k = 0; k < 8;) {
    int end = k;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - k > bestLength) bestStart = k, bestLength = end - k;
    k = end > k ? end : k + 1;
  }
  std::string out;
  char text[8];
  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      out += "::";
      k += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(text, sizeof text, "%x", groups[k]);
    out += text;
  }
  return out;
}

}  // namespace

void SslCtxDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

TlsIdentity tlsIdentityFromSettings(const settings::Settings& s) {
  auto resolve = [&](const std::optional<std::string>& value) -> std::filesystem::path {
    if (!value || value->empty()) return {};
    std::filesystem::path p(*value);
    if (p.is_relative() && !s.file().empty()) p = s.file().parent_path() / p;
    return p;
  };
  return TlsIdentity{resolve(s.string("/tls/certFile")), resolve(s.string("/tls/keyFile")),
                     s.string("/tls/passphrase").value_or("")};
}

std::expected<SslCtxPtr, std::string> LoadTLSCertificate(const TlsIdentity& identity) {
  if (identity.certFile.empty()) return std::unexpected("tls: no certificate file in the settings (/tls/certFile)");
  if (identity.keyFile.empty()) return std::unexpected("tls: no key file in the settings (/tls/keyFile)");
  auto cert = platform::readFile(identity.certFile);
  if (!cert) return std::unexpected(cert.error());
  auto key = platform::readFile(identity.keyFile);
  if (!key) return std::unexpected(key.error());
  auto ctx = LoadTLSCertificateFromPem(*cert, *key, identity.passphraseHex);
  OPENSSL_cleanse(key->data(), key->size());
  return ctx;
}

std::vector<std::string> certificateHostNames(const SSL_CTX* ctx) {
  std::vector<std::string> names;
  X509* cert = SSL_CTX_get0_certificate(ctx);
  if (cert == nullptr) return names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    if (name->type == GEN_IPADD) {
      const unsigned char* ip = ASN1_STRING_get0_data(name->d.iPAddress);
      const int length = ASN1_STRING_length(name->d.iPAddress);
      char text[64];
      if (length == 4) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
        names.emplace_back(text);
      } else if (length == 16) {
        names.push_back("[" + ipv6Text(ip) + "]");
      }
      continue;
    }
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                     static_cast<std::size_t>(ASN1_STRING_length(dns)));
    if (!text.empty() && text.find('\0') == std::string::npos) names.push_back(std::move(text));
  }
  GENERAL_NAMES_free(sans);
  return names;
}

std::expected<SslCtxPtr, std::string> LoadTLSCertificateFromPem(const std::string& certPem,
                                                                const std::string& keyPem,
                                                                const std::string& passphraseHex) {
  auto pass = decodePassphrase(passphraseHex);
  if (!pass) return std::unexpected(pass.error());

  std::vector<X509Ptr> certs;
  for (auto& block : pemBlocks(certPem)) {
    if (block.type != "CERTIFICATE") continue;
    const unsigned char* p = block.body.bytes().data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(block.body.bytes().size())));
    if (!x) return std::unexpected(opensslError("tls: failed to parse certificate"));
    certs.push_back(std::move(x));
  }
  if (certs.empty()) return std::unexpected("tls: failed to find any PEM data in certificate input");

  auto keyBlocks = pemBlocks(keyPem);
  auto body = lastKeyBody(keyBlocks, *pass);
  if (!body) return std::unexpected("tls: failed to find any PEM data in key input");
  const unsigned char* p = body->bytes().data();
  PkeyPtr pkey(body->bytes().empty() ? nullptr
                                     : d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(body->bytes().size())));
  ERR_clear_error();
  if (!pkey) return std::unexpected("tls: failed to parse private key");

  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return std::unexpected(opensslError("tls: cannot make a TLS context"));
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                             SSL_OP_SINGLE_ECDH_USE);
  // Idle connections keep no read and write buffers: hundreds of open pages stay cheap.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 || SSL_CTX_set1_groups_list(c, kGroups) != 1 ||
      SSL_CTX_set_cipher_list(c, kTls12Suites) != 1)
    return std::unexpected(opensslError("tls: cannot apply the protocol settings"));
  SSL_CTX_set_alpn_select_cb(c, selectAlpn, nullptr);

  if (SSL_CTX_use_certificate(c, certs.front().get()) != 1)
    return std::unexpected(opensslError("tls: cannot use the certificate"));
  for (std::size_t i = 1; i < certs.size(); ++i)
    if (SSL_CTX_add1_chain_cert(c, certs[i].get()) != 1)
      return std::unexpected(opensslError("tls: cannot use the certificate chain"));
  if (SSL_CTX_use_PrivateKey(c, pkey.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    ERR_clear_error();
    return std::unexpected("tls: private key does not match public key");
  }
  return ctx;
}

}  // namespace agent
