// Decoding and encoding costs of envelopes, small and large (a capture's content is megabytes).
#include <benchmark/benchmark.h>

#include "utils/envelope.h"
#include "utils/json.h"

namespace {

std::string requestText(std::size_t contentBytes) {
  utils::MessageRequest request;
  request.Action = "Plugin.SignPKCS7";
  request.Plugin = "listener-crypto";
  request.Nonce = 123456789;
  request.Content = R"({"thumbprint":"0123456789abcdef0123456789abcdef01234567","items":[{"value":")" +
                    std::string(contentBytes, 'A') + R"(","id":"1"}]})";
  return *utils::ToJSON(request);
}

void DecodeRequest(benchmark::State& state) {
  const std::string text = requestText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    utils::MessageRequest request;
    benchmark::DoNotOptimize(utils::FromJSON(text, &request));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(DecodeRequest)->Arg(64)->Arg(64 << 10)->Arg(16 << 20);

void EncodeResponse(benchmark::State& state) {
  utils::MessageResponse response;
  response.Action = "Plugin.GetFingerPrint";
  response.Content = std::string(static_cast<std::size_t>(state.range(0)), 'B');
  response.IPAddress = "10.0.0.2";
  response.MacAddress = "a4:b1:c2:d3:e4:f5";
  for (auto _ : state) benchmark::DoNotOptimize(utils::ToJSON(response));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(EncodeResponse)->Arg(64)->Arg(64 << 10)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
