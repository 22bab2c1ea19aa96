#include "settings/settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/paths.h"

namespace settings {

namespace {

const nlohmann::json& nullJson() {
  static const nlohmann::json kNull;
  return kNull;
}

}  // namespace

std::filesystem::path settingsPath() {
  if (const char* env = std::getenv("MIRELOK_CONFIG"); env != nullptr && *env != '\0') {
    return env;
  }
  return platform::configHome() / "mirelok" / "settings.json";
}

Settings::Settings() : doc_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}
Settings::~Settings() = default;
Settings::Settings(const Settings& other)
    : doc_(std::make_unique<nlohmann::json>(*other.doc_)), file_(other.file_) {}
Settings& Settings::operator=(const Settings& other) {
  if (this != &other) {
    doc_ = std::make_unique<nlohmann::json>(*other.doc_);
    file_ = other.file_;
  }
  return *this;
}
Settings::Settings(Settings&&) noexcept = default;
Settings& Settings::operator=(Settings&&) noexcept = default;

std::expected<Settings, std::string> Settings::load() { return loadFile(settingsPath()); }

std::expected<Settings, std::string> Settings::loadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    Settings empty;
    empty.file_ = file;
    return empty;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = fromText(text.str());
  if (!parsed) {
    return std::unexpected("settings file " + file.string() + ": " + parsed.error());
  }
  parsed->file_ = file;
  return parsed;
}

std::expected<Settings, std::string> Settings::fromText(std::string_view jsonText) {
  nlohmann::json doc = nlohmann::json::parse(jsonText, nullptr, false);
  if (doc.is_discarded()) {
    return std::unexpected(std::string("not valid JSON"));
  }
  if (!doc.is_object()) {
    return std::unexpected(std::string("not a JSON object"));
  }
  Settings s;
  *s.doc_ = std::move(doc);
  return s;
}

const nlohmann::json& Settings::value(std::string_view pointer) const {
  try {
    nlohmann::json::json_pointer ptr{std::string(pointer)};
    if (doc_->contains(ptr)) {
      return (*doc_)[ptr];
    }
  } catch (const nlohmann::json::exception&) {
    // A malformed pointer reads as an absent value.
  }
  return nullJson();
}

std::optional<std::string> Settings::string(std::string_view pointer) const {
  const auto& v = value(pointer);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::optional<std::int64_t> Settings::integer(std::string_view pointer) const {
  const auto& v = value(pointer);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<bool> Settings::boolean(std::string_view pointer) const {
  const auto& v = value(pointer);
  if (v.is_boolean()) return v.get<bool>();
  return std::nullopt;
}

std::vector<std::string> Settings::strings(std::string_view pointer) const {
  std::vector<std::string> out;
  const auto& v = value(pointer);
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace settings
