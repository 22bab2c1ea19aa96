#include "dravik/pkcs11/pin.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "dravik/command.h"
#include "platform/prompt.h"
#include "settings/settings.h"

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

Pin Pin::askUser() {
  platform::PromptOptions options;
  if (auto settings = settings::Settings::load()) {
    options.askpass = settings->string("/agent/askpass").value_or(std::string());
  }
  auto answer = platform::callPromptPassword("PIN necessário", "Digite seu PIN", options);
  if (!answer) throw CommandError("Erro no Login - Pin nao informado: " + answer.error());
  return Pin(std::string(answer->view()));
}

}  // namespace dravik::pkcs11
