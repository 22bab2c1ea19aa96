// The CAPI commands of the token tool: provider and container enumeration, key pairs, requests
// and certificate import in containers, and signing with the key behind a certificate of the
// user's store. Every failure is thrown as a CommandError carrying the command's text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capi/capi.h"

namespace dravik::capi_ops {

// Name fragments that mark a provider as a token or smart-card CSP.
std::span<const std::string_view> knownTokenProviders();
// True when the name contains any of them (case-sensitive).
bool isKnownTokenProvider(std::string_view providerName);

// The JSON text of [{"cspname","csptype"}...], or "null" when there is no provider.
std::string listCSPs(const capi::Config& config);
// The number of containers of a provider, in decimal.
std::string countContainers(const capi::Config& config, const std::string& providerName, int providerType);
// The JSON text of [{"name"}...], or "null" when the provider has no container.
std::string listContainer(const capi::Config& config, const std::string& providerName, int providerType);

struct KeyPairRequest {
  std::string providerName;
  int providerType = 0;
  std::string containerName;
  bool useExistingKey = false;
  bool exportable = false;
  int keySize = 0;
  std::string commonName;
  bool makeRequest = false;
};
// Base64 of the PUBLICKEYBLOB, or of a certificate request when asked for one.
std::string createKeyPair(const capi::Config& config, const KeyPairRequest& request);
// Base64 of a PKCS#10 request for the container's key-exchange key.
std::string generateCSR(const capi::Config& config, const std::string& providerName, int providerType,
                        const std::string& containerName, const std::string& commonName);
// {"result":"ok"} once the certificate sits on the key (token CSPs) or in "MY" (software CSPs).
std::string importCertificate(const capi::Config& config, const std::string& providerName, int providerType,
                              const std::string& containerName, const std::string& certificateBase64);

// Base64 of the signature (big-endian) by the key behind the certificate with that thumbprint.
std::string sign(const capi::Config& config, const std::string& thumbprint, const std::string& algorithm,
                 const std::string& dataBase64, bool hashedData);
// The compact JSON text of [{"data","id","signed"}...], one per item of the list, in order.
std::string signList(const capi::Config& config, const std::string& thumbprint, const std::string& algorithm,
                     const nlohmann::json& list);

}  // namespace dravik::capi_ops
