// Runs the built token tool as a process, the way the agent does, in a private temporary world:
// its own settings file and data folder.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include "testing/temp_folder.h"

namespace dravik::testing {

struct platform_run_result {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

struct ToolRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

std::filesystem::path toolPath();

using TempDir = testing_support::TempFolder;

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

// Runs any program (openssl, mirelok-certstore) with the world's settings; fails the test when it
// cannot start.
platform_run_result runProgram(const std::string& program, const std::vector<std::string>& args,
                               const std::string& stdinData = "",
                               const std::filesystem::path& settingsFile = {});

void writeBytes(const std::filesystem::path& file, const std::string& bytes);
std::string readBytes(const std::filesystem::path& file);

// A self-signed RSA identity made with the openssl program: key, certificate and a PKCS#12 file.
struct Identity {
  std::filesystem::path key;         // PEM private key
  std::filesystem::path publicKey;   // PEM public key
  std::filesystem::path certificate; // PEM certificate
  std::filesystem::path p12;         // PKCS#12 with password "secret"
  std::string derBase64;             // the certificate as one base64 word
};
Identity makeIdentity(const std::filesystem::path& dir, const std::string& name, int bits = 2048);

// Imports an identity's PKCS#12 into the world's store (into container `container`, or one named
// after the thumbprint); returns the thumbprint.
std::string importIdentity(const ToolWorld& world, const Identity& id, const std::string& container = "",
                           const std::string& provider = "");

}  // namespace dravik::testing
