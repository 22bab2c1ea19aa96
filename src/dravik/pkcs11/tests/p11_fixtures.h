// Test worlds for the PKCS#11 commands: temporary folders, SoftHSM2 tokens made on the spot,
// copies of the fault-injecting module with their own settings, a settings file that points
// token-type codes at them, and runs of the real token tool.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include "testing/temp_folder.h"

namespace p11test {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

using TempDir = testing_support::TempFolder;

inline constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr const char* kUserPin = "1234";

// A SoftHSM2 configuration of its own, with tokens in a temporary folder.
class SoftHsm {
 public:
  explicit SoftHsm(const fs::path& folder);
  // Initialises a new token and returns its serial.
  std::string initToken(const std::string& label, const std::string& pin = kUserPin);
  const fs::path& conf() const { return conf_; }
  Env env() const { return {{"SOFTHSM2_CONF", conf_.string()}}; }

 private:
  fs::path conf_;
};

// A copy of libp11fault.so whose behaviour is the JSON written beside it; its calls are
// recorded in a file of their own.
class FaultModule {
 public:
  FaultModule(const fs::path& folder, const std::string& name, nlohmann::json settings);
  const fs::path& path() const { return path_; }
  std::vector<nlohmann::json> calls() const;
  int count(const std::string& function) const;
  void clearCalls() const;

 private:
  fs::path path_;
  fs::path record_;
};

// A fault-module slot with a sensible token: hex serial, labels, plenty of memory.
nlohmann::json faultSlot(unsigned long id, const std::string& serial);

struct ProcessOutput {
  int exitStatus = -1;
  std::string out;
  std::string err;
};
ProcessOutput run(const std::string& program, const std::vector<std::string>& args, const Env& env = {});

// The token tool with a settings file that maps type codes to module paths.
class Tool {
 public:
  Tool(const fs::path& folder, const std::map<std::string, std::vector<std::string>>& modules, Env env = {});
  // Runs `dravik words...` and parses its output (null when it is not JSON).
  nlohmann::json run(const std::vector<std::string>& words, const Env& extraEnv = {}) const;
  ProcessOutput runRaw(const std::vector<std::string>& words, const Env& extraEnv = {}) const;
  const Env& env() const { return env_; }

 private:
  Env env_;
};

std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);
// Lower-case hexadecimal, as pkcs11-tool shows and takes object ids.
std::string hex(std::string_view bytes);
std::string readText(const fs::path& file);
void writeText(const fs::path& file, const std::string& text);

}  // namespace p11test
