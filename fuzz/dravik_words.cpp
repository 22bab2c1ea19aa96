// The token tool's words: base64 and hexadecimal texts, the signList list, certificates to import
// and the integer and boolean words, run through the tool's own entry (runTool) against a store
// in a temporary folder that holds one software key and its certificate.
//
// Input: first byte picks the command, the rest is split into words at zero bytes.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/capi.h"
#include "capi/ossl.h"
#include "dravik/conversions.h"
#include "dravik/frontend.h"
#include "fuzz/fuzz_support.h"
#include "settings/settings.h"
#include "testing/temp_folder.h"

namespace {

constexpr const char* kProvider = "Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr const char* kContainer = "fuzz-container";
std::string thumbprint;  // of the certificate in "MY", set once at start

// A self-signed certificate for a new 1024-bit key, as a PKCS#12 file under `password`.
std::vector<std::uint8_t> makeIdentity(const char* password) {
  capi::ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* raw = nullptr;
  fuzz::require(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) == 1 &&
                    EVP_PKEY_keygen(ctx.get(), &raw) == 1,
                "key generation");
  capi::ossl::Pkey key(raw);
  capi::ossl::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key.get());
  fuzz::require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "certificate signing");
  capi::ossl::Pkcs12 p12(PKCS12_create(password, "fuzz", key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0));
  fuzz::require(p12 != nullptr, "PKCS#12 file");
  return capi::ossl::encode(p12.get(), i2d_PKCS12);
}

void prepareStore() {
  static const testing_support::TempFolder temp("mirelok-fuzz-dravik");  // removed at exit
  const auto& folder = temp.path();
  std::ofstream(folder / "settings.json") << R"({"capi":{"dataDir":")" << (folder / "capi").string() << R"("}})";
  setenv("MIRELOK_CONFIG", (folder / "settings.json").c_str(), 1);
  auto config = capi::Config::load();
  fuzz::require(config.has_value(), "store settings");
  auto imported = capi::importPkcs12(*config, makeIdentity("fuzz"), "fuzz", kContainer, kProvider);
  fuzz::require(imported.has_value(), "identity imported");
  thumbprint = imported->thumbprint;
}

std::vector<std::string> splitWords(std::string_view rest) {
  std::vector<std::string> words;
  while (words.size() < 8) {
    const auto [head, tail] = fuzz::splitAt(rest, '\0');
    if (head.empty() && tail.data() == rest.data()) {  // no separator left
      words.emplace_back(rest);
      break;
    }
    words.emplace_back(head);
    rest = tail;
  }
  return words;
}

const std::string& wordAt(const std::vector<std::string>& words, std::size_t i) {
  static const std::string empty;
  return i < words.size() ? words[i] : empty;
}

// The conversions' own promises, on every input.
void checkConversions(std::string_view input) {
  const auto bytes = dravik::asBytes(input);
  fuzz::require(dravik::base64Decode(dravik::base64Encode(bytes)).str() == input, "base64 round trip");
  fuzz::require(dravik::hexDecode(dravik::hexEncode(bytes)).str() == input, "hex round trip");
  const auto decoded = dravik::base64Decode(input);
  fuzz::require(decoded.size() <= input.size(), "base64 output is shorter than its text");
  (void)dravik::hexDecode(input);
  (void)dravik::parseIntegerWord(input);
  (void)dravik::parseBooleanWord(input);
  fuzz::require(dravik::trim(input).size() <= input.size(), "trimming only removes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  prepareStore();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text(data + 1, size - 1);
  checkConversions(rest);
  const auto words = splitWords(rest);
  dravik::Words command;
  switch (data[0] % 5) {
    case 0:  // the list as JSON text (the tool's base64 put around it)
      command = {"capi", "crypt", "signList", thumbprint, "sha256", dravik::base64Encode(rest)};
      break;
    case 1: {  // the list word as sent; "-" would read standard input
      const std::string& list = wordAt(words, 1);
      command = {"capi", "crypt", "signList", thumbprint, wordAt(words, 0), list == "-" ? "" : list};
      break;
    }
    case 2:
      command = {"capi", "crypt", "sign", thumbprint, wordAt(words, 0), wordAt(words, 1), wordAt(words, 2)};
      break;
    case 3:  // a certificate (DER) for the container
      command = {"capi", "repo", "importCertificate", kProvider, "24", kContainer, dravik::base64Encode(rest)};
      break;
    default:  // the listing words
      command = {"capi", "list", wordAt(words, 0), wordAt(words, 1), wordAt(words, 2)};
      break;
  }
  const auto output = dravik::runTool(command);
  fuzz::require(output.has_value(), "the tool answers three words or more");
  const auto parsed = nlohmann::json::parse(*output, nullptr, false);
  fuzz::require(parsed.is_object() && parsed.size() == 1 && (parsed.contains("success") || parsed.contains("error")),
                "one result object");
  return 0;
}
