// Costs of the capture path: framing a raw frame as BMP, and a whole capture through the simulated
// scanners followed by the two conversions a capture answer needs (WSQ and JPG).
//
//   cmake -S . -B build-bench -G Ninja -DMIRELOK_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target biometric_bench && build-bench/bench/biometric_bench
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "biometric/bmp_image.h"
#include "biometric/convert.h"
#include "biometric/futronic.h"
#include "biometric/secugen.h"
#include "biometric/suprema.h"

namespace biometric {
namespace {

class NoPauses final : public Pauser {
 public:
  void pause(std::chrono::milliseconds) override {}
};

void BM_AppendBmpHeader(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const std::string header = grayBmpHeaderHex(width, height);
  Bytes frame(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) {
    auto bmp = AppendBmpHeader(header, frame, true, true);
    benchmark::DoNotOptimize(bmp);
  }
}
BENCHMARK(BM_AppendBmpHeader)->Args({320, 480})->Args({300, 400})->Unit(benchmark::kMicrosecond);

// Capture (finger already on the scanner, pauses skipped) + WSQ + JPG, as "Plugin.GetFingerPrint" does.
template <class Driver>
void captureAndConvert(benchmark::State& state, Driver& driver) {
  if (!driver.IsInstalled()) {
    state.SkipWithError("scanner stand-in not found");
    return;
  }
  for (auto _ : state) {
    if (!driver.StartDlls()) {
      state.SkipWithError("no scanner");
      return;
    }
    std::int64_t height = 0, width = 0;
    auto bmp = driver.GetFingerPrint(height, width);
    if (!bmp) {
      state.SkipWithError(bmp.error().c_str());
      return;
    }
    auto wsq = imageConverter().ConvertImageToFormat(*bmp, kFormatWsq);
    auto jpg = imageConverter().ConvertImageToFormat(*bmp, kFormatJpg);
    if (!wsq || !jpg) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::DoNotOptimize(wsq);
    benchmark::DoNotOptimize(jpg);
  }
}

void BM_CaptureToTwoImages_Futronic(benchmark::State& state) {
  ::setenv("STANDIN_FINGER_DELAY_MS", "0", 1);
  FutronicService driver(utils::Logger(), {"FTRAPI.dll", "ftrScanAPI.dll", std::make_shared<NoPauses>()});
  captureAndConvert(state, driver);
  (void)driver.StopGetFingerPrintImage();
}
BENCHMARK(BM_CaptureToTwoImages_Futronic)->Unit(benchmark::kMillisecond);

void BM_CaptureToTwoImages_Secugen(benchmark::State& state) {
  ::setenv("STANDIN_FINGER_DELAY_MS", "0", 1);
  SecugenService driver(utils::Logger(), {"sgfplib.dll", std::make_shared<NoPauses>()});
  captureAndConvert(state, driver);
}
BENCHMARK(BM_CaptureToTwoImages_Secugen)->Unit(benchmark::kMillisecond);

void BM_CaptureToTwoImages_Suprema(benchmark::State& state) {
  ::setenv("STANDIN_FINGER_DELAY_MS", "0", 1);
  SupremaService driver;
  captureAndConvert(state, driver);
}
BENCHMARK(BM_CaptureToTwoImages_Suprema)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace biometric

BENCHMARK_MAIN();
