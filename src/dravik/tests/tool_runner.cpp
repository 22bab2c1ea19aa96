#include "dravik/tests/tool_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace dravik::testing {

std::filesystem::path toolPath() { return std::filesystem::path(MIRELOK_BIN_DIR) / "dravik"; }

ToolWorld::ToolWorld(const nlohmann::json& settings) {
  nlohmann::json doc = {{"capi", {{"dataDir", dataDir().string()}}}};
  doc.merge_patch(settings);
  std::ofstream(settingsFile()) << doc.dump(2);
}

ToolRun ToolWorld::run(const std::vector<std::string>& words,
                       const std::vector<std::pair<std::string, std::string>>& env) const {
  platform::ProcessSpec processSpec;
  processSpec.program = toolPath().string();
  processSpec.args = words;
  processSpec.extraEnv = env;
  processSpec.extraEnv.emplace_back("MIRELOK_CONFIG", settingsFile().string());
  processSpec.extraEnv.emplace_back("XDG_DATA_HOME", (dir() / "xdg-data").string());
  processSpec.captureStderr = true;
  auto result = platform::runProcess(processSpec);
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

platform_run_result runProgram(const std::string& program, const std::vector<std::string>& args,
                               const std::string& stdinData, const std::filesystem::path& settingsFile) {
  platform::ProcessSpec processSpec;
  processSpec.program = program;
  processSpec.args = args;
  if (!stdinData.empty()) {
    processSpec.stdinData = stdinData;
  }
  if (!settingsFile.empty()) {
    processSpec.extraEnv.emplace_back("MIRELOK_CONFIG", settingsFile.string());
  }
  processSpec.captureStderr = true;
  auto result = platform::runProcess(processSpec);
  if (!result) {
    ADD_FAILURE() << "cannot run " << program << ": " << result.error();
    return {};
  }
  return {result->exitStatus, result->stdoutText, result->stderrText};
}

void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string readBytes(const std::filesystem::path& file) {
  auto text = platform::readFile(file);
  EXPECT_TRUE(text.has_value()) << file;
  return text ? *text : std::string();
}

namespace {

void mustRun(const std::vector<std::string>& args) {
  const auto r = runProgram("openssl", args);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
}

std::string base64Of(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

Identity makeIdentity(const std::filesystem::path& dir, const std::string& name, int bits) {
  Identity id;
  id.key = dir / (name + ".key.pem");
  id.publicKey = dir / (name + ".pub.pem");
  id.certificate = dir / (name + ".cert.pem");
  id.p12 = dir / (name + ".p12");
  const auto der = dir / (name + ".cert.der");
  mustRun({"req", "-x509", "-newkey", "rsa:" + std::to_string(bits), "-nodes", "-keyout", id.key.string(), "-out",
           id.certificate.string(), "-subj", "/CN=" + name, "-days", "2"});
  mustRun({"pkey", "-in", id.key.string(), "-pubout", "-out", id.publicKey.string()});
  mustRun({"pkcs12", "-export", "-inkey", id.key.string(), "-in", id.certificate.string(), "-out", id.p12.string(),
           "-passout", "pass:secret"});
  mustRun({"x509", "-in", id.certificate.string(), "-outform", "DER", "-out", der.string()});
  id.derBase64 = base64Of(readBytes(der));
  return id;
}

std::string importIdentity(const ToolWorld& world, const Identity& id, const std::string& container,
                           const std::string& provider) {
  std::vector<std::string> args = {"import", id.p12.string()};
  if (!container.empty()) {
    args.insert(args.end(), {"--container", container});
  }
  if (!provider.empty()) {
    args.insert(args.end(), {"--provider", provider});
  }
  const auto r = runProgram((std::filesystem::path(MIRELOK_BIN_DIR) / "mirelok-certstore").string(), args,
                            "secret\n", world.settingsFile());
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return r.out.substr(0, 40);
}

}  // namespace dravik::testing
