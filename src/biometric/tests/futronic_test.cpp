#include "biometric/futronic.h"

#include <gtest/gtest.h>

#include <thread>

#include "biometric/bmp_image.h"
#include "fingerprint.h"
#include "test_support.h"

namespace biometric {
namespace {

using test::CallLog;
using test::EnvScope;
using test::RecordingPauser;

class FutronicTest : public ::testing::Test {
 protected:
  FutronicTest() : log_(env_), sink_(std::make_shared<utils::MemoryLogSink>()) {
    env_.set("STANDIN_FUTRONIC_FINGER_DELAY_MS", "30");
  }
  ~FutronicTest() override {
    // Background light patterns end once the device refuses; none may call in after the knobs go.
    if (driver_) {
      (void)driver_->StopGetFingerPrintImage();
      EXPECT_TRUE(test::eventually([&] { return driver_->backgroundLightTasks() == 0; }));
    }
  }
  FutronicService& driver(int pauseDivisor = 50) {
    pauser_ = std::make_shared<RecordingPauser>(pauseDivisor);
    driver_ = std::make_unique<FutronicService>(utils::Logger(sink_, "test"),
                                                FutronicOptions{"FTRAPI.dll", "ftrScanAPI.dll", pauser_});
    return *driver_;
  }
  std::vector<std::string> errorLines() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->lines()) {
      if (line.find("level=error") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  EnvScope env_;
  CallLog log_;
  std::shared_ptr<utils::MemoryLogSink> sink_;
  std::shared_ptr<RecordingPauser> pauser_;
  std::unique_ptr<FutronicService> driver_;
};

const std::vector<std::string> kNoDiodes{"ftrScanSetDiodesStatus"};

TEST_F(FutronicTest, CaptureRunsTheLibrarySequenceAndReturnsAnUprightPicture) {
  env_.set("STANDIN_FUTRONIC_SEED", "7");
  auto& d = driver();
  ASSERT_TRUE(d.IsInstalled());
  ASSERT_TRUE(d.StartDlls());
  std::int64_t height = 0, width = 0;
  auto bmp = d.GetFingerPrint(height, width);
  ASSERT_TRUE(bmp) << bmp.error();
  EXPECT_EQ(height, 480);
  EXPECT_EQ(width, 320);

  const std::string callback = std::to_string(reinterpret_cast<std::uintptr_t>(&cbControl));
  const std::vector<std::string> expected{
      "ftrScanOpenDevice",         "FTRInitialize",  "FTRSetParam 10 3",  "FTRSetParam 4 1",
      "FTRSetParam 9 1",           "FTRSetParam 5 " + callback,        "FTRSetParam 13 166",
      "FTRSetParam 11 1",          "FTRSetParam 12 0", "FTRSetParam 16 0", "FTRGetParam 1",
      "FTRGetParam 2",             "FTRGetParam 3",  "FTRGetParam 6",     "FTRCaptureFrame",
      "ftrScanCloseDevice",        "FTRTerminate"};
  std::vector<std::string> calls;
  for (const auto& line : log_.lines()) {
    if (!line.starts_with("ftrScanSetDiodesStatus")) calls.push_back(line);
  }
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(calls[i].starts_with(expected[i])) << calls[i];

  // Red blinks while waiting (500 ms after each "on"), green shows success for 3 s.
  const auto diodes = log_.only(kNoDiodes);
  ASSERT_FALSE(diodes.empty());
  EXPECT_NE(diodes.front().find(" 0 255 -> 1"), std::string::npos) << diodes.front();
  bool green = false;
  for (const auto& line : diodes) green = green || line.find(" 255 0 -> 1") != std::string::npos;
  EXPECT_TRUE(green);
  const auto pauses = pauser_->pauses();
  EXPECT_NE(std::find(pauses.begin(), pauses.end(), 3000), pauses.end());
  EXPECT_NE(std::find(pauses.begin(), pauses.end(), 500), pauses.end());

  // The library delivers a negative, first byte top-left; the BMP shows the print upright.
  auto picture = decodeBmp(*bmp);
  ASSERT_TRUE(picture) << picture.error();
  ASSERT_EQ(picture->width, 320u);
  ASSERT_EQ(picture->height, 480u);
  const auto print = standin::makeFingerprint(320, 480, 7);
  for (std::uint32_t y = 0; y < 480; y += 37) {
    for (std::uint32_t x = 0; x < 320; x += 29) {
      ASSERT_EQ(picture->rgb[(y * 320 + x) * 3], print.pixels[y * 320 + x]) << x << "," << y;
    }
  }
  EXPECT_TRUE(test::eventually([&] { return d.backgroundLightTasks() == 0; }));
}

struct FailureCase {
  const char* what;
  const char* knob;   // STANDIN_FAIL, or STANDIN_FUTRONIC_UNPLUG_AFTER_MS when it starts with '='
  const char* error;  // the capture's error starts with this
  bool cleanedUp;     // the scanner was closed and the library terminated
};

TEST_F(FutronicTest, FailingStepsEndTheCaptureWithTheirErrorAndCleanUp) {
  const FailureCase cases[] = {
      {"initialisation", "FTRInitialize:3:5", "error calling function FTRInitialize, callErr: ", false},
      {"fifth parameter", "FTRSetParam@5:2:5", "error calling function FTRSetParam, callErr: ", true},
      {"reading the frame size", "FTRGetParam@3:0:22", "error calling function FTRGetParam, callErr: ", true},
      {"capture", "FTRCaptureFrame:3:0", "error calling function FTRCaptureFrame, callErr: Success > ret: 3", true},
      {"unplugged while waiting", "=10", "error calling function FTRCaptureFrame, callErr: No such device > ret: 3",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvScope knobs;
    env_.set("STANDIN_FUTRONIC_FINGER_DELAY_MS", "2000");
    auto& d = driver();
    ASSERT_TRUE(d.IsInstalled());
    ASSERT_TRUE(d.StartDlls());
    log_.clear();
    if (c.knob[0] == '=') {
      knobs.set("STANDIN_FUTRONIC_UNPLUG_AFTER_MS", c.knob + 1);
    } else {
      knobs.set("STANDIN_FAIL", c.knob);
    }
    std::int64_t height = 0, width = 0;
    auto bmp = d.GetFingerPrint(height, width);
    ASSERT_FALSE(bmp);
    EXPECT_TRUE(bmp.error().starts_with(c.error)) << bmp.error();
    EXPECT_EQ(height, 0);
    const auto cleanup = log_.only({"ftrScanCloseDevice", "FTRTerminate"});
    EXPECT_EQ(cleanup.size(), c.cleanedUp ? 2u : 0u);
    if (!c.cleanedUp) {
      EXPECT_TRUE(log_.only(kNoDiodes).empty()) << "no light before initialisation";
    }
    EXPECT_TRUE(test::eventually([&] { return d.backgroundLightTasks() == 0; }));
  }
  env_.set("STANDIN_FUTRONIC_FINGER_DELAY_MS", "30");
}

TEST_F(FutronicTest, CleanupFailuresAreLoggedAndDoNotChangeTheResult) {
  auto& d = driver();
  ASSERT_TRUE(d.IsInstalled());
  ASSERT_TRUE(d.StartDlls());
  env_.set("STANDIN_FAIL", "FTRTerminate:0:5,ftrScanCloseDevice:1:5");
  std::int64_t height = 0, width = 0;
  EXPECT_TRUE(d.GetFingerPrint(height, width));
  const auto errors = errorLines();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("error closeDevice called on GetFingerPrint, err: error calling function "
                           "ftrScanCloseDevice"),
            std::string::npos);
  EXPECT_NE(errors[1].find("error FTRTerminate on GetFingerPrint, err: error calling function FTRTerminate"),
            std::string::npos);
  env_.set("STANDIN_FAIL", "");
}

TEST_F(FutronicTest, StopFromAnotherRequestCancelsAWaitingCapture) {
  env_.set("STANDIN_FUTRONIC_FINGER_DELAY_MS", "-1");  // the finger never comes
  auto& d = driver(20);
  ASSERT_TRUE(d.IsInstalled());
  ASSERT_TRUE(d.StartDlls());
  test::BackgroundCapture capture(d);
  ASSERT_TRUE(log_.waitFor("FTRGetParam 6"));
  pauser_->holdUntil([&] { return capture.done(); });  // the stop's pause outlasts the capture
  auto stopped = d.StopGetFingerPrintImage();
  pauser_->holdUntil({});
  EXPECT_TRUE(stopped) << stopped.error();
  auto result = capture.get();
  ASSERT_FALSE(result);
  // The callback answered cancel; the library ends the wait with its own code.
  EXPECT_TRUE(result.error().starts_with("error calling function FTRCaptureFrame, callErr: ")) << result.error();
  EXPECT_FALSE(futronicCancelRequested.load());
  bool stopPause = false;
  for (long p : pauser_->pauses()) stopPause = stopPause || p == 2000;
  EXPECT_TRUE(stopPause);
}

TEST_F(FutronicTest, StopWhileIdleTerminatesAndReportsTheTerminateOutcome) {
  auto& d = driver(0);
  ASSERT_TRUE(d.IsInstalled());
  auto idle = d.StopGetFingerPrintImage();
  EXPECT_TRUE(idle) << idle.error();
  EXPECT_EQ(log_.functions(), (std::vector<std::string>{"FTRTerminate"})) << "no scanner open, nothing closed";
  EXPECT_EQ(pauser_->pauses(), (std::vector<long>{2000}));

  ASSERT_TRUE(d.StartDlls());
  log_.clear();
  env_.set("STANDIN_FAIL", "FTRTerminate:0:5");
  auto failed = d.StopGetFingerPrintImage();
  env_.set("STANDIN_FAIL", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "error calling function FTRTerminate, callErr: Input/output error > ret: 0");
  EXPECT_EQ(log_.functions(), (std::vector<std::string>{"ftrScanCloseDevice", "FTRTerminate"}));
  EXPECT_FALSE(futronicCancelRequested.load());
}

struct LedCase {
  const char* what;
  LedRequest request;
  std::vector<std::string> diodes;  // "green red" per call
};

TEST_F(FutronicTest, LedRequestsPlayTheirEntriesTheAskedNumberOfTimes) {
  const LedCase cases[] = {
      {"turned on plays once", {5, true, 0, {{"green", true}}}, {"255 0"}},
      {"count 2 plays twice", {2, false, 0, {{"yellow", true}, {"", false}}}, {"255 255", "0 0", "255 255", "0 0"}},
      {"unknown colour lights red", {1, false, 0, {{"blue", true}}}, {"0 255"}},
      {"off switches both off", {1, false, 0, {{"green", false}}}, {"0 0"}},
  };
  auto& d = driver(0);
  ASSERT_TRUE(d.IsInstalled());
  ASSERT_TRUE(d.StartDlls());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    ASSERT_TRUE(d.SetLed(c.request));
    const auto lines = log_.only(kNoDiodes);
    ASSERT_EQ(lines.size(), c.diodes.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(" " + c.diodes[i] + " -> 1"), std::string::npos) << lines[i];
    }
  }
  // Sleep pauses only after entries that switch on.
  auto& timed = driver(0);
  ASSERT_TRUE(timed.IsInstalled());
  ASSERT_TRUE(timed.StartDlls());
  ASSERT_TRUE(timed.SetLed({1, false, 40, {{"red", true}, {"red", false}, {"green", true}}}));
  EXPECT_EQ(pauser_->pauses(), (std::vector<long>{40, 40}));
}

TEST_F(FutronicTest, BackgroundPatternRunsUntilTheDeviceRefuses) {
  auto& d = driver(0);
  ASSERT_TRUE(d.IsInstalled());
  ASSERT_TRUE(d.StartDlls());
  ASSERT_TRUE(d.SetLed({0, false, 10, {{"red", true}, {"", false}}}));
  ASSERT_TRUE(test::eventually([&] { return log_.only(kNoDiodes).size() >= 6; }));
  EXPECT_EQ(d.backgroundLightTasks(), 1);
  ASSERT_TRUE(d.StopGetFingerPrintImage());  // closes the scanner
  ASSERT_TRUE(test::eventually([&] { return d.backgroundLightTasks() == 0; }));
  const auto lines = log_.only(kNoDiodes);
  EXPECT_NE(lines.back().find("-> 0 errno="), std::string::npos) << lines.back();

  // A failing diode call ends a counted request with its error.
  ASSERT_TRUE(d.StartDlls());
  env_.set("STANDIN_FAIL", "ftrScanSetDiodesStatus@2:0:5");
  auto failed = d.SetLed({3, false, 0, {{"green", true}}});
  env_.set("STANDIN_FAIL", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "error calling function ftrScanSetDiodesStatus, callErr: Input/output error > ret: 0");
}

TEST_F(FutronicTest, AbsentScannerAndMissingLibrariesFailToStart) {
  env_.set("STANDIN_FUTRONIC_SCANNER_PRESENT", "0");
  auto& d = driver(0);
  ASSERT_TRUE(d.IsInstalled());
  auto started = d.StartDlls();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "error calling function ftrScanOpenDevice, callErr: No such device > ret: 0");
  env_.set("STANDIN_FUTRONIC_SCANNER_PRESENT", "1");

  FutronicService missing(utils::Logger(), {"FTRAPI.dll", "NoSuchScanAPI.dll", pauser_});
  auto installed = missing.IsInstalled();
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("libNoSuchScanAPI.so"), std::string::npos) << installed.error();
  EXPECT_FALSE(missing.StartDlls());
}

struct CallbackCase {
  bool cancelPending;
  std::int32_t stateMask;
  std::int32_t signal;
  std::int32_t response;  // after the call; starts at 77
};

TEST(FutronicCallback, AnswersBySignalAndSpendsAPendingCancel) {
  const CallbackCase cases[] = {
      {false, 1, 0, 77}, {false, 2, 0, 1}, {false, 2, 1, 2}, {false, 2, 2, 2}, {false, 2, 3, 1},
      {false, 2, 4, 77}, {true, 1, 0, 1},  {true, 2, 1, 1},  {true, 2, 2, 1},
  };
  for (const auto& c : cases) {
    futronicCancelRequested.store(c.cancelPending);
    std::int32_t response = 77;
    cbControl(nullptr, c.stateMask, &response, c.signal, nullptr);
    EXPECT_EQ(response, c.response) << c.cancelPending << " " << c.stateMask << " " << c.signal;
    EXPECT_FALSE(futronicCancelRequested.load()) << "a pending cancel is spent by one callback";
  }
  futronicCancelRequested.store(true);
  cbControl(nullptr, 2, nullptr, 0, nullptr);  // no answer slot: nothing written, nothing spent
  EXPECT_TRUE(futronicCancelRequested.exchange(false));
}

}  // namespace
}  // namespace biometric
