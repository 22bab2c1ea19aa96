#include "biometric/secugen.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "biometric/bmp_image.h"
#include "fingerprint.h"
#include "test_support.h"

namespace biometric {
namespace {

using test::CallLog;
using test::EnvScope;
using test::RecordingPauser;

class SecugenTest : public ::testing::Test {
 protected:
  SecugenTest() : log_(env_), sink_(std::make_shared<utils::MemoryLogSink>()) {
    env_.set("STANDIN_SECUGEN_FINGER_DELAY_MS", "30");
    env_.set("STANDIN_SECUGEN_SLICE_MS", "10");
  }
  ~SecugenTest() override {
    // The simulated device is held by one library object at a time: end each test with a capture,
    // which terminates the object and frees the device for the next test.
    if (!driver_) return;
    (void)driver_->StopGetFingerPrintImage();
    env_.set("STANDIN_SECUGEN_FINGER_DELAY_MS", "0");
    env_.set("STANDIN_SECUGEN_SCANNER_PRESENT", "1");
    env_.set("STANDIN_SECUGEN_IMAGE_WIDTH", "300");
    env_.set("STANDIN_FAIL", "");
    std::int64_t h = 0, w = 0;
    if (driver_->IsInstalled() && driver_->StartDlls()) {
      EXPECT_TRUE(driver_->GetFingerPrint(h, w));
    }
  }
  SecugenService& driver(int pauseDivisor = 0) {
    pauser_ = std::make_shared<RecordingPauser>(pauseDivisor);
    driver_ = std::make_unique<SecugenService>(utils::Logger(sink_, "test"), SecugenOptions{"sgfplib.dll", pauser_});
    return *driver_;
  }
  // The messages of the driver's log lines, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->lines()) {
      auto at = line.find("msg=\"");
      if (at == std::string::npos) continue;
      auto end = line.find("\" app=", at);
      out.push_back(line.substr(at + 5, end - at - 5));
    }
    return out;
  }
  bool logged(const std::string& message) const {
    for (const auto& m : messages()) {
      if (m == message) return true;
    }
    return false;
  }
  // The library object's handle as the driver writes it, taken from the call log.
  std::string handleText() const {
    for (const auto& line : log_.lines()) {
      if (!line.starts_with("SGFPM_Init ")) continue;
      char text[32];
      std::snprintf(text, sizeof text, "0x%llx", std::stoull(line.substr(11)));
      return text;
    }
    return "?";
  }

  EnvScope env_;
  CallLog log_;
  std::shared_ptr<utils::MemoryLogSink> sink_;
  std::shared_ptr<RecordingPauser> pauser_;
  std::unique_ptr<SecugenService> driver_;
};

TEST_F(SecugenTest, CaptureBlinksWaitsInSlicesAndLogsEveryCall) {
  env_.set("STANDIN_SECUGEN_SEED", "11");
  auto& d = driver();
  ASSERT_TRUE(d.IsInstalled());
  ASSERT_TRUE(d.StartDlls());
  std::int64_t height = 0, width = 0;
  auto bmp = d.GetFingerPrint(height, width);
  ASSERT_TRUE(bmp) << bmp.error();
  EXPECT_EQ(height, 400);
  EXPECT_EQ(width, 300);

  auto calls = log_.functions({"SGFPM_SetLedOn", "SGFPM_GetImageEx"});
  EXPECT_EQ(calls, (std::vector<std::string>{"SGFPM_Create", "SGFPM_EnumerateDevice", "SGFPM_Init",
                                             "SGFPM_OpenDevice", "SGFPM_GetDeviceInfo", "SGFPM_Terminate"}));
  const auto leds = log_.only({"SGFPM_SetLedOn"});
  ASSERT_EQ(leds.size(), 17u) << "eight blinks, then on";
  EXPECT_NE(leds.back().find(" 1 -> 0"), std::string::npos);
  EXPECT_GE(log_.only({"SGFPM_GetImageEx"}).size(), 2u) << "no finger in the first slice";
  EXPECT_EQ(pauser_->pauses(), std::vector<long>(16, 50));

  const std::string h = handleText();
  for (const std::string& line : std::vector<std::string>{"calling SGFPM_Create, sghScanner: <nil>",
                                  "called with successfully SGFPM_Create, sghScanner: " + h,
                                  "called with successfully SGFPM_EnumerateDevice, sghScanner: " + h + " ndevs = 1",
                                  "calling SGFPM_Init, sghScanner: " + h,
                                  "called with successfully SGFPM_GetDeviceInfo, sghScanner: " + h,
                                  "calling SGFPM_GetImageEx, sghScanner: " + h, std::string("started loop SGFPM_GetImageEx"),
                                  "called with successfully SGFPM_GetImageEx, sghScanner: " + h,
                                  "calling SGFPM_Terminate, sghScanner: " + h,
                                  std::string("called with successfully SGFPM_Terminate, sghScanner: <nil>")}) {
    EXPECT_TRUE(logged(line)) << line;
  }

  // Reversed, not inverted: the picture comes out upright and unmirrored.
  auto picture = decodeBmp(*bmp);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width, 300u);
  ASSERT_EQ(picture->height, 400u);
  const auto print = standin::makeFingerprint(300, 400, 11);
  for (std::uint32_t y = 0; y < 400; y += 41) {
    for (std::uint32_t x = 0; x < 300; x += 23) {
      ASSERT_EQ(picture->rgb[(y * 300 + x) * 3], print.pixels[y * 300 + x]) << x << "," << y;
    }
  }
}

TEST_F(SecugenTest, StopCancelsAWaitingCaptureWhileOtherRequestsAreTurnedAway) {
  env_.set("STANDIN_SECUGEN_FINGER_DELAY_MS", "-1");
  auto& d = driver(30);
  ASSERT_TRUE(d.IsInstalled());
  ASSERT_TRUE(d.StartDlls());
  {
    test::BackgroundCapture capture(d);
    ASSERT_TRUE(log_.waitFor("SGFPM_GetImageEx"));

    std::int64_t height = 0, width = 0;
    auto second = d.GetFingerPrint(height, width);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "get finger was initialized by other request, await to finish");
    const auto ledsBefore = log_.only({"SGFPM_SetLedOn"}).size();
    EXPECT_TRUE(d.SetLed({0, true, 0, {{"green", false}}}));
    EXPECT_EQ(log_.only({"SGFPM_SetLedOn"}).size(), ledsBefore) << "the light belongs to the capture";
    EXPECT_TRUE(logged("set led was initialized by other request, await to finish"));

    pauser_->holdUntil([&] { return capture.done(); });  // the stop's pause outlasts the capture
    EXPECT_TRUE(d.StopGetFingerPrintImage());
    pauser_->holdUntil({});
    auto result = capture.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "capture operation cancelled");
  }
  EXPECT_TRUE(logged("capture cancelled SGFPM_GetImageEx, sghScanner: " + handleText() +
                     " error: capture operation cancelled"));
  // Asked after the wait ended the library object, which already let the device (and light) go.
  EXPECT_TRUE(log_.only({"SGFPM_SetLedOn"}).back().starts_with("SGFPM_SetLedOn 0 0 -> ")) << "light off";
  EXPECT_EQ(pauser_->pauses().back(), 3000);

  // After the stop's pause a new capture runs normally.
  env_.set("STANDIN_SECUGEN_FINGER_DELAY_MS", "5");
  ASSERT_TRUE(d.StartDlls());
  std::int64_t height = 0, width = 0;
  EXPECT_TRUE(d.GetFingerPrint(height, width));
}

TEST_F(SecugenTest, StopWhileIdlePausesAndSucceeds) {
  auto& d = driver();
  EXPECT_TRUE(d.StopGetFingerPrintImage());
  EXPECT_EQ(pauser_->pauses(), (std::vector<long>{3000}));
  EXPECT_TRUE(log_.lines().empty());
}

struct FailureCase {
  const char* what;
  const char* knob;
  const char* value;
  const char* error;
  bool lightOff;
};

TEST_F(SecugenTest, CaptureFailuresGiveTheirTexts) {
  const FailureCase cases[] = {
      {"library failure", "STANDIN_FAIL", "SGFPM_GetImageEx:7:0", "capture fail, response: 7", true},
      {"unplugged", "STANDIN_SECUGEN_UNPLUG_AFTER_MS", "15", "capture fail, response: 6", true},
      {"zero image size", "STANDIN_SECUGEN_IMAGE_WIDTH", "0", "image size is empty", false},
  };
  auto& d = driver();
  ASSERT_TRUE(d.IsInstalled());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env_.set("STANDIN_SECUGEN_FINGER_DELAY_MS", "-1");
    ASSERT_TRUE(d.StartDlls());
    log_.clear();
    {
      EnvScope knob;
      knob.set(c.knob, c.value);
      std::int64_t height = 0, width = 0;
      auto result = d.GetFingerPrint(height, width);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    const auto leds = log_.only({"SGFPM_SetLedOn"});
    ASSERT_EQ(leds.size(), c.lightOff ? 18u : 17u);
    EXPECT_NE(leds.back().find(c.lightOff ? " 0 -> " : " 1 -> "), std::string::npos) << leds.back();
    // A failed wait still ends the library object; a capture that never waited keeps it.
    EXPECT_EQ(log_.only({"SGFPM_Terminate"}).size(), c.lightOff ? 1u : 0u);
  }
}

TEST_F(SecugenTest, NoDeviceAndMissingLibrary) {
  env_.set("STANDIN_SECUGEN_SCANNER_PRESENT", "0");
  auto& d = driver();
  ASSERT_TRUE(d.IsInstalled());
  auto started = d.StartDlls();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no device detected");
  for (const auto& m : messages()) {
    EXPECT_FALSE(m.starts_with("called with successfully SGFPM_EnumerateDevice")) << m;
  }
  ASSERT_TRUE(d.IsInstalled());
  EXPECT_TRUE(logged("sgfplib.dll is already started"));

  SecugenService missing(utils::Logger(), {"NoSuchSgfplib.dll", pauser_});
  auto installed = missing.IsInstalled();
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("libNoSuchSgfplib.so"), std::string::npos);
  auto started2 = missing.StartDlls();
  ASSERT_FALSE(started2);
  EXPECT_EQ(started2.error(), "error loading dll NoSuchSgfplib.dll");
}

// A library without the SecuGen functions: each step fails with the lookup error, except the light.
TEST(SecugenMissingFunctions, StepsFailWithTheLookupErrorExceptTheLight) {
  auto sink = std::make_shared<utils::MemoryLogSink>();
  SecugenService d(utils::Logger(sink, "test"), {CALL_PROBE_PATH, std::make_shared<RecordingPauser>()});
  ASSERT_TRUE(d.IsInstalled());
  auto started = d.StartDlls();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("SGFPM_Create"), std::string::npos) << started.error();
  bool logged = false;
  for (const auto& line : sink->lines()) {
    logged = logged || line.find("error SGFPM_Create, sghScanner: <nil> error: " + started.error()) != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(d.SetLed({0, true, 0, {{"green", true}}}));
  std::int64_t height = 0, width = 0;
  auto capture = d.GetFingerPrint(height, width);
  ASSERT_FALSE(capture);
  EXPECT_NE(capture.error().find("SGFPM_OpenDevice"), std::string::npos) << capture.error();
  // The failed capture released its flag: the next one is not turned away as busy.
  auto again = d.GetFingerPrint(height, width);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("SGFPM_OpenDevice"), std::string::npos);
}

TEST_F(SecugenTest, LedFollowsTheFirstEntryOnly) {
  const std::pair<LedRequest, const char*> cases[] = {
      {{0, true, 0, {}}, " 0 -> "},
      {{0, true, 0, {{"red", true}}}, " 1 -> "},
      {{3, false, 100, {{"green", false}, {"green", true}}}, " 0 -> "},
  };
  auto& d = driver();
  ASSERT_TRUE(d.IsInstalled());
  ASSERT_TRUE(d.StartDlls());
  for (const auto& [request, expected] : cases) {
    log_.clear();
    ASSERT_TRUE(d.SetLed(request));
    EXPECT_EQ(log_.functions(), (std::vector<std::string>{"SGFPM_Init", "SGFPM_OpenDevice", "SGFPM_SetLedOn"}));
    const auto leds = log_.only({"SGFPM_SetLedOn"});
    ASSERT_EQ(leds.size(), 1u);
    EXPECT_NE(leds[0].find(expected), std::string::npos) << leds[0];
  }
  EXPECT_TRUE(pauser_->pauses().empty());
}

}  // namespace
}  // namespace biometric
