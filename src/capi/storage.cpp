#include "capi/storage.h"

#include "capi/ossl.h"

#include <algorithm>
#include <system_error>

namespace capi::storage {

Result<platform::FileLock> lock(const std::filesystem::path& dataDir) {
  if (!platform::makeDirs(dataDir, 0700)) {
    return std::unexpected(kFail);
  }
  auto held = platform::FileLock::acquire(dataDir / ".lock");
  if (!held) {
    return std::unexpected(kFail);
  }
  return std::move(*held);
}

Result<std::optional<nlohmann::json>> read(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::exists(file, error)) {
    return std::optional<nlohmann::json>();
  }
  auto text = platform::readFile(file);
  if (!text) {
    return std::unexpected(kFail);
  }
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(kFail);
  }
  return std::optional<nlohmann::json>(std::move(doc));
}

Result<void> write(const std::filesystem::path& file, const nlohmann::json& doc) {
  if (!platform::makeDirs(file.parent_path(), 0700)) {
    return std::unexpected(kFail);
  }
  if (!platform::writeFileAtomic(file, doc.dump(1), 0600)) {
    return std::unexpected(kFail);
  }
  return {};
}

Result<void> remove(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::remove(file, error) || error) {
    return std::unexpected(kFail);
  }
  return {};
}

void setBytes(nlohmann::json& doc, const std::string& key, const std::string& value) {
  const std::string bytesKey = key + "Bytes";
  doc.erase(bytesKey);
  try {
    (void)nlohmann::json(value).dump();  // throws on bytes that are not UTF-8
    doc[key] = value;
  } catch (const nlohmann::json::type_error&) {
    doc[key] = nlohmann::json::parse(
        nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    doc[bytesKey] = ossl::base64(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  }
}

std::optional<std::string> getBytes(const nlohmann::json& doc, const std::string& key) {
  if (auto bytes = doc.find(key + "Bytes"); bytes != doc.end() && bytes->is_string()) {
    if (auto raw = ossl::unbase64(bytes->get<std::string>())) return std::string(raw->begin(), raw->end());
  }
  if (auto text = doc.find(key); text != doc.end() && text->is_string()) return text->get<std::string>();
  return std::nullopt;
}

Result<std::vector<std::filesystem::path>> files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    return out;
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".json") {
      out.push_back(entry.path());
    }
  }
  if (error) {
    return std::unexpected(kFail);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace capi::storage
