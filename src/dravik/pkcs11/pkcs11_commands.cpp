// The "pkcs11" command group: each row converts its words, finds the slot a serial names, and
// runs its operation inside the command's failure handler.
#include "dravik/pkcs11/pkcs11_commands.h"

#include <array>

#include <nlohmann/json.hpp>

#include "dravik/conversions.h"
#include "dravik/pkcs11/operations.h"
#include "dravik/pkcs11/p11.h"
#include "settings/settings.h"

namespace dravik::pkcs11 {

namespace {

constexpr std::string_view kNoSlot = "Token Type ou Serial invalido";

template <typename Items>
nlohmann::json jsonArray(const Items& items) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& item : items) array.push_back(toJson(item));
  return array;
}

Outcome listTokensCommand(P11Registry& registry, const Words&) {
  return guarded(OtherFailures::AsNull, [&] { return jsonArray(listTokens(registry)); });
}

Outcome listCertificatesCommand(P11Registry& registry, const Words&) {
  return guarded(OtherFailures::AsNull, [&] { return jsonArray(listCertificates(registry)); });
}

Outcome listObjectsCommand(P11Registry& registry, const Words& words) {
  const std::string& type = word(words, 4);
  const std::string& serial = word(words, 5);
  const std::string& pinWord = word(words, 6);
  const auto slot = registry.findSlot(type, serial);
  if (!slot) return Outcome::error(kNoSlot);
  return guarded(OtherFailures::AsNull, [&] {
    const Pin pin = Pin::fromWord(pinWord);
    return jsonArray(listObjects(*slot, pin));
  });
}

// A signature the operation reports as the wrong-length text is an error, whichever way it
// comes back.
Outcome signingOutcome(Outcome outcome) {
  if (outcome.ok && outcome.value.is_string() && outcome.value.get<std::string>() == kWrongDigestLength) {
    return Outcome::error(std::move(outcome.value));
  }
  return outcome;
}

Outcome signCommand(P11Registry& registry, const Words& words) {
  const std::string& thumbprint = word(words, 5);
  const std::string& algorithm = word(words, 6);
  const std::string& pinWord = word(words, 7);
  const std::string& data = word(words, 8);
  const bool hashed = parseBooleanWord(word(words, 9));
  return signingOutcome(guarded(OtherFailures::AsNull, [&] {
    const Pin pin = Pin::fromWord(pinWord);
    return signWithThumbprint(registry, data, thumbprint, pin, algorithm, hashed);
  }));
}

Outcome signWithKeyIdCommand(P11Registry& registry, const Words& words) {
  const std::string& type = word(words, 4);
  const std::string& serial = word(words, 5);
  const std::string keyId(base64Decode(word(words, 6)).text());
  const std::string& algorithm = word(words, 7);
  const std::string& pinWord = word(words, 8);
  const bool hashed = parseBooleanWord(word(words, 9));
  const std::string& data = word(words, 10);
  const auto slot = registry.findSlot(type, serial);
  if (!slot) return Outcome::error(kNoSlot);
  return signingOutcome(guarded(OtherFailures::AsNull, [&] {
    const Pin pin = Pin::fromWord(pinWord);
    return signWithKeyId(*slot, data, keyId, pin, algorithm, hashed);
  }));
}

Outcome createKeyPairCommand(P11Registry& registry, const Words& words) {
  const std::string& type = word(words, 4);
  const std::string& serial = word(words, 5);
  const std::string& label = word(words, 6);
  const int bits = parseIntegerWord(word(words, 7));
  const std::string& pinWord = word(words, 8);
  const auto slot = registry.findSlot(type, serial);
  if (!slot) return Outcome::error(kNoSlot);
  return guarded(OtherFailures::AsNull, [&] {
    const Pin pin = Pin::fromWord(pinWord);
    return createKeyPair(*slot, label, pin, bits);
  });
}

Outcome getPublicKeyCommand(P11Registry& registry, const Words& words) {
  const std::string& type = word(words, 4);
  const std::string& serial = word(words, 5);
  const std::string keyId(base64Decode(word(words, 6)).text());
  const auto slot = registry.findSlot(type, serial);
  if (!slot) return Outcome::error(kNoSlot);
  return guarded(OtherFailures::AsNull, [&] { return getPublicKey(*slot, keyId); });
}

Outcome importCertificateCommand(P11Registry& registry, const Words& words) {
  const std::string& type = word(words, 4);
  const std::string& serial = word(words, 5);
  const std::string& idBase64 = word(words, 6);
  const std::string& label = word(words, 7);
  const std::string& pinWord = word(words, 8);
  const std::string& certificateBase64 = word(words, 9);
  const auto slot = registry.findSlot(type, serial);
  if (!slot) return Outcome::error(kNoSlot);
  return guarded(OtherFailures::AsNull, [&] {
    const Pin pin = Pin::fromWord(pinWord);
    const std::string certificate = base64Decode(certificateBase64).str();
    return importCertificate(*slot, type, idBase64, label, certificate, pin);
  });
}

constexpr std::array kCommands = {
    Pkcs11Command{"list", "tokens", listTokensCommand},
    Pkcs11Command{"list", "certificates", listCertificatesCommand},
    Pkcs11Command{"list", "objects", listObjectsCommand},
    Pkcs11Command{"crypt", "sign", signCommand},
    Pkcs11Command{"crypt", "signWithKeyId", signWithKeyIdCommand},
    Pkcs11Command{"repo", "createKeyPair", createKeyPairCommand},
    Pkcs11Command{"repo", "getPublicKey", getPublicKeyCommand},
    Pkcs11Command{"repo", "importCertificate", importCertificateCommand},
};

}  // namespace

void RegistryDeleter::operator()(P11Registry* registry) const { delete registry; }

RegistryHandle buildRegistry(const std::string& typeCode) {
  // Unreadable settings leave the built-in module table in force: a module problem never fails
  // a command by itself.
  auto loaded = settings::Settings::load();
  const settings::Settings configured = loaded ? std::move(*loaded) : settings::Settings();
  return RegistryHandle(new P11Registry(modulesForType(moduleTable(configured), typeCode)));
}

void teardown(P11Registry& registry) { registry.teardown(); }

std::span<const Pkcs11Command> commands() { return kCommands; }

}  // namespace dravik::pkcs11
