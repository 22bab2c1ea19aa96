#include <algorithm>
#include <nlohmann/json.hpp>

#include "capi/capi.h"
#include "dravik/pkcs11/module_table.h"
#include "platform/paths.h"
#include "settings/settings.h"

namespace capi {

std::size_t digestLength(AlgId alg) {
  switch (alg) {
    case AlgId::Sha1:
      return 20;
    case AlgId::Sha256:
      return 32;
    case AlgId::Sha512:
      return 64;
    default:
      return 0;
  }
}

namespace {

// A token provider is there when its vendor's module is installed, as a CSP is there once its
// vendor software is; it then lists after the software providers.
void addTokenProviders(Config& config, const settings::Settings& settings) {
  for (const auto& module : dravik::pkcs11::moduleTable(settings)) {
    if (module.type != kETokenModuleType) {
      continue;
    }
    TokenProviderInfo token{{kETokenProvider, kProvRsaFull}, {}};
    for (const auto& path : {module.firstPath, module.secondPath}) {
      std::error_code error;
      if (!path.empty() && std::filesystem::is_regular_file(path, error)) {
        token.modulePaths.push_back(path);
      }
    }
    if (!token.modulePaths.empty()) {
      config.providers.push_back(token.provider);
      config.tokenProviders.push_back(std::move(token));
    }
  }
}

}  // namespace

std::vector<ProviderInfo> defaultProviders() {
  return {
      {"Microsoft Base Cryptographic Provider v1.0", kProvRsaFull},
      {"Microsoft Enhanced Cryptographic Provider v1.0", kProvRsaFull},
      {"Microsoft Enhanced RSA and AES Cryptographic Provider", kProvRsaAes},
      {"Microsoft Strong Cryptographic Provider", kProvRsaFull},
  };
}

std::expected<Config, std::string> Config::fromSettings(const settings::Settings& settings) {
  Config config;
  if (auto dir = settings.string("/capi/dataDir"); dir && !dir->empty()) {
    config.dataDir = *dir;
  } else {
    config.dataDir = platform::dataHome() / "mirelok" / "capi";
  }
  config.providers = defaultProviders();
  if (auto askpass = settings.string("/agent/askpass")) {
    config.askpass = *askpass;
  }
  addTokenProviders(config, settings);
  const nlohmann::json& extra = settings.value("/capi/providers");
  if (extra.is_null()) {
    return config;
  }
  if (!extra.is_array()) {
    return std::unexpected(std::string("settings /capi/providers: not a list"));
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const nlohmann::json& entry = extra[i];
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
        entry["name"].get<std::string>().empty() || !entry.contains("type") ||
        !entry["type"].is_number_unsigned() || entry["type"].get<std::uint64_t>() > 255) {
      return std::unexpected("settings /capi/providers/" + std::to_string(i) +
                             ": needs a \"name\" text and a \"type\" number from 0 to 255");
    }
    ProviderInfo info{entry["name"].get<std::string>(), entry["type"].get<std::uint32_t>()};
    auto same = std::find_if(config.providers.begin(), config.providers.end(),
                             [&](const ProviderInfo& p) { return p.name == info.name; });
    if (same != config.providers.end()) {
      same->type = info.type;
    } else {
      config.providers.push_back(std::move(info));
    }
  }
  return config;
}

std::expected<Config, std::string> Config::load() {
  auto loaded = settings::Settings::load();
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  return fromSettings(*loaded);
}

}  // namespace capi
