// The simulated scanner libraries, loaded and called the way the drivers do: dlopen by file name
// from the build's lib folder, pointer-sized integer arguments, errno cleared before each call and
// read right after it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fingerprint.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Raw {
  std::uintptr_t r = 0;
  int e = 0;
};

std::uintptr_t word(std::uintptr_t value) { return value; }
std::uintptr_t word(int value) { return static_cast<std::uintptr_t>(value); }
std::uintptr_t word(std::nullptr_t) { return 0; }
template <class T>
std::uintptr_t word(T* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

class VendorLibrary {
 public:
  explicit VendorLibrary(const std::string& file) {
    handle_ = dlopen((std::string(MIRELOK_LIB_DIR) + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) error_ = dlerror();
  }
  ~VendorLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  const std::string& error() const { return error_; }
  bool loaded() const { return handle_ != nullptr; }
  bool exports(const char* name) const { return dlsym(handle_, name) != nullptr; }

  template <class... Args>
  Raw call(const char* name, Args... args) const {
    using Function = std::uintptr_t (*)(decltype(word(args))...);
    auto function = reinterpret_cast<Function>(dlsym(handle_, name));
    if (function == nullptr) {
      ADD_FAILURE() << name << " is not exported";
      return {};
    }
    errno = 0;
    std::uintptr_t r = function(word(args)...);
    int e = errno;
    return {r, e};
  }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// Sets knobs for one test and removes them afterwards.
class Knobs {
 public:
  Knobs(std::initializer_list<std::pair<const char*, std::string>> values) {
    for (const auto& [name, value] : values) set(name, value);
  }
  void set(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
    names_.push_back(name);
  }
  ~Knobs() {
    for (const char* name : names_) unsetenv(name);
  }

 private:
  std::vector<const char*> names_;
};

// ---------------------------------------------------------------------------------------- Futronic

struct CallbackLog {
  std::vector<std::pair<int, int>> calls;  // (state mask, signal)
  int cancelAfterFrames = -1;              // answer cancel on this many frame callbacks
  int frames = 0;
  std::uintptr_t context = 0;
};
CallbackLog* activeLog = nullptr;

extern "C" void recordingCallback(void* context, std::int32_t state, std::int32_t* response, std::int32_t signal, void*) {
  CallbackLog& log = *activeLog;
  log.context = reinterpret_cast<std::uintptr_t>(context);
  log.calls.emplace_back(state, signal);
  if (state == 1 && ++log.frames == log.cancelAfterFrames) *response = 1;
}

class FutronicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(capture_.loaded()) << capture_.error();
    ASSERT_TRUE(device_.loaded()) << device_.error();
    activeLog = &log_;
  }
  void TearDown() override {
    capture_.call("FTRTerminate");
    activeLog = nullptr;
  }
  // Initialises and sets the parameters the driver sets, with our recording callback.
  void prepare() {
    ASSERT_EQ(capture_.call("FTRInitialize").r, 0u);
    const std::pair<std::uintptr_t, std::uintptr_t> parameters[] = {
        {10, 3}, {4, 1}, {9, 1}, {5, reinterpret_cast<std::uintptr_t>(&recordingCallback)}, {13, 166}, {11, 1}, {12, 0}, {16, 0}};
    for (auto [number, value] : parameters) ASSERT_EQ(capture_.call("FTRSetParam", number, value).r, 0u);
  }
  std::int32_t parameter(int number) {
    std::int32_t value = 0;
    EXPECT_EQ(capture_.call("FTRGetParam", number, &value).e, 0);
    return value;
  }

  VendorLibrary capture_{"libFTRAPI.so"};
  VendorLibrary device_{"libftrScanAPI.so"};
  CallbackLog log_;
};

TEST_F(FutronicTest, DeviceOpensSetsDiodesAndRefusesThemOnceClosed) {
  Raw opened = device_.call("ftrScanOpenDevice");
  ASSERT_NE(opened.r, 0u);
  EXPECT_EQ(opened.e, 0);
  Raw lit = device_.call("ftrScanSetDiodesStatus", opened.r, 255, 0);
  EXPECT_EQ(lit.r, 1u);
  EXPECT_EQ(lit.e, 0);
  Raw closed = device_.call("ftrScanCloseDevice", opened.r);
  EXPECT_EQ(closed.r, 0u);
  EXPECT_EQ(closed.e, 0);
  Raw refused = device_.call("ftrScanSetDiodesStatus", opened.r, 0, 255);
  EXPECT_EQ(refused.r, 0u);
  EXPECT_EQ(refused.e, EBADF);
  Raw closedAgain = device_.call("ftrScanCloseDevice", opened.r);
  EXPECT_NE(closedAgain.r, 0u);
  EXPECT_EQ(closedAgain.e, EBADF);
}

TEST_F(FutronicTest, AbsentScannerDoesNotOpen) {
  Knobs knobs{{"STANDIN_FUTRONIC_SCANNER_PRESENT", "0"}};
  Raw opened = device_.call("ftrScanOpenDevice");
  EXPECT_EQ(opened.r, 0u);
  EXPECT_EQ(opened.e, ENODEV);
}

TEST_F(FutronicTest, ParametersDescribeTheFrame) {
  prepare();
  EXPECT_EQ(parameter(1), 320);
  EXPECT_EQ(parameter(2), 480);
  EXPECT_EQ(parameter(3), 320 * 480);
  EXPECT_EQ(parameter(13), 166);
  Knobs knobs{{"STANDIN_IMAGE_WIDTH", "200"}, {"STANDIN_IMAGE_HEIGHT", "100"}};
  EXPECT_EQ(parameter(3), 200 * 100);
}

TEST_F(FutronicTest, CaptureCallsTheCallbackAndDeliversANegativeFrame) {
  Knobs knobs{{"STANDIN_FINGER_DELAY_MS", "80"}, {"STANDIN_SEED", "21"}};
  prepare();
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(parameter(3)));
  Raw captured = capture_.call("FTRCaptureFrame", std::uintptr_t{0x4242}, frame.data());
  EXPECT_EQ(captured.r, 0u);
  EXPECT_EQ(captured.e, 0);
  EXPECT_EQ(log_.context, 0x4242u);
  ASSERT_GE(log_.calls.size(), 3u);
  EXPECT_EQ(log_.calls.front(), std::make_pair(2, 1));  // put the finger on
  EXPECT_EQ(log_.calls.back(), std::make_pair(2, 2));   // take it off
  EXPECT_GE(log_.frames, 2);                            // frames while waiting
  const auto print = standin::makeFingerprint(320, 480, 21);
  for (std::size_t i = 0; i < frame.size(); ++i) ASSERT_EQ(frame[i], 255 - print.pixels[i]) << "pixel " << i;
}

TEST_F(FutronicTest, CallbackAnsweringCancelEndsTheCapture) {
  Knobs knobs{{"STANDIN_FINGER_DELAY_MS", "-1"}};
  prepare();
  log_.cancelAfterFrames = 3;
  std::vector<std::uint8_t> frame(320 * 480);
  Raw cancelled = capture_.call("FTRCaptureFrame", std::uintptr_t{1}, frame.data());
  EXPECT_EQ(cancelled.r, 8u);
  EXPECT_EQ(log_.frames, 3);
}

TEST_F(FutronicTest, TerminateOrUnplugEndsAWaitingCapture) {
  prepare();
  std::vector<std::uint8_t> frame(320 * 480);
  {
    Knobs knobs{{"STANDIN_FINGER_DELAY_MS", "-1"}};
    std::atomic<std::uintptr_t> result{~0u};
    std::thread waiting([&] { result = capture_.call("FTRCaptureFrame", std::uintptr_t{1}, frame.data()).r; });
    while (log_.frames < 1) std::this_thread::sleep_for(1ms);
    capture_.call("FTRTerminate");
    waiting.join();
    EXPECT_EQ(result.load(), 9u);
  }
  prepare();
  Knobs knobs{{"STANDIN_FINGER_DELAY_MS", "-1"}, {"STANDIN_UNPLUG_AFTER_MS", "30"}};
  Raw lost = capture_.call("FTRCaptureFrame", std::uintptr_t{1}, frame.data());
  EXPECT_EQ(lost.r, 3u);
  EXPECT_EQ(lost.e, ENODEV);
}

// A caller sizes its buffer by parameter 3; a frame of another size is refused, never written.
TEST_F(FutronicTest, CaptureRefusesAFrameLargerThanReported) {
  prepare();
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(parameter(3)));
  Knobs knobs{{"STANDIN_FINGER_DELAY_MS", "0"}, {"STANDIN_IMAGE_WIDTH", "400"}};
  Raw refused = capture_.call("FTRCaptureFrame", std::uintptr_t{1}, frame.data());
  EXPECT_EQ(refused.r, 2u);
  EXPECT_EQ(refused.e, EINVAL);
}

TEST_F(FutronicTest, CaptureNeedsInitialisation) {
  std::vector<std::uint8_t> frame(16);
  EXPECT_EQ(capture_.call("FTRCaptureFrame", std::uintptr_t{1}, frame.data()).r, 1u);
  Raw terminated = capture_.call("FTRTerminate");  // succeeds with a true value
  EXPECT_EQ(terminated.r, 1u);
  EXPECT_EQ(terminated.e, 0);
}

// ---------------------------------------------------------------------------------- fault knobs

class FaultKnobTest : public ::testing::Test {
 protected:
  void TearDown() override { capture_.call("FTRTerminate"); }
  VendorLibrary capture_{"libFTRAPI.so"};
  VendorLibrary device_{"libftrScanAPI.so"};
  VendorLibrary suprema_{"libUFScanner.so"};
};

TEST_F(FaultKnobTest, FailAndLeaveErrnoRulesApplyToTheNamedCalls) {
  struct Step {
    const VendorLibrary* library;
    const char* function;
    std::uintptr_t expectedR;
    int expectedE;
  };
  struct Case {
    const char* fail;
    const char* leave;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"ftrScanOpenDevice:0:5", "", {{&device_, "ftrScanOpenDevice", 0, 5}}},
      {"FTRSetParam@2:7:87", "", {{&capture_, "FTRInitialize", 0, 0}, {&capture_, "FTRSetParam", 0, 0},
                                  {&capture_, "FTRSetParam", 7, 87}, {&capture_, "FTRSetParam", 0, 0}}},
      {"", "UFS_Init:126", {{&suprema_, "UFS_Init", 0, 126}}},
      {"", "FTRCaptureFrame:87,FTRInitialize@2:4", {{&capture_, "FTRInitialize", 0, 0}, {&capture_, "FTRInitialize", 0, 4}}},
      {"UFS_Init:9:0,FTRInitialize:3:22", "", {{&suprema_, "UFS_Init", 9, 0}, {&capture_, "FTRInitialize", 3, 22}}},
  };
  for (const Case& c : cases) {
    Knobs knobs{{"STANDIN_FAIL", c.fail}, {"STANDIN_LEAVE_ERRNO", c.leave}};
    for (const Step& step : c.steps) {
      Raw raw = std::string(step.function) == "FTRSetParam" ? step.library->call(step.function, 10, 3)
                                                             : step.library->call(step.function);
      EXPECT_EQ(raw.r, step.expectedR) << c.fail << c.leave << " " << step.function;
      EXPECT_EQ(raw.e, step.expectedE) << c.fail << c.leave << " " << step.function;
    }
  }
}

TEST_F(FaultKnobTest, CallLogRecordsEachCallOnOneLine) {
  const auto path = std::filesystem::temp_directory_path() / ("standin-calls-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  {
    Knobs knobs{{"STANDIN_CALL_LOG", path.string()}, {"STANDIN_FUTRONIC_SCANNER_PRESENT", "0"}};
    device_.call("ftrScanOpenDevice");
    device_.call("ftrScanSetDiodesStatus", std::uintptr_t{7}, 255, 0);
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove(path);
  EXPECT_EQ(lines, (std::vector<std::string>{"ftrScanOpenDevice -> 0 errno=19", "ftrScanSetDiodesStatus 7 255 0 -> 0 errno=9"}));
}

TEST(ExportTest, LibrariesExportTheVendorFunctions) {
  const std::map<std::string, std::vector<const char*>> expected = {
      {"libFTRAPI.so", {"FTRInitialize", "FTRTerminate", "FTRSetParam", "FTRGetParam", "FTRCaptureFrame"}},
      {"libftrScanAPI.so", {"ftrScanOpenDevice", "ftrScanCloseDevice", "ftrScanSetDiodesStatus"}},
      {"libsgfplib.so", {"SGFPM_Create", "SGFPM_Init", "SGFPM_EnumerateDevice", "SGFPM_OpenDevice", "SGFPM_GetDeviceInfo",
                         "SGFPM_SetLedOn", "SGFPM_GetImageEx", "SGFPM_Terminate"}},
      {"libUFScanner.so", {"UFS_Init", "UFS_GetScannerNumber", "UFS_GetScannerHandle", "UFS_SetParameter",
                           "UFS_ClearCaptureImageBuffer", "UFS_CaptureSingleImage", "UFS_GetCaptureImageBufferInfo",
                           "UFS_GetCaptureImageBufferToBMPImageBuffer", "UFS_AbortCapturing"}},
  };
  for (const auto& [file, functions] : expected) {
    VendorLibrary library(file);
    ASSERT_TRUE(library.loaded()) << library.error();
    for (const char* function : functions) EXPECT_TRUE(library.exports(function)) << file << " " << function;
    EXPECT_FALSE(library.exports("run")) << file;  // helpers stay hidden
  }
}

// ----------------------------------------------------------------------------------------- SecuGen

class SecuGenTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(library_.loaded()) << library_.error(); }
  void TearDown() override {
    for (std::uintptr_t object : objects_) library_.call("SGFPM_Terminate", object);
  }
  std::uintptr_t create() {
    std::uintptr_t object = 0;
    EXPECT_EQ(library_.call("SGFPM_Create", &object).r, 0u);
    EXPECT_NE(object, 0u);
    objects_.push_back(object);
    return object;
  }
  // Create, init, enumerate, open: what the driver does before a capture.
  std::uintptr_t opened() {
    std::uintptr_t h = create();
    EXPECT_EQ(library_.call("SGFPM_Init", h, 255).r, 0u);
    std::uint32_t count = 0;
    std::array<std::uint8_t, 64> list{};
    library_.call("SGFPM_EnumerateDevice", h, &count, list.data());
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(library_.call("SGFPM_OpenDevice", h, 957).r, 0u);
    return h;
  }

  VendorLibrary library_{"libsgfplib.so"};
  std::vector<std::uintptr_t> objects_;
};

TEST_F(SecuGenTest, DeviceInfoGivesTheImageSizeAtOffsets28And32) {
  std::uintptr_t h = opened();
  std::array<std::uint8_t, 40> info{};
  ASSERT_EQ(library_.call("SGFPM_GetDeviceInfo", h, info.data()).r, 0u);
  std::uint32_t width, height;
  std::memcpy(&width, info.data() + 28, 4);
  std::memcpy(&height, info.data() + 32, 4);
  EXPECT_EQ(width, 300u);
  EXPECT_EQ(height, 400u);
}

TEST_F(SecuGenTest, ImageCallAnswers54PerSliceUntilTheFingerComes) {
  Knobs knobs{{"STANDIN_FINGER_DELAY_MS", "120"}, {"STANDIN_SEED", "33"}};
  std::uintptr_t h = opened();
  std::vector<std::uint8_t> frame(300 * 400);
  int slices = 0;
  Raw raw;
  const auto start = Clock::now();
  while ((raw = library_.call("SGFPM_GetImageEx", h, frame.data(), 40, 0, 80, 0)).r == 54) ++slices;
  EXPECT_EQ(raw.r, 0u);
  EXPECT_GE(slices, 2);
  EXPECT_GE(Clock::now() - start, 120ms);
  const auto print = standin::makeFingerprint(300, 400, 33);
  EXPECT_EQ(frame, print.pixels);
}

TEST_F(SecuGenTest, SliceKnobReplacesTheWaitingTime) {
  Knobs knobs{{"STANDIN_FINGER_DELAY_MS", "-1"}, {"STANDIN_SECUGEN_SLICE_MS", "10"}};
  std::uintptr_t h = opened();
  std::vector<std::uint8_t> frame(300 * 400);
  const auto start = Clock::now();
  Raw raw = library_.call("SGFPM_GetImageEx", h, frame.data(), 2000, 0, 80, 0);
  EXPECT_EQ(raw.r, 54u);
  EXPECT_EQ(raw.e, 0);
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST_F(SecuGenTest, AbsentBusyAndTerminatedDevicesFail) {
  {
    Knobs knobs{{"STANDIN_SCANNER_PRESENT", "0"}};
    std::uintptr_t h = create();
    library_.call("SGFPM_Init", h, 255);
    std::uint32_t count = 7;
    library_.call("SGFPM_EnumerateDevice", h, &count, nullptr);
    EXPECT_EQ(count, 0u);
    Raw open = library_.call("SGFPM_OpenDevice", h, 957);
    EXPECT_EQ(open.r, 6u);
    EXPECT_EQ(open.e, ENODEV);
  }
  std::uintptr_t first = opened();
  std::uintptr_t second = create();
  library_.call("SGFPM_Init", second, 255);
  Raw busy = library_.call("SGFPM_OpenDevice", second, 957);
  EXPECT_EQ(busy.r, 2u);
  EXPECT_EQ(busy.e, EBUSY);

  Knobs knobs{{"STANDIN_FINGER_DELAY_MS", "-1"}};
  std::vector<std::uint8_t> frame(300 * 400);
  std::atomic<std::uintptr_t> result{0};
  std::thread waiting([&] { result = library_.call("SGFPM_GetImageEx", first, frame.data(), 5000, 0, 80, 0).r; });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(library_.call("SGFPM_Terminate", first).r, 0u);
  waiting.join();
  EXPECT_EQ(result.load(), 2u);
  Raw led = library_.call("SGFPM_SetLedOn", first, 1);
  EXPECT_EQ(led.r, 3u);
  EXPECT_EQ(led.e, EINVAL);
  EXPECT_EQ(library_.call("SGFPM_OpenDevice", second, 957).r, 0u);  // the device is free again
}

// ----------------------------------------------------------------------------------------- Suprema

class SupremaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.loaded()) << library_.error();
    ASSERT_EQ(library_.call("UFS_Init").r, 0u);
  }
  std::uintptr_t scanner() {
    std::uintptr_t handle = 0;
    EXPECT_EQ(library_.call("UFS_GetScannerHandle", 0, &handle).r, 0u);
    return handle;
  }
  void setParameters(std::uintptr_t s, std::intptr_t timeout = 0) {
    const std::pair<int, std::intptr_t> parameters[] = {{201, timeout}, {302, 1024}, {301, 0}};
    for (auto [number, value] : parameters) {
      std::intptr_t v = value;
      ASSERT_EQ(library_.call("UFS_SetParameter", s, number, &v).r, 0u);
    }
  }
  VendorLibrary library_{"libUFScanner.so"};
};

TEST_F(SupremaTest, CaptureDeliversABottomUpBmpOfTheStatedSize) {
  Knobs knobs{{"STANDIN_FINGER_DELAY_MS", "0"}, {"STANDIN_SEED", "44"}, {"STANDIN_IMAGE_WIDTH", "322"}};
  std::intptr_t count = 0;
  ASSERT_EQ(library_.call("UFS_GetScannerNumber", &count).r, 0u);
  EXPECT_EQ(count, 1);
  std::uintptr_t s = scanner();
  setParameters(s);
  ASSERT_EQ(library_.call("UFS_ClearCaptureImageBuffer", s).r, 0u);
  ASSERT_EQ(library_.call("UFS_CaptureSingleImage", s).r, 0u);
  std::intptr_t width = 0, height = 0, resolution = 0;
  ASSERT_EQ(library_.call("UFS_GetCaptureImageBufferInfo", s, &width, &height, &resolution).r, 0u);
  EXPECT_EQ(width, 320);  // rows are whole multiples of 4 pixels
  EXPECT_EQ(height, 480);
  EXPECT_EQ(resolution, 500);
  std::vector<std::uint8_t> bmp(static_cast<std::size_t>(width * height) + 1078, 0xEE);
  std::intptr_t written = 0;
  ASSERT_EQ(library_.call("UFS_GetCaptureImageBufferToBMPImageBuffer", s, bmp.data(), &written).r, 0u);
  EXPECT_EQ(written, static_cast<std::intptr_t>(bmp.size()));
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  EXPECT_EQ(bmp[28], 8);  // bits per pixel
  const auto print = standin::makeFingerprint(322, 480, 44);
  for (int x = 0; x < 320; ++x) {  // the last stored row is the top row
    ASSERT_EQ(bmp[1078 + 479 * 320 + x], print.pixels[x]);
    ASSERT_EQ(bmp[1078 + x], print.pixels[479 * 322 + x]);
  }
}

TEST_F(SupremaTest, AbortMakesAWaitingCaptureFail) {
  Knobs knobs{{"STANDIN_FINGER_DELAY_MS", "-1"}};
  std::uintptr_t s = scanner();
  setParameters(s);
  std::atomic<bool> done{false};
  Raw captured;
  std::thread waiting([&] {
    captured = library_.call("UFS_CaptureSingleImage", s);
    done = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done.load());
  Raw aborted = library_.call("UFS_AbortCapturing", s);
  waiting.join();
  EXPECT_EQ(aborted.r, 0u);
  EXPECT_EQ(captured.r, 5u);
  EXPECT_EQ(captured.e, ECANCELED);
  Raw noHandle = library_.call("UFS_AbortCapturing", 0);
  EXPECT_EQ(noHandle.r, 3u);
  EXPECT_EQ(noHandle.e, EINVAL);
}

TEST_F(SupremaTest, TimeoutAbsenceAndEmptyImages) {
  std::uintptr_t s = scanner();
  {
    Knobs knobs{{"STANDIN_FINGER_DELAY_MS", "-1"}};
    setParameters(s, 20);
    Raw timedOut = library_.call("UFS_CaptureSingleImage", s);
    EXPECT_EQ(timedOut.r, 7u);
    EXPECT_EQ(timedOut.e, ETIMEDOUT);
    setParameters(s, 0);
  }
  {
    Knobs knobs{{"STANDIN_SUPREMA_SCANNER_PRESENT", "0"}};
    std::intptr_t count = 5;
    ASSERT_EQ(library_.call("UFS_GetScannerNumber", &count).r, 0u);
    EXPECT_EQ(count, 0);
    Raw handle = library_.call("UFS_GetScannerHandle", 0, &count);
    EXPECT_EQ(handle.r, 4u);
    EXPECT_EQ(handle.e, ENODEV);
  }
  Knobs knobs{{"STANDIN_FINGER_DELAY_MS", "0"}, {"STANDIN_IMAGE_WIDTH", "0"}};
  ASSERT_EQ(library_.call("UFS_CaptureSingleImage", s).r, 0u);
  std::intptr_t width = 9, height = 0, resolution = 0;
  library_.call("UFS_GetCaptureImageBufferInfo", s, &width, &height, &resolution);
  EXPECT_EQ(width, 0);
  std::vector<std::uint8_t> bmp(1078);
  std::intptr_t written = 0;
  ASSERT_EQ(library_.call("UFS_GetCaptureImageBufferToBMPImageBuffer", s, bmp.data(), &written).r, 0u);
  EXPECT_EQ(written, 1078);
  ASSERT_EQ(library_.call("UFS_ClearCaptureImageBuffer", s).r, 0u);
  Raw none = library_.call("UFS_GetCaptureImageBufferInfo", s, &width, &height, &resolution);
  EXPECT_EQ(none.r, 6u);
  EXPECT_EQ(none.e, ENODATA);
}

}  // namespace
