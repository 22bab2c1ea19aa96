#include "certificate/prompts.h"

#include <algorithm>

#include "platform/prompt.h"
#include "settings/settings.h"

namespace certificate {

PasswordPrompt desktopPrompt() {
  return [](std::string_view title, std::string_view prompt) -> std::expected<platform::Secret, std::string> {
    platform::PromptOptions options;
    // A settings file that cannot be read must not block the box: it then simply names no program.
    if (auto loaded = settings::Settings::load()) options.askpass = loaded->string("/agent/askpass").value_or("");
    return platform::callPromptPassword(title, prompt, options);
  };
}

std::expected<platform::Secret, std::string> getPassword(std::string_view tokenType, const PasswordPrompt& prompt) {
  if (std::ranges::find(pinTokenTypes, tokenType) == pinTokenTypes.end()) return platform::Secret(kNoPin);
  for (;;) {
    auto pin = prompt(kPinTitle, kPinPrompt);
    if (!pin || !pin->empty()) return pin;
  }
}

std::expected<platform::Secret, std::string> getPassword(std::string_view tokenType) {
  return getPassword(tokenType, desktopPrompt());
}

std::expected<platform::Secret, std::string> askNewPassword(const utils::Logger& logger, const PasswordPrompt& prompt) {
  for (;;) {
    auto password = prompt(kNewPasswordTitle, kNewPasswordPrompt);
    if (!password) return password;
    if (password->size() < kMinPasswordLength) {
      logger.warning("password must be greater than 4 characters");
      continue;
    }
    auto confirmation = prompt(kConfirmTitle, kConfirmPrompt);
    if (!confirmation) return confirmation;
    if (*confirmation == *password) return password;
    logger.warning("password confirm is wrong");
  }
}

}  // namespace certificate
