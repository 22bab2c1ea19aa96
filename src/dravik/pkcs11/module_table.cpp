#include "dravik/pkcs11/module_table.h"

#include <nlohmann/json.hpp>

#include "settings/settings.h"

namespace dravik::pkcs11 {

namespace {

// Where each vendor's module is installed on Linux, in the order of the type codes.
const std::vector<ModuleSpec>& defaultModules() {
  static const std::vector<ModuleSpec> table = {
      {"GD", "/usr/lib/libaetpkss.so.3", "/usr/local/lib/libaetpkss.so.3"},
      {"ET", "/usr/lib/libeTPkcs11.so", "/usr/local/lib/libeTPkcs11.so"},
      {"AT", "/usr/lib/libASEP11.so", "/usr/local/lib/libASEP11.so"},
      {"BR", "/usr/lib/libPKCS11.so", "/usr/local/lib/libPKCS11.so"},
      {"OB", "/usr/lib/libOcsCryptolib_P11.so", "/usr/local/lib/libOcsCryptolib_P11.so"},
      {"EP", "/usr/lib/libcastle.so.1.0.0", "/usr/local/lib/libcastle.so.1.0.0"},
      {"DX", "/usr/lib/libDXSafePKCS11.so", "/usr/local/lib/libDXSafePKCS11.so"},
  };
  return table;
}

}  // namespace

std::vector<ModuleSpec> moduleTable(const settings::Settings& settings) {
  std::vector<ModuleSpec> table = defaultModules();
  for (auto& moduleSpec : table) {
    const nlohmann::json& configured = settings.value("/pkcs11/modules/" + moduleSpec.type);
    std::vector<std::string> paths;
    if (configured.is_string()) {
      paths.push_back(configured.get<std::string>());
    } else if (configured.is_array()) {
      for (const auto& entry : configured) {
        if (entry.is_string()) paths.push_back(entry.get<std::string>());
      }
    }
    if (paths.empty()) continue;
    moduleSpec.firstPath = paths[0];
    moduleSpec.secondPath = paths.size() > 1 ? paths[1] : std::string();
  }
  return table;
}

std::vector<ModuleSpec> modulesForType(const std::vector<ModuleSpec>& table, std::string_view typeCode) {
  if (typeCode == kAllTypes) return table;
  std::vector<ModuleSpec> chosen;
  for (const auto& moduleSpec : table) {
    if (moduleSpec.type == typeCode) {
      chosen.push_back(moduleSpec);
      break;
    }
  }
  return chosen;
}

}  // namespace dravik::pkcs11
