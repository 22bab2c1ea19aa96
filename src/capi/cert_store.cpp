// The user's "MY" store: one JSON file per certificate under dataDir/my, named by thumbprint,
// holding the DER certificate and its key provider information.
#include <algorithm>
#include <openssl/sha.h>

#include "capi/ossl.h"
#include "capi/storage.h"

namespace capi {

namespace {

bool isThumbprint(const std::string& text) {
  return text.size() == 40 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

nlohmann::json toJson(const KeyProvInfo& info) {
  nlohmann::json j = {{"provType", info.provType},
                      {"flags", info.flags},
                      {"keySpec", static_cast<std::uint32_t>(info.keySpec)}};
  storage::setBytes(j, "container", info.container);
  storage::setBytes(j, "provider", info.provider);
  return j;
}

std::optional<KeyProvInfo> keyProvInfoFrom(const nlohmann::json& doc) {
  if (!doc.contains("keyProvInfo") || !doc["keyProvInfo"].is_object()) {
    return std::nullopt;
  }
  const nlohmann::json& j = doc["keyProvInfo"];
  KeyProvInfo info;
  info.container = storage::getBytes(j, "container").value_or("");
  info.provider = storage::getBytes(j, "provider").value_or("");
  info.provType = j.value("provType", 0u);
  info.flags = j.value("flags", 0u);
  info.keySpec = j.value("keySpec", 1u) == 2 ? KeySpec::Signature : KeySpec::KeyExchange;
  return info;
}

Result<StoredCertificate> loadCertificate(const std::filesystem::path& file) {
  auto doc = storage::read(file);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  if (!doc->has_value()) {
    return std::unexpected(kNotFound);
  }
  const nlohmann::json& body = **doc;
  if (!body.contains("certificate") || !body["certificate"].is_string()) {
    return std::unexpected(kFail);
  }
  auto der = ossl::unbase64(body["certificate"].get<std::string>());
  if (!der) {
    return std::unexpected(kFail);
  }
  StoredCertificate cert;
  cert.thumbprint = thumbprintOf(*der);
  cert.der = std::move(*der);
  cert.keyProvInfo = keyProvInfoFrom(body);
  return cert;
}

}  // namespace

std::string thumbprintOf(std::span<const std::uint8_t> der) {
  unsigned char hash[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), hash);
  return ossl::hex(hash);
}

Result<CertStore> CertStore::openMy(const Config& config) { return CertStore(config.dataDir); }

Result<std::vector<StoredCertificate>> CertStore::certificates() const {
  auto files = storage::files(dataDir_ / "my");
  if (!files) {
    return std::unexpected(files.error());
  }
  std::vector<StoredCertificate> out;
  for (const auto& file : *files) {
    // A certificate removed between the listing and the read is simply gone.
    if (auto cert = loadCertificate(file)) {
      out.push_back(std::move(*cert));
    }
  }
  return out;
}

Result<StoredCertificate> CertStore::findBySha1(std::span<const std::uint8_t> hash) const {
  if (hash.size() != SHA_DIGEST_LENGTH) {
    return std::unexpected(kNotFound);
  }
  return loadCertificate(dataDir_ / "my" / (ossl::hex(hash) + ".json"));
}

Result<std::string> CertStore::add(std::span<const std::uint8_t> der, const std::optional<KeyProvInfo>& info) {
  const unsigned char* at = der.data();
  ossl::X509Ptr cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  if (!cert || at != der.data() + der.size()) {
    return std::unexpected(kAsn1BadTag);
  }
  const std::string thumbprint = thumbprintOf(der);
  nlohmann::json doc = {{"certificate", ossl::base64(der)}};
  if (info) {
    doc["keyProvInfo"] = toJson(*info);
  }
  auto held = storage::lock(dataDir_);
  if (!held) {
    return std::unexpected(held.error());
  }
  if (auto written = storage::write(dataDir_ / "my" / (thumbprint + ".json"), doc); !written) {
    return std::unexpected(written.error());
  }
  return thumbprint;
}

Result<void> CertStore::remove(const std::string& thumbprint) {
  if (!isThumbprint(thumbprint)) {
    return std::unexpected(kNotFound);
  }
  auto held = storage::lock(dataDir_);
  if (!held) {
    return std::unexpected(held.error());
  }
  const auto file = dataDir_ / "my" / (thumbprint + ".json");
  std::error_code error;
  if (!std::filesystem::exists(file, error)) {
    return std::unexpected(kNotFound);
  }
  return storage::remove(file);
}

}  // namespace capi
