// The password and PIN prompts of the certificate service: the texts of the boxes, the token types
// that need a PIN, and the loops around the box (a non-empty PIN; a new A1 password of at least 4
// bytes, typed twice). The box itself is platform::callPromptPassword.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/secret.h"
#include "utils/logger.h"

namespace certificate {

inline constexpr std::string_view kPinTitle = "PIN necessário";
inline constexpr std::string_view kPinPrompt = "Digite seu PIN";
inline constexpr std::string_view kNewPasswordTitle = "Crie uma senha";
inline constexpr std::string_view kNewPasswordPrompt = "Proteja seu certificado";
inline constexpr std::string_view kConfirmTitle = "Confirme sua senha";
inline constexpr std::string_view kConfirmPrompt = "Digite sua senha novamente";

// The PIN word for token types that need no PIN.
inline constexpr std::string_view kNoPin = "ND";
// Token types whose operations ask the user for a PIN.
inline constexpr std::array<std::string_view, 4> pinTokenTypes = {"GD", "BR", "EP", "DX"};
// The shortest A1 password accepted, in bytes.
inline constexpr std::size_t kMinPasswordLength = 4;

// Shows one box (title, prompt) and returns the typed text, or the error: the platform's
// "cancel button was pressioned" when cancelled, another text when no box can be shown.
using PasswordPrompt =
    std::function<std::expected<platform::Secret, std::string>(std::string_view title, std::string_view prompt)>;

// The desktop's box. The askpass program of the setting /agent/askpass is read from the settings
// file at each prompt ($MIRELOK_ASKPASS, when set, goes first).
PasswordPrompt desktopPrompt();

// The token's PIN: "ND" at once, without a box, for a type outside pinTokenTypes; otherwise the PIN
// box, shown again as long as the answer is empty. Callers answer an error with 400
// "Error get password: %s".
std::expected<platform::Secret, std::string> getPassword(std::string_view tokenType, const PasswordPrompt& prompt);
std::expected<platform::Secret, std::string> getPassword(std::string_view tokenType);  // desktopPrompt()

// A new A1 password: asked, then confirmed; a text shorter than 4 bytes (warning "password must be
// greater than 4 characters") or a different confirmation (warning "password confirm is wrong")
// starts over. Either cancel ends it with the error.
std::expected<platform::Secret, std::string> askNewPassword(const utils::Logger& logger, const PasswordPrompt& prompt);

}  // namespace certificate
