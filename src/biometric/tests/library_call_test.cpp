#include "biometric/library_call.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/system_error.h"
#include "test_support.h"

namespace biometric {
namespace {

class CallLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto opened = platform::Library::open(CALL_PROBE_PATH);
    ASSERT_TRUE(opened) << opened.error();
    probe_ = new platform::Library(std::move(*opened));
  }
  static void TearDownTestSuite() {
    delete probe_;
    probe_ = nullptr;
  }
  void set(std::uintptr_t r, int e) {
    auto set = probe_->symbol("probe_set");
    ASSERT_TRUE(set);
    reinterpret_cast<void (*)(std::uintptr_t, int)>(*set)(r, e);
  }
  static platform::Library* probe_;
};
platform::Library* CallLayer::probe_ = nullptr;

struct RuleCase {
  const char* function;
  std::uintptr_t r;
  int e;
  bool ok;
};

// Each rule on both sides of its boundary, through a real library and dlopen.
const RuleCase kRuleCases[] = {
    {"ftrScanOpenDevice", 0, 0, false},  // a null handle fails though nothing was reported
    {"ftrScanOpenDevice", 0x7f00, 0, true},
    {"ftrScanOpenDevice", 0x7f00, 2, false},
    {"FTRTerminate", 1, 0, true},
    {"FTRSetParam", 5, 0, true},  // either half alone is tolerated
    {"FTRSetParam", 5, 87, false},
    {"FTRSetParam", 0, 87, true},
    {"ftrScanCloseDevice", 0, 5, true},
    {"ftrScanCloseDevice", 3, 5, false},
    {"UFS_Init", 0, 126, true},  // "module not found" left behind is harmless
    {"UFS_Init", 0, 5, false},
    {"UFS_Init", 1, 0, false},
    {"ftrScanSetDiodesStatus", 1, 0, true},
    {"ftrScanSetDiodesStatus", 2, 0, false},
    {"ftrScanSetDiodesStatus", 1, 5, false},
    {"FTRCaptureFrame", 0, 87, true},  // only the return value counts
    {"FTRCaptureFrame", 1, 0, false},
    {"FTRGetParam", 7, 0, true},  // only the last-error code counts
    {"FTRGetParam", 0, 22, false},
    {"FTRInitialize", 0, 0, true},
    {"FTRInitialize", 0, 126, false},
    {"UFS_GetScannerNumber", 4, 0, false},
    {"UFS_AbortCapturing", 0, 0, true},
    {"UFS_ClearCaptureImageBuffer", 0, 1, false},
    {"UFS_CaptureSingleImage", 9, 0, false},
    {"UFS_GetCaptureImageBufferInfo", 0, 0, true},
    {"UFS_GetScannerHandle", 0, 13, false},
    {"UFS_SetParameter", 0, 0, true},
    {"UFS_GetCaptureImageBufferToBMPImageBuffer", 1, 0, false},
};

TEST_F(CallLayer, FailureRulesDecideFromReturnValueAndLastError) {
  for (const auto& c : kRuleCases) {
    SCOPED_TRACE(std::string(c.function) + " r=" + std::to_string(c.r) + " e=" + std::to_string(c.e));
    set(c.r, c.e);
    auto result = RunProcAddressAndSyscallN(*probe_, c.function);
    if (c.ok) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.r);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "error calling function " + std::string(c.function) +
                                    ", callErr: " + platform::systemMessage(c.e) + " > ret: " + std::to_string(c.r));
    }
  }
}

TEST_F(CallLayer, ErrorTextCarriesTheSuccessMessageWhenOnlyTheValueWasWrong) {
  set(0, 0);
  auto result = RunProcAddressAndSyscallN(*probe_, "ftrScanOpenDevice");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "error calling function ftrScanOpenDevice, callErr: " + platform::systemMessage(0) +
                                " > ret: 0");
  EXPECT_EQ(platform::systemMessage(0), "Success");
}

TEST_F(CallLayer, LastErrorLeftOverFromEarlierWorkIsClearedBeforeTheCall) {
  set(1, 0);
  platform::setLastError(5);
  EXPECT_TRUE(RunProcAddressAndSyscallN(*probe_, "FTRTerminate"));
}

TEST_F(CallLayer, MissingFunctionFailsWithTheLookupError) {
  auto result = RunProcAddressAndSyscallN(*probe_, "FTRNoSuchFunction");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("FTRNoSuchFunction"), std::string::npos) << result.error();
  EXPECT_EQ(result.error().find("error calling function"), std::string::npos);
}

TEST_F(CallLayer, ArgumentsArriveInOrderUpToTheLargestArity) {
  auto result = RunProcAddressAndSyscallN(*probe_, "probe_weighted_sum", {1, 10, 100, 1000, 3, 5, 7, 11});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 1u + 20 + 300 + 4000 + 15 + 30 + 49 + 88);
  std::vector<std::uintptr_t> tooMany(kMaxCallArguments + 1, 0);
  EXPECT_FALSE(RunProcAddressAndSyscallN(*probe_, "probe_weighted_sum", tooMany));
}

TEST(FailureRuleTable, NamesAreComparedExactlyAndUnknownNamesTakeTheDefault) {
  EXPECT_EQ(failureRuleFor("UFS_Init"), FailureRule::InitTolerant);
  EXPECT_EQ(failureRuleFor("ufs_init"), FailureRule::ErrorOrZero);
  EXPECT_EQ(failureRuleFor("SaveBMPToFile"), FailureRule::ErrorOnly);
  EXPECT_EQ(failureRuleFor("FTRTerminate"), FailureRule::ErrorOrZero);
  EXPECT_EQ(failureRuleFor(""), FailureRule::ErrorOrZero);
}

TEST(LibrarySlotTest, MissingLibraryFailsAndLoadsOnceTheFileAppears) {
  test::TempDir dir;
  LibrarySlot slot((dir.path() / "LateVendor.dll").string());
  auto first = slot.load();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("libLateVendor.so"), std::string::npos) << first.error();
  EXPECT_FALSE(slot.loaded());

  std::filesystem::copy_file(CALL_PROBE_PATH, dir.path() / "libLateVendor.so");
  ASSERT_TRUE(slot.load());
  ASSERT_TRUE(slot.loaded());
  const platform::Library* loaded = slot.get();
  ASSERT_TRUE(slot.load());
  EXPECT_EQ(slot.get(), loaded) << "a loaded library is kept, not loaded again";
}

TEST(LibrarySlotTest, ConcurrentFirstLoadsAgreeOnOneLibrary) {
  for (int round = 0; round < 20; ++round) {
    LibrarySlot slot(CALL_PROBE_PATH);
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { ok[i] = slot.load().has_value(); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ok[i]);
    ASSERT_NE(slot.get(), nullptr);
    EXPECT_TRUE(slot.get()->symbol("UFS_Init"));
  }
}

}  // namespace
}  // namespace biometric
