// The biometric service in this process, with the product's drivers on the stand-in scanners (loaded
// through dlopen from build/lib): bad input of every kind, missing libraries, a busy SecuGen driver,
// a scanner pulled out, and a capture whose connection goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "biometric/biometric.h"
#include "biometric/bmp_image.h"
#include "biometric/futronic.h"
#include "biometric/secugen.h"
#include "biometric/service/enveloped_data.h"
#include "biometric/service/tables.h"
#include "biometric/suprema.h"
#include "recipient.h"
#include "test_support.h"
#include "utils/json.h"

namespace biometric {
namespace {

using namespace std::chrono_literals;

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    env_.set("STANDIN_CALL_LOG", (temp_ / "calls.log").string());
    env_.set("STANDIN_FINGER_DELAY_MS", "20");
  }

  std::unique_ptr<utils::MessageService> service(ServiceConfig config = {}) {
    if (config.drivers.empty()) config.drivers = productDrivers(log_);
    return New(log_, std::move(config));
  }

  static utils::MessageResponse ask(utils::MessageService& s, const std::string& action, const std::string& content,
                                    std::stop_token stop = {}) {
    utils::MessageRequest request;
    request.Action = action;
    request.Content = content;
    request.Hash = "page-hash";
    return s.ProcessMessage(utils::Context{stop}, request);
  }
  // The answer as the endpoint would write it, before it adds action, nonce and addresses.
  static std::string text(const utils::MessageResponse& response) { return utils::ToJSON(response).value(); }
  static std::string error(const utils::MessageResponse& response) {
    return R"({"action":"","error":{"id":)" + std::to_string(response.Error.StatusCode) + R"(,"message":")" +
           response.Error.Message + R"("},"hash":"page-hash","nonce":0})";
  }

  std::string calls() const {
    std::ifstream in(temp_ / "calls.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits until the stand-in library has been called with `function` (a capture is waiting).
  bool waitForCall(const std::string& function) const {
    for (int i = 0; i < 1000; ++i) {
      if (calls().find(function) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::TempDir temp_;
  test::EnvScope env_;
  std::shared_ptr<utils::MemoryLogSink> sink_ = std::make_shared<utils::MemoryLogSink>();
  utils::Logger log_ = utils::NewLogger("websocket-mirelok", sink_, false);
};

std::string bmpOf(std::uint32_t width, std::uint32_t height, std::size_t pixels) {
  auto header = decodeHex(grayBmpHeaderHex(width, height)).value();
  std::string file(header.begin(), header.end());
  file.append(pixels, '\x80');
  return file;
}

std::string b64(const std::string& bytes) {
  return test::toBase64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST_F(ServiceTest, BadRequestsAreAnsweredWithTheirStatusAndText) {
  const std::string badBase64(errBase64Attribute), finger(errFingerNameMissing), acronym(errReaderAcronymNotFound);
  struct Case {
    std::string action, content, answer;
  };
  const std::string err400 = R"({"action":"","error":{"id":400,"message":")";
  const std::string tail = R"("},"hash":"page-hash","nonce":0})";
  const Case cases[] = {
      {"Plugin.GetFingerPrint", "not json", err400 + badBase64 + tail},
      {"Plugin.GetFingerPrint", R"({"provider":{"acronym":"xyz","finger":""}})", err400 + finger + tail},
      {"Plugin.GetFingerPrint", R"({"provider":{"acronym":" FUT","finger":"thumb"}})", err400 + acronym + tail},
      {"Plugin.GetFingerPrint", R"({"provider":{"acronym":"FUTX","finger":"thumb"}})", err400 + acronym + tail},
      {"Plugin.StopGetFingerPrint", "", err400 + "unexpected end of JSON input" + tail},
      {"Plugin.StopGetFingerPrint", R"({"acronym":"abc"})", err400 + acronym + tail},
      {"Plugin.SetLed", "[", R"({"action":"","content":{"result":false},"error":{},"hash":"page-hash","nonce":0})"},
      {"Plugin.SetLed", R"({"acronym":"xyz","color":"green"})",
       R"({"action":"","content":{"result":false},"error":{},"hash":"page-hash","nonce":0})"},
      {"Plugin.GetAvailableReaders", "", err400 + "unexpected end of JSON input" + tail},
      {"Plugin.GetInstalledReaders", "{", err400 + "unexpected end of JSON input" + tail},
      {"Plugin.ConvertFingerPrintImage", "{}", err400 + badBase64 + tail},
      {"Plugin.ConvertFingerPrintImage", R"([{"finger":"a","fingerImage":"not base64!","format":"wsq"}])",
       err400 + badBase64 + tail},
      {"Plugin.ConvertFingerPrintImage", R"([{"finger":"a","fingerImage":")" + b64("hello") + R"(","format":"wsq"}])",
       err400 + badBase64 + tail},
      // A header announcing 100000 x 100000 pixels, and one announcing more rows than it holds.
      {"Plugin.ConvertFingerPrintImage", R"([{"fingerImage":")" + b64(bmpOf(100000, 100000, 64)) + R"("}])",
       err400 + badBase64 + tail},
      {"Plugin.ConvertFingerPrintImage", R"([{"fingerImage":")" + b64(bmpOf(320, 480, 1000)) + R"("}])",
       err400 + badBase64 + tail},
      // A later element that fails drops the earlier results.
      {"Plugin.ConvertFingerPrintImage",
       R"([{"fingerImage":")" + b64(bmpOf(16, 16, 256)) + R"(","format":"jpg"},{"fingerImage":"QQ"}])",
       err400 + badBase64 + tail},
      {"Plugin.GetFingerPrintTesmar", "nope", err400 + badBase64 + tail},
      {"Plugin.GetFingerPrintTesmar", R"({"acronym":"fu"})", err400 + acronym + tail},
      {"plugin.setled", "{}", R"({"action":"","error":{"id":400,"message":"this action not exists."},"hash":"","nonce":0})"},
      {"Plugin.GetVersion", "not json", R"({"action":"","content":{"plugin":"2.0.0"},"error":{},"hash":"","nonce":0})"},
  };
  auto s = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.content.substr(0, 80));
    const auto before = sink_->lines().size();
    EXPECT_EQ(text(ask(*s, c.action, c.content)), c.answer);
    auto lines = sink_->lines();
    if (c.action.starts_with("Plugin.") && c.action != "Plugin.GetVersion") {
      ASSERT_GT(lines.size(), before);
      EXPECT_NE(lines[before].find("msg=\"init "), std::string::npos) << lines[before];
      EXPECT_NE(lines.back().find("msg=\"finished "), std::string::npos) << lines.back();
    }
  }
}

TEST_F(ServiceTest, TheAcronymFieldMarksOnlyTheLinesOfItsRequest) {
  auto s = service();
  ask(*s, "Plugin.StopGetFingerPrint", R"({"acronym":"sup"})");
  ask(*s, "Plugin.StopGetFingerPrint", R"({"acronym":"nope"})");
  auto lines = sink_->lines();
  std::vector<std::string> marked, unmarked;
  for (const auto& line : lines) (line.find("Acronym=SUP") != std::string::npos ? marked : unmarked).push_back(line);
  ASSERT_FALSE(marked.empty());
  EXPECT_NE(marked.back().find("finished stopGetFingerPrint"), std::string::npos);
  EXPECT_NE(unmarked.back().find("finished stopGetFingerPrint"), std::string::npos) << unmarked.back();
}

TEST_F(ServiceTest, AMissingVendorLibraryIsAnsweredAsEachActionSays) {
  ServiceConfig config;
  config.drivers = productDrivers(log_);
  config.drivers["FUT"] = std::make_shared<FutronicService>(
      log_, FutronicOptions{.captureLibrary = (temp_ / "absent" / "FTRAPI.dll").string(),
                            .deviceLibrary = (temp_ / "absent" / "ftrScanAPI.dll").string()});
  config.envelopeRecipientCertificate = test::makeRecipient().certBase64;
  auto s = service(std::move(config));

  auto capture = ask(*s, "Plugin.GetFingerPrint", R"({"provider":{"acronym":"fut","finger":"thumb"}})");
  EXPECT_EQ(capture.Error.StatusCode, 500);
  EXPECT_NE(capture.Error.Message.find("FTRAPI"), std::string::npos) << capture.Error.Message;
  const std::string loaderError = capture.Error.Message;

  auto tesmar = ask(*s, "Plugin.GetFingerPrintTesmar", R"({"acronym":"FUT"})");
  EXPECT_EQ(tesmar.Error.StatusCode, 400);
  EXPECT_EQ(tesmar.Error.Message, loaderError);

  EXPECT_EQ(text(ask(*s, "Plugin.SetLed", R"({"acronym":"FUT","color":"red","turnOnOff":true})")),
            R"({"action":"","content":{"result":true},"error":{},"hash":"page-hash","nonce":0})");

  auto installed = ask(*s, "Plugin.GetInstalledReaders", R"({"acronym":""})");
  EXPECT_EQ(installed.Error.StatusCode, 400);
  EXPECT_EQ(installed.Error.Message, loaderError);
  EXPECT_EQ(text(ask(*s, "Plugin.GetInstalledReaders", R"({"acronym":"fut"})")),
            R"({"action":"","content":{"readers":null},"error":{},"hash":"page-hash","nonce":0})");

  EXPECT_EQ(text(ask(*s, "Plugin.GetAvailableReaders", R"({"acronym":""})")),
            R"({"action":"","content":{"readers":[)"
            R"({"manufacturer":"SECUGEN","acronym":"SEC","isInstalled":true,"isPresent":true},)"
            R"({"manufacturer":"SUPREMA","acronym":"SUP","isInstalled":true,"isPresent":true}]},)"
            R"("error":{},"hash":"page-hash","nonce":0})");
}

TEST_F(ServiceTest, AFailingVendorLibraryIsA400WithTheFailedCallsText) {
  struct Case {
    const char* knob;  // STANDIN_FAIL
    const char* acronym;
    const char* message;
  };
  const Case cases[] = {
      {"UFS_Init:5:5", "SUP", "error calling function UFS_Init, callErr: Input/output error > ret: 5"},
      {"ftrScanOpenDevice:0:19", "FUT", "error calling function ftrScanOpenDevice, callErr: No such device > ret: 0"},
      {"UFS_CaptureSingleImage:7:110", "SUP",
       "error calling function UFS_CaptureSingleImage, callErr: Connection timed out > ret: 7"},
  };
  auto s = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    test::EnvScope knobs;
    knobs.set("STANDIN_FAIL", c.knob);
    auto answer = ask(*s, "Plugin.GetFingerPrint",
                      std::string(R"({"provider":{"acronym":")") + c.acronym + R"(","finger":"thumb"}})");
    EXPECT_EQ(error(answer), error(utils::errorResponse(400, c.message, "page-hash")));
  }
}

TEST_F(ServiceTest, TheRecipientCertificateMustBeConfiguredBase64X509AndRsa) {
  struct Case {
    std::optional<std::string> setting;
    std::string message;  // prefix of the answer's text
    bool scannerStopped;   // the failure came after the capture: the driver is released
  };
  const Case cases[] = {
      {std::nullopt,
       "the recipient certificate of the encrypted capture is not configured (setting "
       "/biometric/envelopeRecipientCertificate)",
       false},
      {"MIIB!!", "illegal base64 data at input byte 4", true},
      {b64("hello"), "x509: malformed certificate", true},
      {test::makeRecipient(test::KeyKind::Ec).certBase64, pkcs7::kOnlyRsaSupported, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::filesystem::remove(temp_ / "calls.log");
    ServiceConfig config;
    config.envelopeRecipientCertificate = c.setting;
    auto s = service(std::move(config));
    auto answer = ask(*s, "Plugin.GetFingerPrintTesmar", R"({"acronym":"SUP","cpf":"1","cpfAgr":"2","ticket":"t"})");
    EXPECT_EQ(answer.Error.StatusCode, 400);
    EXPECT_TRUE(answer.Error.Message.starts_with(c.message)) << answer.Error.Message;
    EXPECT_EQ(answer.Hash, "page-hash");
    EXPECT_EQ(calls().find("UFS_AbortCapturing") != std::string::npos, c.scannerStopped) << calls();
    EXPECT_EQ(calls().find("UFS_CaptureSingleImage") != std::string::npos, c.scannerStopped);
  }
}

TEST_F(ServiceTest, ASecondCaptureOnABusySecugenIsRefusedAndLeavesTheFirstRunning) {
  env_.set("STANDIN_SECUGEN_FINGER_DELAY_MS", "-1");
  env_.set("STANDIN_SECUGEN_SLICE_MS", "50");
  ServiceConfig config;
  config.envelopeRecipientCertificate = test::makeRecipient().certBase64;
  auto s = service(std::move(config));
  auto first = std::async(std::launch::async, [&] {
    return ask(*s, "Plugin.GetFingerPrint", R"({"provider":{"acronym":"SEC","finger":"thumb"}})");
  });
  ASSERT_TRUE(waitForCall("SGFPM_GetImageEx"));

  for (const char* action : {"Plugin.GetFingerPrint", "Plugin.GetFingerPrintTesmar"}) {
    auto second = ask(*s, action, R"({"acronym":"sec","provider":{"acronym":"SEC","finger":"index"}})");
    EXPECT_EQ(second.Error.StatusCode, 400) << action;
    EXPECT_EQ(second.Error.Message, kSecugenBusy) << action;
  }
  // Several slices later the first capture still waits for its finger.
  EXPECT_EQ(first.wait_for(500ms), std::future_status::timeout);

  EXPECT_EQ(text(ask(*s, "Plugin.StopGetFingerPrint", R"({"acronym":"SEC"})")),
            R"({"action":"","content":{"result":true},"error":{},"hash":"page-hash","nonce":0})");
  auto cancelled = first.get();
  EXPECT_EQ(error(cancelled), error(utils::errorResponse(400, "capture operation cancelled", "page-hash")));
}

TEST_F(ServiceTest, AScannerPulledOutDuringTheCaptureIsA400AndWorksOncePluggedAgain) {
  auto s = service();
  {
    test::EnvScope knobs;
    knobs.set("STANDIN_FINGER_DELAY_MS", "-1");
    knobs.set("STANDIN_UNPLUG_AFTER_MS", "100");
    auto answer = ask(*s, "Plugin.GetFingerPrint", R"({"provider":{"acronym":"sup","finger":"thumb"}})");
    EXPECT_EQ(answer.Error.StatusCode, 400);
    EXPECT_TRUE(answer.Error.Message.starts_with("error calling function UFS_CaptureSingleImage")) << answer.Error.Message;
  }
  env_.set("STANDIN_FINGER_DELAY_MS", "20");
  auto again = ask(*s, "Plugin.GetFingerPrint", R"({"provider":{"acronym":"sup","finger":"thumb"}})");
  EXPECT_TRUE(again.ok()) << again.Error.Message;
}

// The page that asked for the capture goes away: the capture is cancelled rather than left waiting
// for a finger, the driver is usable by the next request, and no thread is left behind.
TEST_F(ServiceTest, ACaptureWhoseConnectionGoesAwayIsCancelledAndTheScannerStaysUsable) {
  struct Case {
    const char* acronym;
    const char* callBeforeWaiting;  // the call log shows a call once it returned
    const char* error;  // prefix of the cancelled capture's text
  };
  const Case cases[] = {{"FUT", "FTRGetParam", "error calling function FTRCaptureFrame"},
                        {"SEC", "SGFPM_GetImageEx", "capture operation cancelled"},
                        {"SUP", "UFS_ClearCaptureImageBuffer", "error calling function UFS_CaptureSingleImage"}};
  env_.set("STANDIN_SECUGEN_SLICE_MS", "50");
  auto s = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acronym);
    std::filesystem::remove(temp_ / "calls.log");
    const std::string request =
        std::string(R"({"provider":{"acronym":")") + c.acronym + R"(","finger":"thumb"}})";
    env_.set("STANDIN_FINGER_DELAY_MS", "-1");
    std::stop_source connection;
    auto capture = std::async(std::launch::async,
                              [&] { return ask(*s, "Plugin.GetFingerPrint", request, connection.get_token()); });
    const bool waiting = waitForCall(c.callBeforeWaiting);
    std::this_thread::sleep_for(200ms);  // into the call that waits for the finger
    connection.request_stop();
    ASSERT_TRUE(waiting);
    auto answer = capture.get();
    EXPECT_EQ(answer.Error.StatusCode, 400);
    EXPECT_TRUE(answer.Error.Message.starts_with(c.error)) << answer.Error.Message;
    bool logged = false;
    for (const auto& line : sink_->lines()) logged = logged || line.find("connection closed during the capture") != std::string::npos;
    EXPECT_TRUE(logged);

    env_.set("STANDIN_FINGER_DELAY_MS", "20");
    auto next = ask(*s, "Plugin.GetFingerPrint", request);
    EXPECT_TRUE(next.ok()) << next.Error.Message;
  }
}

TEST_F(ServiceTest, AConnectionClosedBeforeTheCaptureBeginsGetsNoCapture) {
  ServiceConfig config;
  config.envelopeRecipientCertificate = test::makeRecipient().certBase64;
  auto s = service(std::move(config));
  std::stop_source gone;
  gone.request_stop();
  for (const char* action : {"Plugin.GetFingerPrint", "Plugin.GetFingerPrintTesmar"}) {
    auto answer = ask(*s, action, R"({"acronym":"SUP","provider":{"acronym":"SUP","finger":"thumb"}})", gone.get_token());
    EXPECT_EQ(error(answer), error(utils::errorResponse(400, "capture cancelled: the connection was closed", "page-hash")));
  }
  EXPECT_EQ(calls().find("UFS_CaptureSingleImage"), std::string::npos) << calls();
  EXPECT_EQ(calls().find("UFS_AbortCapturing"), std::string::npos) << calls();
}

}  // namespace
}  // namespace biometric
