#include "dravik/tests/tool_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace dravik::testing {

std::filesystem::path toolPath() { return std::filesystem::path(MIRELOK_BIN_DIR) / "dravik"; }

TempDir::TempDir() {
  std::random_device device;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    auto candidate = platform::tempDir() / ("dravik-test-" + std::to_string(device()));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate;
    }
  }
  if (path_.empty()) {
    throw std::runtime_error("cannot create a temporary folder");
  }
}

TempDir::~TempDir() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

ToolWorld::ToolWorld(const nlohmann::json& settings) {
  nlohmann::json doc = {{"capi", {{"dataDir", dataDir().string()}}}};
  doc.merge_patch(settings);
  std::ofstream(settingsFile()) << doc.dump(2);
}

ToolRun ToolWorld::run(const std::vector<std::string>& words,
                       const std::vector<std::pair<std::string, std::string>>& env) const {
  platform::ProcessSpec spec;
  spec.program = toolPath().string();
  spec.args = words;
  spec.extraEnv = env;
  spec.extraEnv.emplace_back("MIRELOK_CONFIG", settingsFile().string());
  spec.extraEnv.emplace_back("XDG_DATA_HOME", (dir() / "xdg-data").string());
  spec.captureStderr = true;
  auto result = platform::runProcess(spec);
  if (!result) {
    ADD_FAILURE() << "cannot run dravik: " << result.error();
    return {};
  }
  return ToolRun{result->exitStatus, result->stdoutText, result->stderrText};
}

nlohmann::json ToolWorld::runJson(const std::vector<std::string>& words) const {
  const ToolRun r = run(words);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  auto parsed = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << r.out;
  return parsed;
}

}  // namespace dravik::testing
