#include "biometric/convert.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "biometric/bmp_image.h"
#include "fingerprint.h"
#include "platform/system_error.h"
#include "test_support.h"
#include "wsq.h"

namespace biometric {
namespace {

using test::TempDir;

// The conversion library of our own that records what it was asked (see call_probe.cpp).
class ProbeConversion : public ::testing::Test {
 protected:
  ProbeConversion() : converter_({CALL_PROBE_PATH, temp_.path()}) {
    auto opened = platform::Library::open(CALL_PROBE_PATH);
    if (opened) probe_ = std::move(*opened);
    control("probe_set", 1, 0);
    control("probe_set_create_error", 0);
  }
  template <class... Args>
  std::uintptr_t control(const char* name, Args... args) {
    auto function = probe_.symbol(name);
    EXPECT_TRUE(function);
    return reinterpret_cast<std::uintptr_t (*)(Args...)>(*function)(args...);
  }
  std::string lastPath() {
    auto function = probe_.symbol("probe_last_path");
    return reinterpret_cast<const char* (*)()>(*function)();
  }

  TempDir temp_;
  platform::Library probe_;
  ImageConverter converter_;
  const Bytes image_{'B', 'M', 1, 2, 3};
};

struct FormatCase {
  IEngineImageFormat code;
  const char* extension;
  std::uintptr_t saveCode;
};

TEST_F(ProbeConversion, EachRequestedFormatChoosesItsNameAndSaveCode) {
  const FormatCase cases[] = {{0, ".jpg", 1}, {1, ".jpg", 1}, {2, ".jpg", 5}, {3, ".jpg", 1},
                              {4, ".jpg", 1}, {5, ".wsq", 1}, {6, ".jpg", 1}, {99, ".jpg", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto converted = converter_.convertImage(image_, c.code);
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(std::string(converted->begin(), converted->end()), "code=" + std::to_string(c.saveCode));
    const std::filesystem::path output = lastPath();
    EXPECT_EQ(output.parent_path(), temp_.path());
    EXPECT_EQ(output.extension(), c.extension);
    const std::string stem = output.stem().string();
    ASSERT_TRUE(stem.starts_with("websocketIMG-"));
    EXPECT_EQ(stem.find_first_not_of("0123456789", 13), std::string::npos) << stem;
    EXPECT_EQ(control("probe_last_save_code"), c.saveCode);
    EXPECT_EQ(control("probe_last_handle"), 0x5eedu);
    EXPECT_TRUE(temp_.entries().empty()) << "input and output are removed";
  }
  auto text = converter_.ConvertImageToFormat(image_, kFormatWsq);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Y29kZT0x");  // base64 of "code=1"
}

TEST_F(ProbeConversion, FailuresLeaveNoFileBehind) {
  control("probe_set_create_error", 2);
  auto unreadable = converter_.convertImage(image_, kFormatJpg);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), platform::systemMessage(2));
  const std::filesystem::path input = lastPath();
  EXPECT_TRUE(input.filename().string().starts_with("websocketIMG-"));
  EXPECT_EQ(input.extension(), ".bmp");
  EXPECT_TRUE(temp_.entries().empty());

  control("probe_set_create_error", 0);
  control("probe_set", 0, 28);
  auto unsaved = converter_.ConvertImageToFormat(image_, kFormatWsq);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error(), "error calling function SaveBMPToFile, callErr: " + platform::systemMessage(28) +
                                 " > ret: 0");
  EXPECT_TRUE(temp_.entries().empty()) << "the partial output goes too";
}

TEST(Conversion, MissingLibraryOrTemporaryFolderFailsCleanly) {
  TempDir temp;
  ImageConverter missing({"NoSuchWSQ.dll", temp.path()});
  auto result = missing.ConvertImageToFormat(Bytes{1}, kFormatJpg);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("libNoSuchWSQ.so"), std::string::npos) << result.error();
  EXPECT_TRUE(temp.entries().empty());

  ImageConverter noFolder({CALL_PROBE_PATH, temp.path() / "absent"});
  auto nowhere = noFolder.convertImage(Bytes{1}, kFormatJpg);
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().starts_with("open " + (temp.path() / "absent" / "websocketIMG-*.bmp").string()))
      << nowhere.error();
}

TEST(Conversion, OutputNamesStayDistinctWhenTheClockRepeats) {
  std::vector<std::string> names(8 * 500);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) names[t * 500 + i] = uniqueOutputPath("/tmp", "wsq").string();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

TEST(Conversion, Base64IsStandardWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(Bytes(plain.begin(), plain.end())), encoded);
  }
}

// The real conversion stand-in: a scanner-style BMP to WSQ and JPG.
class RealConversion : public ::testing::Test {
 protected:
  RealConversion() : converter_({"WSQ_library64.dll", temp_.path()}) {}
  Bytes scannerBmp(std::uint32_t width, std::uint32_t height) {
    auto print = standin::makeFingerprint(static_cast<int>(width), static_cast<int>(height), 3);
    std::reverse(print.pixels.begin(), print.pixels.end());
    auto bmp = AppendBmpHeader(grayBmpHeaderHex(width, height), print.pixels, false, false);
    EXPECT_TRUE(bmp);
    return bmp.value_or(Bytes{});
  }
  TempDir temp_;
  ImageConverter converter_;
};

TEST_F(RealConversion, CaptureBmpBecomesReadableWsqAndJpg) {
  const Bytes bmp = scannerBmp(320, 480);
  auto wsqFile = converter_.convertImage(bmp, kFormatWsq);
  ASSERT_TRUE(wsqFile) << wsqFile.error();
  auto decoded = wsq::decode(*wsqFile);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 320);
  EXPECT_EQ(decoded->height, 480);

  auto jpg = converter_.convertImage(bmp, kFormatJpg);
  ASSERT_TRUE(jpg) << jpg.error();
  ASSERT_GE(jpg->size(), 4u);
  EXPECT_EQ((*jpg)[0], 0xFF);
  EXPECT_EQ((*jpg)[1], 0xD8);
  EXPECT_EQ((*jpg)[jpg->size() - 2], 0xFF);
  EXPECT_EQ((*jpg)[jpg->size() - 1], 0xD9);

  auto text = converter_.ConvertImageToFormat(bmp, kFormatJpg);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, base64Encode(*jpg));
  EXPECT_TRUE(temp_.entries().empty());
}

TEST_F(RealConversion, InputThatIsNoImageFailsAndLeavesNoFile) {
  for (const Bytes& input : {Bytes{}, Bytes{'n', 'o', 't', ' ', 'b', 'm', 'p'}, Bytes(1078, 0)}) {
    auto result = converter_.ConvertImageToFormat(input, kFormatWsq);
    EXPECT_FALSE(result) << input.size();
    EXPECT_TRUE(temp_.entries().empty());
  }
}

}  // namespace
}  // namespace biometric
