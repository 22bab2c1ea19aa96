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

// ---------------------------------------------------------------------------------------------------
// The stand-ins' share of a capture: a frame from the simulated Futronic scanner, framed as an 8-bit
// BMP file, read by the conversion library and saved as WSQ and as JPEG (the drivers' own header
// handling is measured with the drivers).
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

using Word = std::uintptr_t;

void* openLibrary(const char* file) { return dlopen((std::string(MIRELOK_LIB_DIR) + "/" + file).c_str(), RTLD_NOW); }

Word word(Word value) { return value; }
template <class T>
Word word(T* pointer) { return reinterpret_cast<Word>(pointer); }

template <class... Args>
Word callFunction(void* library, const char* name, Args... args) {
  using Function = Word (*)(decltype(word(args))...);
  return reinterpret_cast<Function>(dlsym(library, name))(word(args)...);
}

std::vector<std::uint8_t> greyBmp(const std::vector<std::uint8_t>& topDown, int width, int height) {
  std::vector<std::uint8_t> out(1078 + topDown.size(), 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, static_cast<std::uint32_t>(out.size()));
  put32(10, 1078);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(width));
  put32(22, static_cast<std::uint32_t>(height));
  out[26] = 1;
  out[28] = 8;
  for (int i = 0; i < 256; ++i) out[54 + 4 * i] = out[55 + 4 * i] = out[56 + 4 * i] = static_cast<std::uint8_t>(i);
  for (int y = 0; y < height; ++y) {
    std::copy_n(&topDown[static_cast<std::size_t>(height - 1 - y) * width], width, &out[1078 + static_cast<std::size_t>(y) * width]);
  }
  return out;
}

void BM_CaptureToTwoImages(benchmark::State& state) {
  setenv("STANDIN_FINGER_DELAY_MS", "0", 1);
  void* capture = openLibrary("libFTRAPI.so");
  void* conversion = openLibrary("libWSQ_library64.so");
  if (capture == nullptr || conversion == nullptr) {
    state.SkipWithError("stand-in libraries not built");
    return;
  }
  const auto folder = std::filesystem::temp_directory_path();
  const std::string bmpPath = (folder / "standin-bench.bmp").string();
  const std::string wsqPath = (folder / "standin-bench.wsq").string();
  const std::string jpgPath = (folder / "standin-bench.jpg").string();
  std::vector<std::uint8_t> frame(320 * 480);
  for (auto _ : state) {
    callFunction(capture, "FTRInitialize");
    callFunction(capture, "FTRCaptureFrame", Word{1}, frame.data());
    callFunction(capture, "FTRTerminate");
    for (auto& v : frame) v = static_cast<std::uint8_t>(255 - v);
    auto bmp = greyBmp(frame, 320, 480);
    std::ofstream(bmpPath, std::ios::binary).write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
    callFunction(conversion, "SaveBMPToFile", callFunction(conversion, "CreateBMPFromFile", bmpPath.c_str()), wsqPath.c_str(), Word{1});
    callFunction(conversion, "SaveBMPToFile", callFunction(conversion, "CreateBMPFromFile", bmpPath.c_str()), jpgPath.c_str(), Word{5});
  }
  for (const auto& path : {bmpPath, wsqPath, jpgPath}) std::filesystem::remove(path);
  unsetenv("STANDIN_FINGER_DELAY_MS");
}
BENCHMARK(BM_CaptureToTwoImages)->Unit(benchmark::kMillisecond);

}  // namespace
