// Recipient certificates for the encrypted capture's tests, made in memory with OpenSSL, and a
// reader of DER elements to look at what the envelope holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace biometric::test {

using Der = std::vector<std::uint8_t>;

struct Recipient {
  std::string certPem;
  std::string keyPem;  // unencrypted PKCS#8
  Der certDer;
  Der issuerDer;  // the certificate's issuer Name
  Der serialDer;  // the certificate's serial INTEGER, tag and length included
  std::string certBase64;
};

enum class KeyKind { Rsa, Ec };
// A self-signed certificate and its key (RSA of `rsaBits`, or EC P-256).
Recipient makeRecipient(KeyKind kind = KeyKind::Rsa, unsigned rsaBits = 2048);

// One DER element: tag byte, the whole encoding and the contents.
struct Tlv {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> whole;
  std::span<const std::uint8_t> value;
};
// Reads the next element from `in` and moves `in` past it; nullopt when malformed.
std::optional<Tlv> readTlv(std::span<const std::uint8_t>& in);
// The elements inside a constructed element, in order (empty when malformed).
std::vector<Tlv> children(const Tlv& parent);

// CMS_decrypt with the recipient's key: the decrypted content, or nullopt.
std::optional<Der> decryptEnvelope(std::span<const std::uint8_t> envelope, const Recipient& recipient);

Der fromHex(const std::string& hex);
std::string toBase64(std::span<const std::uint8_t> bytes);

}  // namespace biometric::test
