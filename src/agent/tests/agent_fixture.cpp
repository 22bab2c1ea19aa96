#include "agent_fixture.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/signals.h"
#include "platform/tcp.h"
#include "test_identity.h"
#include "wss_client.h"

namespace agent::test {

namespace fs = std::filesystem;

unsigned short freePort() {
  auto listener = platform::TcpListener::listenLoopback("0");
  return listener ? listener->port() : 0;
}

fs::path javawsFolder() { return fs::path(MIRELOK_BIN_DIR).parent_path() / "stand-ins" / "javaws"; }

ProgramRun runProgram(const std::string& program, std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> env, std::optional<std::string> input) {
  platform::ProcessSpec processSpec;
  processSpec.program = program;
  processSpec.args = std::move(args);
  processSpec.extraEnv = std::move(env);
  processSpec.stdinData = std::move(input);
  processSpec.captureStderr = true;
  auto result = platform::runProcess(processSpec);
  if (!result) return {-1, "", result.error()};
  return {result->exitStatus, result->stdoutText, result->stderrText};
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

AgentProcess::AgentProcess(AgentSetup setup) : setup_(std::move(setup)) {
  std::random_device rd;
  root = fs::temp_directory_path() / ("mirelok-agent-test-" + std::to_string(rd()));
  work = root / "work";
  fs::create_directories(work);
  const auto& id = testIdentity();
  writeText(root / "cert.pem", id.certPem);
  writeText(root / "key.pem", id.keyPem);
  writeText(root / "ca.pem", id.caPem);
  writeText(root / "settings.json", setup_.settingsJson.empty() ? defaultSettings() : setup_.settingsJson);
  if (setup_.versionFile) fs::copy_file(fs::path(MIRELOK_SOURCE_DIR) / "src/agent/versioninfo.json", work / "versioninfo.json");
  port = freePort();
}

AgentProcess::~AgentProcess() {
  child_.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}

std::string AgentProcess::defaultSettings() const {
  const auto& id = testIdentity();
  return R"({"tls":{"certFile":"cert.pem","keyFile":"key.pem","passphrase":")" + id.passphraseHex +
         R"("},"agent":{"allowedOrigins":["*.allowed.example","page?.test"],"trustedDownloadHosts":["localhost"],)"
         R"("downloadCaFile":"ca.pem","tray":false}})";
}

bool AgentProcess::start(std::optional<std::vector<std::string>> args) {
  platform::ProcessSpec processSpec;
  processSpec.program = std::string(MIRELOK_BIN_DIR) + "/mirelok";
  processSpec.args = args ? *args : std::vector<std::string>{std::to_string(port)};
  if (!setup_.launcher.empty()) {
    processSpec.args.insert(processSpec.args.begin(), processSpec.program);
    processSpec.args.insert(processSpec.args.begin(), setup_.launcher.begin() + 1, setup_.launcher.end());
    processSpec.program = setup_.launcher.front();
  }
  processSpec.workingDir = work;
  const char* path = std::getenv("PATH");
  processSpec.extraEnv = {{"MIRELOK_CONFIG", (root / "settings.json").string()},
                   {"PATH", javawsFolder().string() + ":" + (path ? path : "/usr/bin:/bin")}};
  for (const auto& kv : setup_.env) processSpec.extraEnv.push_back(kv);
  auto child = platform::Child::start(processSpec, root / "stdout.txt", root / "stderr.txt");
  if (!child) return false;
  child_.emplace(std::move(*child));
  return true;
}

bool AgentProcess::waitReady(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (httpsRequest(port, testIdentity().caPem, "/").status == 404) return true;
    if (child_ && child_->poll()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds timeout) {
  if (!child_) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto status = child_->poll()) return status;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> AgentProcess::terminate() {
  if (!child_) return std::nullopt;
  platform::sendTerminate(child_->pid());
  return waitExit();
}

std::vector<std::string> AgentProcess::logLines() const {
  std::vector<std::string> lines;
  std::istringstream in(readText(work / "websocket-mirelok.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int AgentProcess::pid() const { return child_ ? child_->pid() : 0; }

std::string AgentProcess::stderrText() const { return readText(root / "stderr.txt"); }
std::string AgentProcess::stdoutText() const { return readText(root / "stdout.txt"); }

}  // namespace agent::test
