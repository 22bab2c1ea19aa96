#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform {

namespace {

std::filesystem::path envPath(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return {};
  return value;
}

// Reads XDG_<KEY>_DIR from ~/.config/user-dirs.dirs ("$HOME/Desktop" style values).
std::filesystem::path xdgUserDir(const std::string& key) {
  std::ifstream in(configHome() / "user-dirs.dirs");
  const std::string prefix = "XDG_" + key + "_DIR=";
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.starts_with("$HOME")) return homeDir().string() + value.substr(5);
    if (value.starts_with("/")) return value;
  }
  return {};
}

}  // namespace

std::filesystem::path homeDir() {
  if (auto home = envPath("HOME"); !home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "/";
}

std::filesystem::path desktopDir() {
  if (auto dir = xdgUserDir("DESKTOP"); !dir.empty()) return dir;
  return homeDir() / "Desktop";
}

std::filesystem::path documentsDir() {
  if (auto dir = xdgUserDir("DOCUMENTS"); !dir.empty()) return dir;
  return homeDir() / "Documents";
}

std::filesystem::path configHome() {
  if (auto dir = envPath("XDG_CONFIG_HOME"); dir.is_absolute()) return dir;
  return homeDir() / ".config";
}

std::filesystem::path dataHome() {
  if (auto dir = envPath("XDG_DATA_HOME"); dir.is_absolute()) return dir;
  return homeDir() / ".local" / "share";
}

std::filesystem::path tempDir() {
  if (auto dir = envPath("TMPDIR"); !dir.empty()) return dir;
  return "/tmp";
}

std::filesystem::path programDir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return self.parent_path();
}

std::expected<void, std::string> openFolder(const std::filesystem::path& folder) {
  ProcessSpec processSpec;
  processSpec.args = {folder.string()};
  if (auto opener = envPath("MIRELOK_FOLDER_OPENER"); !opener.empty()) {
    processSpec.program = opener.string();
  } else if (findProgram("xdg-open", false)) {
    processSpec.program = "xdg-open";
  } else {
    processSpec.program = "gio";
    processSpec.args.insert(processSpec.args.begin(), "open");
  }
  return startDetached(processSpec);
}

}  // namespace platform
