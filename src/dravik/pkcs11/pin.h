// The PIN a command logs in with. Never printed, never put into an error text, wiped from
// memory when dropped.
//
// Every local user can read a process's command line, so a caller should not pass a PIN as a
// command word: it passes the word "-" instead and puts the PIN into the environment variable
// DRAVIK_PIN of the tool's process, which only the same user (and root) can read. A PIN word
// other than "-", "ND" or the empty word is still taken as the PIN itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik::pkcs11 {

inline constexpr std::string_view kPinFromEnvironmentWord = "-";
inline constexpr const char* kPinVariable = "DRAVIK_PIN";
inline constexpr std::string_view kNoPinWord = "ND";

class Pin {
 public:
  Pin() = default;  // no PIN: the module's protected authentication path asks for it
  explicit Pin(std::string secret) : secret_(std::move(secret)) {}
  ~Pin();
  // Neither copied nor moved, so no stray copy of the secret is left behind.
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  // The PIN a command word stands for: "ND" and "" give none; "-" the value of DRAVIK_PIN,
  // read by the same rule (a CommandError when the variable is not set); anything else the
  // word itself.
  static Pin fromWord(std::string_view word);

  // The PIN asked from the user through the prompt facility (title "PIN necessário", prompt
  // "Digite seu PIN"; the askpass program of $MIRELOK_ASKPASS or the setting /agent/askpass, else
  // the desktop's box), as a vendor module's own dialog would ask it. A CommandError "Erro no
  // Login - Pin nao informado: " and the reason when the user cancels or nothing can ask.
  static Pin askUser();

  bool given() const { return secret_.has_value(); }
  // Only for the C_Login call.
  const std::string& secret() const { return *secret_; }

 private:
  void wipe();
  std::optional<std::string> secret_;
};

}  // namespace dravik::pkcs11
