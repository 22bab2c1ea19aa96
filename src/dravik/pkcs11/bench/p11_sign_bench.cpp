// One RSA-2048 signature on a SoftHSM2 token per iteration, each a new process as the agent
// runs it: `dravik pkcs11 crypt signWithKeyId` against `pkcs11-tool --sign` with the same
// module, token, key and data.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include "p11_fixtures.h"

namespace {

using namespace p11test;

struct World {
  TempDir dir;
  SoftHsm hsm{dir.path()};
  std::string serial = hsm.initToken("Bench");
  Tool tool{dir.path(), {{"GD", {kSoftHsmModule}}}, hsm.env()};
  std::string keyIdWord;
  std::string keyIdHex;
  std::string data = "benchmark data";
  fs::path dataFile = dir.path() / "data";

  World() {
    auto created = tool.run({"pkcs11", "repo", "createKeyPair", "GD", serial, "bench", "2048", kUserPin});
    if (!created.contains("success")) throw std::runtime_error(created.dump());
    keyIdWord = created["success"].get<std::string>();
    static const char* digits = "0123456789abcdef";
    for (unsigned char c : unbase64(keyIdWord)) {
      keyIdHex.push_back(digits[c >> 4]);
      keyIdHex.push_back(digits[c & 15]);
    }
    writeText(dataFile, data);
  }
};

World& world() {
  static World instance;
  return instance;
}

void BM_DravikSignWithKeyId(benchmark::State& state) {
  World& w = world();
  const std::vector<std::string> words = {"pkcs11", "crypt", "signWithKeyId", "GD", w.serial, w.keyIdWord,
                                          "Sha256", "-", "false", base64(w.data)};
  for (auto _ : state) {
    auto output = w.tool.runRaw(words, {{"DRAVIK_PIN", kUserPin}});
    if (output.out.find("\"success\"") == std::string::npos) state.SkipWithError(output.out.c_str());
  }
}
BENCHMARK(BM_DravikSignWithKeyId)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_Pkcs11ToolSign(benchmark::State& state) {
  World& w = world();
  const fs::path signature = w.dir.path() / "sig";
  const std::vector<std::string> args = {"--module", kSoftHsmModule, "--token-label", "Bench", "--login", "--pin",
                                         kUserPin, "--sign", "--mechanism", "SHA256-RSA-PKCS", "--id", w.keyIdHex,
                                         "--input-file", w.dataFile.string(), "--output-file", signature.string()};
  for (auto _ : state) {
    auto output = run("pkcs11-tool", args, w.hsm.env());
    if (output.exitStatus != 0) state.SkipWithError(output.err.c_str());
  }
}
BENCHMARK(BM_Pkcs11ToolSign)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
