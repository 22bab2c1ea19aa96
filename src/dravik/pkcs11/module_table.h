// Which Cryptoki module a token-type code stands for: the seven codes with their Linux
// defaults, replaced by the settings. Shared by the token tool's PKCS#11 commands and by the
// CryptoAPI-shaped providers that are backed by a module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace settings {
class Settings;
}

namespace dravik::pkcs11 {

// The code that stands for every module, and for "no PIN" in a PIN word.
inline constexpr std::string_view kAllTypes = "ND";

// One token-type code and the two places its module may be installed, the first tried first.
struct ModuleSpec {
  std::string type;
  std::string firstPath;
  std::string secondPath;
};

// The seven codes in table order, with the Linux defaults, each replaced by the settings'
// "/pkcs11/modules"/<code> when that holds one path or a list of one or two paths.
std::vector<ModuleSpec> moduleTable(const settings::Settings& settings);

// The specs a type code stands for: its own row, all rows for "ND", none for anything else
// (codes are compared whole and case-sensitively).
std::vector<ModuleSpec> modulesForType(const std::vector<ModuleSpec>& table, std::string_view typeCode);

}  // namespace dravik::pkcs11
