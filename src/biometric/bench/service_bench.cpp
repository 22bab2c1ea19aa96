// What the agent adds to a scanner's own time: one whole "Plugin.GetFingerPrint" (and the encrypted
// capture) through the real agent over TLS, with the Suprema stand-in holding a finger ready
// (320 x 480), and the same work split into its pieces in this process: the capture itself (the
// scanner's own time), framing a raw frame as BMP (the Futronic and SecuGen path), the WSQ and JPG
// conversions, base64, and the envelope.
//
//   cmake --build build --target biometric_service_bench && build/bench/biometric_service_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "biometric/biometric.h"
#include "biometric/bmp_image.h"
#include "biometric/convert.h"
#include "biometric/service/enveloped_data.h"
#include "biometric/service/model.h"
#include "biometric/suprema.h"
#include "recipient.h"
#include "test_identity.h"
#include "utils/json.h"
#include "wss_client.h"

namespace biometric {
namespace {

using Json = nlohmann::json;

const test::Recipient& recipient() {
  static const test::Recipient r = test::makeRecipient(test::KeyKind::Rsa, 3072);
  return r;
}

// One agent for the whole run: Suprema with the finger already on the glass.
struct RunningAgent {
  agent::test::AgentProcess process{[] {
    agent::test::AgentSetup setup;
    setup.env = {{"STANDIN_FINGER_DELAY_MS", "0"}};
    return setup;
  }()};
  std::unique_ptr<agent::test::WssClient> client;
  RunningAgent() {
    auto settings = Json::parse(process.defaultSettings());
    settings["biometric"]["envelopeRecipientCertificate"] = recipient().certBase64;
    agent::test::writeText(process.root / "settings.json", settings.dump());
    if (process.start() && process.waitReady()) {
      auto connected = agent::test::WssClient::connect(process.port, agent::test::testIdentity().caPem);
      if (connected) client = std::move(*connected);
    }
  }
  ~RunningAgent() { process.terminate(); }
};

RunningAgent& runningAgent() {
  static RunningAgent agent;
  return agent;
}

// The CPU time the agent process has used so far, all threads (utime + stime of /proc/<pid>/stat,
// in USER_HZ ticks of 10 ms); the agent is the one child of this process named mirelok.
double agentCpuMs() {
  std::ifstream self("/proc/self/stat");
  std::string selfPid;
  self >> selfPid;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos || text.find("(mirelok)") == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state, ppid, skip;
    fields >> state >> ppid;
    if (ppid != selfPid) continue;
    for (int i = 0; i < 9; ++i) fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) * 10.0;
  }
  return 0;
}

void throughAgent(benchmark::State& state, const std::string& action, const std::string& content) {
  auto& agent = runningAgent();
  if (!agent.client) {
    state.SkipWithError("the agent did not start");
    return;
  }
  const double cpuBefore = agentCpuMs();
  const std::string request =
      Json{{"plugin", "listener-finger"}, {"action", action}, {"content", content}, {"nonce", 1}}.dump();
  for (auto _ : state) {
    agent.client->sendText(request);
    auto answer = agent.client->read();
    if (!answer.text || answer.data.find(R"("error":{})") == std::string::npos) {
      state.SkipWithError(("no answer: " + answer.data.substr(0, 200) + answer.error).c_str());
      return;
    }
  }
  state.counters["agent_cpu_ms"] =
      benchmark::Counter((agentCpuMs() - cpuBefore) / static_cast<double>(state.iterations()));
}

void BM_Agent_GetFingerPrint(benchmark::State& state) {
  throughAgent(state, "Plugin.GetFingerPrint", R"({"provider":{"acronym":"SUP","finger":"thumb"}})");
}
BENCHMARK(BM_Agent_GetFingerPrint)->Unit(benchmark::kMillisecond)->UseRealTime();

// The transport alone: a small request and answer over the same connection.
void BM_Agent_GetVersion(benchmark::State& state) { throughAgent(state, "Plugin.GetVersion", ""); }
BENCHMARK(BM_Agent_GetVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Agent_GetFingerPrintTesmar(benchmark::State& state) {
  throughAgent(state, "Plugin.GetFingerPrintTesmar", R"({"acronym":"SUP","cpf":"1","cpfAgr":"2","ticket":"t"})");
}
BENCHMARK(BM_Agent_GetFingerPrintTesmar)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the pieces, in this process ----

// The service's whole work without the transport: the handler and the answer's JSON.
void BM_Service_GetFingerPrint(benchmark::State& state) {
  ::setenv("STANDIN_FINGER_DELAY_MS", "0", 1);
  DriverRegistry drivers{{"SUP", std::make_shared<SupremaService>()}};
  auto service = New(utils::Logger(), ServiceConfig{.version = "2.0.0", .envelopeRecipientCertificate = {},
                                                    .drivers = std::move(drivers), .converter = nullptr});
  utils::MessageRequest request;
  request.Action = "Plugin.GetFingerPrint";
  request.Content = R"({"provider":{"acronym":"SUP","finger":"thumb"}})";
  for (auto _ : state) {
    auto response = service->ProcessMessage(utils::Context{}, request);
    if (!response.ok()) return state.SkipWithError(response.Error.Message.c_str());
    benchmark::DoNotOptimize(utils::ToJSON(response));
  }
}
BENCHMARK(BM_Service_GetFingerPrint)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Pieces {
  SupremaService scanner;
  Bytes bmp;
  Bytes wsq;
  Bytes jpg;
  Pieces() {
    ::setenv("STANDIN_FINGER_DELAY_MS", "0", 1);
    if (!scanner.IsInstalled() || !scanner.StartDlls()) return;
    std::int64_t height = 0, width = 0;
    if (auto captured = scanner.GetFingerPrint(height, width)) bmp = std::move(*captured);
    if (auto w = imageConverter().convertImage(bmp, kFormatWsq)) wsq = std::move(*w);
    if (auto j = imageConverter().convertImage(bmp, kFormatJpg)) jpg = std::move(*j);
  }
};

Pieces& pieces() {
  static Pieces p;
  return p;
}

void BM_Piece_Capture(benchmark::State& state) {
  auto& p = pieces();
  for (auto _ : state) {
    std::int64_t height = 0, width = 0;
    if (!p.scanner.StartDlls()) return state.SkipWithError("no scanner");
    auto bmp = p.scanner.GetFingerPrint(height, width);
    if (!bmp) return state.SkipWithError(bmp.error().c_str());
    benchmark::DoNotOptimize(bmp);
  }
}
BENCHMARK(BM_Piece_Capture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Piece_Bmp(benchmark::State& state) {
  const std::string header = grayBmpHeaderHex(320, 480);
  Bytes frame(320 * 480);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) benchmark::DoNotOptimize(AppendBmpHeader(header, frame, true, true));
}
BENCHMARK(BM_Piece_Bmp)->Unit(benchmark::kMillisecond)->UseRealTime();

void convertTo(benchmark::State& state, IEngineImageFormat code) {
  auto& p = pieces();
  if (p.bmp.empty()) return state.SkipWithError("no capture");
  for (auto _ : state) {
    auto converted = imageConverter().convertImage(p.bmp, code);
    if (!converted) return state.SkipWithError(converted.error().c_str());
    benchmark::DoNotOptimize(converted);
  }
}
void BM_Piece_Wsq(benchmark::State& state) { convertTo(state, kFormatWsq); }
BENCHMARK(BM_Piece_Wsq)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_Piece_Jpg(benchmark::State& state) { convertTo(state, kFormatJpg); }
BENCHMARK(BM_Piece_Jpg)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Piece_Base64(benchmark::State& state) {
  auto& p = pieces();
  for (auto _ : state) {
    benchmark::DoNotOptimize(base64Encode(p.wsq));
    benchmark::DoNotOptimize(base64Encode(p.jpg));
  }
}
BENCHMARK(BM_Piece_Base64)->Unit(benchmark::kMillisecond)->UseRealTime();

// The identification record written as JSON and enveloped for an RSA 3072 recipient.
void BM_Piece_Envelope(benchmark::State& state) {
  auto& p = pieces();
  model::BioCaptureProcessRequestVo vo;
  vo.Ticket = "t";
  model::MinutiaTesmar minutia;
  minutia.Minutia = base64Encode(p.jpg);
  minutia.MinutiaWsq = base64Encode(p.wsq);
  vo.PersonBioVo.Minutias.push_back(minutia);
  for (auto _ : state) {
    auto json = utils::ToJSON(vo);
    auto envelope = EncryptedMessageAES128CBC(
        std::span(reinterpret_cast<const std::uint8_t*>(json->data()), json->size()), recipient().certDer);
    if (!envelope) return state.SkipWithError(envelope.error().c_str());
    benchmark::DoNotOptimize(envelope);
  }
}
BENCHMARK(BM_Piece_Envelope)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace biometric

BENCHMARK_MAIN();
