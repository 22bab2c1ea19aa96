#include "biometric/suprema.h"

#include <gtest/gtest.h>

#include "biometric/bmp_image.h"
#include "test_support.h"

namespace biometric {
namespace {

using test::CallLog;
using test::EnvScope;

class SupremaTest : public ::testing::Test {
 protected:
  SupremaTest() : log_(env_) { env_.set("STANDIN_SUPREMA_FINGER_DELAY_MS", "5"); }
  EnvScope env_;
  CallLog log_;
  SupremaService driver_;
};

TEST_F(SupremaTest, StartsOnceAndCapturesTheLibrarysBmp) {
  ASSERT_TRUE(driver_.IsInstalled());
  ASSERT_TRUE(driver_.StartDlls());
  EXPECT_EQ(log_.functions(), (std::vector<std::string>{"UFS_Init", "UFS_GetScannerNumber"}));
  log_.clear();
  ASSERT_TRUE(driver_.StartDlls());
  EXPECT_TRUE(log_.lines().empty()) << "a scanner once found is not asked for again";

  std::int64_t height = 0, width = 0;
  auto bmp = driver_.GetFingerPrint(height, width);
  ASSERT_TRUE(bmp) << bmp.error();
  const auto calls = log_.lines();
  const std::vector<std::string> expected{"UFS_GetScannerHandle 0 ptr -> 0",
                                          "UFS_SetParameter * 201 ptr -> 0",
                                          "UFS_SetParameter * 302 ptr -> 0",
                                          "UFS_SetParameter * 301 ptr -> 0",
                                          "UFS_ClearCaptureImageBuffer * -> 0",
                                          "UFS_CaptureSingleImage * -> 0",
                                          "UFS_GetCaptureImageBufferInfo * ptr ptr ptr -> 0",
                                          "UFS_GetCaptureImageBufferToBMPImageBuffer * ptr ptr -> 0"};
  ASSERT_EQ(calls.size(), expected.size());
  const std::string handle = calls[1].substr(17, calls[1].find(' ', 17) - 17);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::string line = expected[i];
    if (auto star = line.find('*'); star != std::string::npos) line.replace(star, 1, handle);
    EXPECT_EQ(calls[i], line);
  }
  ASSERT_GT(height, 0);
  ASSERT_GT(width, 0);
  EXPECT_EQ(bmp->size(), static_cast<std::size_t>(height * width) + 1078);
  auto picture = decodeBmp(*bmp);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->width, static_cast<std::uint32_t>(width));
  EXPECT_EQ(picture->height, static_cast<std::uint32_t>(height));
  EXPECT_TRUE(driver_.SetLed({1, true, 0, {{"green", true}}}));
}

TEST_F(SupremaTest, StopAbortsAWaitingCaptureFromAnotherThread) {
  env_.set("STANDIN_SUPREMA_FINGER_DELAY_MS", "-1");
  ASSERT_TRUE(driver_.IsInstalled());
  ASSERT_TRUE(driver_.StartDlls());
  test::BackgroundCapture capture(driver_);
  ASSERT_TRUE(log_.waitFor("UFS_ClearCaptureImageBuffer"));
  // An abort that lands before the library starts waiting is lost (the library decides), so repeat.
  ASSERT_TRUE(test::eventually([&] {
    EXPECT_TRUE(driver_.StopGetFingerPrintImage());
    return capture.done();
  }));
  auto result = capture.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "error calling function UFS_CaptureSingleImage, callErr: Operation canceled > ret: 5");
}

TEST_F(SupremaTest, StopBeforeAnyCaptureAbortsWithHandleZero) {
  ASSERT_TRUE(driver_.IsInstalled());
  ASSERT_TRUE(driver_.StartDlls());
  log_.clear();
  auto stopped = driver_.StopGetFingerPrintImage();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "error calling function UFS_AbortCapturing, callErr: Invalid argument > ret: 3");
  EXPECT_TRUE(log_.lines().at(0).starts_with("UFS_AbortCapturing 0 "));
}

TEST_F(SupremaTest, InitialisationToleratesModuleNotFoundAndRetriesAfterFailure) {
  ASSERT_TRUE(driver_.IsInstalled());
  env_.set("STANDIN_FAIL", "UFS_Init:0:5");
  auto failed = driver_.StartDlls();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "error calling function UFS_Init, callErr: Input/output error > ret: 0");
  env_.set("STANDIN_FAIL", "");
  env_.set("STANDIN_LEAVE_ERRNO", "UFS_Init:126");
  EXPECT_TRUE(driver_.StartDlls());
  env_.set("STANDIN_LEAVE_ERRNO", "");
  log_.clear();
  EXPECT_TRUE(driver_.StartDlls());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SupremaTest, NoScannerIsReportedUntilOneIsConnected) {
  ASSERT_TRUE(driver_.IsInstalled());
  env_.set("STANDIN_SUPREMA_SCANNER_PRESENT", "0");
  auto empty = driver_.StartDlls();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "number of the scanner is empty");
  env_.set("STANDIN_SUPREMA_SCANNER_PRESENT", "1");
  log_.clear();
  EXPECT_TRUE(driver_.StartDlls());
  EXPECT_EQ(log_.functions(), (std::vector<std::string>{"UFS_GetScannerNumber"}));
}

TEST_F(SupremaTest, ZeroWidthImageGivesTheBareHeaderBuffer) {
  env_.set("STANDIN_SUPREMA_IMAGE_WIDTH", "0");
  ASSERT_TRUE(driver_.IsInstalled());
  ASSERT_TRUE(driver_.StartDlls());
  std::int64_t height = 0, width = 0;
  auto bmp = driver_.GetFingerPrint(height, width);
  ASSERT_TRUE(bmp) << bmp.error();
  EXPECT_EQ(bmp->size(), 1078u);
  EXPECT_EQ(width, 0);
}

TEST_F(SupremaTest, MissingLibrary) {
  SupremaService missing({"NoSuchUFScanner.dll"});
  auto installed = missing.IsInstalled();
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("libNoSuchUFScanner.so"), std::string::npos);
  std::int64_t height = 0, width = 0;
  auto capture = missing.GetFingerPrint(height, width);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "error loading dll NoSuchUFScanner.dll");
}

}  // namespace
}  // namespace biometric
