// Encoding cost of the conversion library's formats on synthetic prints of the scanners' sizes.
//   cmake -B build -DMIRELOK_BUILD_BENCHMARKS=ON && cmake --build build --target wsq_bench
//   build/bench/wsq_bench --benchmark_filter=.
#include <benchmark/benchmark.h>

#include "fingerprint.h"
#include "jpeg.h"
#include "wsq.h"

namespace {

wsq::GreyImage print(int width, int height) {
  auto synthetic = standin::makeFingerprint(width, height, 7);
  return wsq::GreyImage{width, height, synthetic.pixels};
}

void BM_WsqEncode(benchmark::State& state) {
  const auto image = print(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(wsq::encode(image));
}
BENCHMARK(BM_WsqEncode)->Args({320, 480})->Args({300, 400})->Unit(benchmark::kMillisecond);

void BM_WsqDecode(benchmark::State& state) {
  const auto image = print(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto file = wsq::encode(image).value();
  for (auto _ : state) benchmark::DoNotOptimize(wsq::decode(file));
}
BENCHMARK(BM_WsqDecode)->Args({320, 480})->Args({300, 400})->Unit(benchmark::kMillisecond);

void BM_JpegEncode(benchmark::State& state) {
  const auto image = print(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(wsq::encodeJpeg(image));
}
BENCHMARK(BM_JpegEncode)->Args({320, 480})->Args({300, 400})->Unit(benchmark::kMillisecond);

void BM_SyntheticPrint(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(standin::makeFingerprint(320, 480, 7));
}
BENCHMARK(BM_SyntheticPrint)->Unit(benchmark::kMillisecond);

}  // namespace
