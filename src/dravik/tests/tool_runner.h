// Runs the built token tool as a process, the way the agent does, in a private temporary world:
// its own settings file and data folder.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace dravik::testing {

struct ToolRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

std::filesystem::path toolPath();

// A temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A settings file and a store folder of their own; every run gets MIRELOK_CONFIG for them.
class ToolWorld {
 public:
  // `settings` is merged over {"capi": {"dataDir": <temp>/capi}}.
  explicit ToolWorld(const nlohmann::json& settings = nlohmann::json::object());
  ToolRun run(const std::vector<std::string>& words,
              const std::vector<std::pair<std::string, std::string>>& env = {}) const;
  // Runs, checks the status and the empty standard error, and parses the output.
  nlohmann::json runJson(const std::vector<std::string>& words) const;
  const std::filesystem::path& dir() const { return temp_.path(); }
  std::filesystem::path dataDir() const { return temp_.path() / "capi"; }
  std::filesystem::path settingsFile() const { return temp_.path() / "settings.json"; }

 private:
  TempDir temp_;
};

}  // namespace dravik::testing
