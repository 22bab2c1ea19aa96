// Wall time of the token tool as the agent pays it: process start to exit for the version
// command, beside spawning /bin/true the same way; and signList over 1, 10 and 100 items in one
// run, beside one openssl run per item with the same key.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "dravik/conversions.h"
#include "dravik/tests/tool_runner.h"
#include "platform/process.h"

namespace dravik::testing {
namespace {

struct Fixture {
  ToolWorld world;
  TempDir keys;
  Identity id = makeIdentity(keys.path(), "Bench Signer");
  std::string thumbprint = importIdentity(world, id);
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void spawn(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessSpec processSpec;
  processSpec.program = program;
  processSpec.args = args;
  auto r = platform::runProcess(processSpec);
  benchmark::DoNotOptimize(r);
}

void BM_SpawnTrue(benchmark::State& state) {
  for (auto _ : state) {
    spawn("/bin/true", {});
  }
}
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond);

void BM_DravikVersion(benchmark::State& state) {
  const std::string tool = toolPath().string();
  for (auto _ : state) {
    spawn(tool, {"system", "info", "version"});
  }
}
BENCHMARK(BM_DravikVersion)->Unit(benchmark::kMillisecond);

// The start-up ratio the agent pays per token operation: 30 pairs of 20 runs each, /bin/true then
// the version command, and the median of the 30 ratios (pairs cancel out the load of the moment).
void BM_VersionOverTrueRatio(benchmark::State& state) {
  const std::string tool = toolPath().string();
  auto batch = [](const std::string& program, const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) spawn(program, args);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios;
  for (auto _ : state) {
    ratios.clear();
    for (int pair = 0; pair < 30; ++pair) {
      const double bare = batch("/bin/true", {});
      ratios.push_back(batch(tool, {"system", "info", "version"}) / bare);
    }
  }
  std::nth_element(ratios.begin(), ratios.begin() + 15, ratios.end());
  state.counters["ratio"] = ratios[15];
}
BENCHMARK(BM_VersionOverTrueRatio)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DravikSignList(benchmark::State& state) {
  Fixture& f = fixture();
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < state.range(0); ++i) {
    list.push_back({{"id", std::to_string(i)}, {"value", base64Encode("document " + std::to_string(i))},
                    {"hashedData", false}});
  }
  const std::vector<std::string> words = {"capi", "crypt", "signList", f.thumbprint, "sha256",
                                          base64Encode(list.dump())};
  for (auto _ : state) {
    auto r = f.world.run(words);
    if (r.out.find("success") == std::string::npos) {
      state.SkipWithError("signList failed");
      break;
    }
  }
}
BENCHMARK(BM_DravikSignList)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_OpensslSignPerItem(benchmark::State& state) {
  Fixture& f = fixture();
  const auto data = f.world.dir() / "item.bin";
  writeBytes(data, "document");
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i) {
      spawn("openssl", {"dgst", "-sha256", "-sign", f.id.key.string(), "-out", (f.world.dir() / "sig").string(),
                        data.string()});
    }
  }
}
BENCHMARK(BM_OpensslSignPerItem)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dravik::testing

BENCHMARK_MAIN();
