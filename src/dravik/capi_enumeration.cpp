#include <array>

#include "dravik/capi_ops.h"
#include "dravik/command.h"

namespace dravik::capi_ops {

namespace {

constexpr std::array<std::string_view, 9> kKnownTokenProviders = {
    "Oberthur Card Systems Cryptographic Provider",
    "CSP Banrisul Multiplo",
    "eToken Base Cryptographic Provider",
    "Microsoft Base Smart Card Crypto Provider",
    "EnterSafe ePass2003 CSP v1.0",
    "Halvern Cryptographic Provider",
    "SafeSign IC Standard Windows Cryptographic Service Provider",
    "DXSafe Base Cryptographic Provider",
    "SafeSign Standard Cryptographic Service Provider",
};

constexpr std::string_view kAthena = "Athena ASECard Crypto CSP";
constexpr std::string_view kSmartCardProvider = "Microsoft Base Smart Card Crypto Provider";

// The containers of a provider, or a failure worded for the container commands.
std::vector<std::string> containersOf(const capi::Config& config, const std::string& providerName, int providerType) {
  if (providerName.empty()) {
    throw CommandError("countContainers - providerName is null");
  }
  const std::string name = providerName == kAthena ? std::string(kSmartCardProvider) : providerName;
  const std::string where = "providerName: " + name + " - providerType: " + std::to_string(providerType);
  auto prov = capi::CryptProv::acquire(config, "", name, static_cast<std::uint32_t>(providerType),
                                       capi::kCryptVerifyContext);
  if (!prov) {
    throw CommandError("countContainers - CryptAcquireContext. " + where);
  }
  auto containers = prov->enumContainers();
  if (!containers) {
    if (containers.error() == capi::kNoMoreItems) {
      return {};
    }
    throw CommandError("countContainers - CryptGetProvParam (CRYPT_FIRST). " + where);
  }
  return std::move(*containers);
}

}  // namespace

std::span<const std::string_view> knownTokenProviders() { return kKnownTokenProviders; }

bool isKnownTokenProvider(std::string_view providerName) {
  for (std::string_view fragment : kKnownTokenProviders) {
    if (providerName.find(fragment) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string listCSPs(const capi::Config& config) {
  nlohmann::json result;  // null until the first provider
  for (const capi::ProviderInfo& provider : config.providers) {
    result.push_back({{"cspname", provider.name}, {"csptype", provider.type}});
  }
  return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string countContainers(const capi::Config& config, const std::string& providerName, int providerType) {
  return std::to_string(containersOf(config, providerName, providerType).size());
}

std::string listContainer(const capi::Config& config, const std::string& providerName, int providerType) {
  nlohmann::json result;  // null when the provider has no container
  for (const std::string& name : containersOf(config, providerName, providerType)) {
    result.push_back({{"name", name}});
  }
  return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace dravik::capi_ops
