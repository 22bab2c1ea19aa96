#include "dravik/pkcs11/pin.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "dravik/command.h"

namespace dravik::pkcs11 {

Pin::~Pin() { wipe(); }

void Pin::wipe() {
  if (secret_) {
    OPENSSL_cleanse(secret_->data(), secret_->size());
    secret_.reset();
  }
}

Pin Pin::fromWord(std::string_view word) {
  if (word.empty() || word == kNoPinWord) return Pin();
  if (word == kPinFromEnvironmentWord) {
    const char* value = std::getenv(kPinVariable);
    if (value == nullptr) throw CommandError("Erro no Login - Pin nao informado em DRAVIK_PIN");
    const std::string_view secret(value);
    if (secret.empty() || secret == kNoPinWord) return Pin();
    return Pin(std::string(secret));
  }
  return Pin(std::string(word));
}

}  // namespace dravik::pkcs11
