// The one settings file of the project: JSON, shared by the agent, the token tool, the plugin
// program and the stand-ins' tests. Its path is $MIRELOK_CONFIG, else
// $XDG_CONFIG_HOME/mirelok/settings.json. Each subsystem reads its own members by JSON pointer
// ("/tls/certFile") and owns their meaning; a missing file is an empty set of settings.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace settings {

std::filesystem::path settingsPath();

class Settings {
 public:
  Settings();  // empty
  ~Settings();
  Settings(const Settings&);
  Settings& operator=(const Settings&);
  Settings(Settings&&) noexcept;
  Settings& operator=(Settings&&) noexcept;

  // Reads settingsPath(). A missing file gives empty settings; a file that is not a JSON object
  // is an error naming the file.
  static std::expected<Settings, std::string> load();
  static std::expected<Settings, std::string> loadFile(const std::filesystem::path& file);
  static std::expected<Settings, std::string> fromText(std::string_view jsonText);

  // Values at a JSON pointer; nullopt (or empty) when absent or of another type.
  std::optional<std::string> string(std::string_view pointer) const;
  std::optional<std::int64_t> integer(std::string_view pointer) const;
  std::optional<bool> boolean(std::string_view pointer) const;
  std::vector<std::string> strings(std::string_view pointer) const;
  // The raw value (null when absent), for sections with a structure of their own.
  const nlohmann::json& value(std::string_view pointer) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::unique_ptr<nlohmann::json> doc_;
  std::filesystem::path file_;
};

}  // namespace settings
