#include "p11_fixtures.h"

#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "platform/process.h"

namespace p11test {

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

ProcessOutput run(const std::string& program, const std::vector<std::string>& args, const Env& env) {
  platform::ProcessSpec processSpec;
  processSpec.program = program;
  processSpec.args = args;
  processSpec.extraEnv = env;
  processSpec.captureStderr = true;
  auto result = platform::runProcess(processSpec);
  if (!result) throw std::runtime_error("cannot run " + program + ": " + result.error());
  return {result->exitStatus, result->stdoutText, result->stderrText};
}

SoftHsm::SoftHsm(const fs::path& folder) {
  const fs::path tokens = folder / "tokens";
  fs::create_directories(tokens);
  conf_ = folder / "softhsm2.conf";
  writeText(conf_, "directories.tokendir = " + tokens.string() + "\nobjectstore.backend = file\nlog.level = ERROR\n");
}

std::string SoftHsm::initToken(const std::string& label, const std::string& pin) {
  auto init = run("softhsm2-util", {"--init-token", "--free", "--label", label, "--pin", pin, "--so-pin", "12345678"},
                  env());
  if (init.exitStatus != 0) throw std::runtime_error("softhsm2-util --init-token: " + init.out + init.err);
  const auto slots = run("softhsm2-util", {"--show-slots"}, env()).out;
  // Each token block lists "Serial number:" before "Label:".
  std::regex block(R"(Serial number:\s*([0-9a-f]+)\s*\n(?:.*\n)*?\s*Label:\s*(.*?)\s*\n)");
  for (std::sregex_iterator it(slots.begin(), slots.end(), block), end; it != end; ++it) {
    if ((*it)[2] == label) return (*it)[1];
  }
  throw std::runtime_error("no serial for token " + label);
}

FaultModule::FaultModule(const fs::path& folder, const std::string& name, nlohmann::json settings) {
  path_ = folder / (name + ".so");
  record_ = folder / (name + ".calls.jsonl");
  fs::copy_file(fs::path(MIRELOK_LIB_DIR) / "libp11fault.so", path_, fs::copy_options::overwrite_existing);
  settings["record"] = record_.string();
  writeText(path_.string() + ".json", settings.dump());
}

std::vector<nlohmann::json> FaultModule::calls() const {
  std::vector<nlohmann::json> calls;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
  return calls;
}

int FaultModule::count(const std::string& function) const {
  int n = 0;
  for (const auto& call : calls()) n += call["fn"] == function ? 1 : 0;
  return n;
}

void FaultModule::clearCalls() const {
  std::error_code ignored;
  fs::remove(record_, ignored);
}

nlohmann::json faultSlot(unsigned long id, const std::string& serial) {
  return {{"id", id},
          {"serial", serial},
          {"label", "Fault Token"},
          {"model", "FT-1"},
          {"manufacturer", "Fault Works"},
          {"description", "Fault slot"},
          {"freePublicMemory", 65536},
          {"freePrivateMemory", 32768}};
}

Tool::Tool(const fs::path& folder, const std::map<std::string, std::vector<std::string>>& modules, Env env)
    : env_(std::move(env)) {
  nlohmann::json table = nlohmann::json::object();
  for (const auto& [code, paths] : modules) table[code] = paths;
  // Codes not named point nowhere, so the machine's own modules never join a test.
  for (const char* code : {"GD", "ET", "AT", "BR", "OB", "EP", "DX"}) {
    if (!table.contains(code)) table[code] = nlohmann::json::array({(folder / "absent.so").string()});
  }
  const fs::path settings = folder / "settings.json";
  writeText(settings, nlohmann::json{{"pkcs11", {{"modules", table}}}}.dump());
  env_.emplace_back("MIRELOK_CONFIG", settings.string());
}

ProcessOutput Tool::runRaw(const std::vector<std::string>& words, const Env& extraEnv) const {
  Env env = env_;
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return p11test::run(std::string(MIRELOK_BIN_DIR) + "/dravik", words, env);
}

nlohmann::json Tool::run(const std::vector<std::string>& words, const Env& extraEnv) const {
  const auto output = runRaw(words, extraEnv);
  return nlohmann::json::parse(output.out, nullptr, false);
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::string unbase64(const std::string& text) {
  std::string out(3 * text.size() / 4 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(n);
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && pad < 2; ++it) ++pad;
  out.resize(out.size() - pad);
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace p11test
