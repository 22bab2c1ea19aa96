// The machine-identity access against the stand-in library, loaded with dlopen from folders laid
// out per test: both builds, only the 32-bit one, none, and a build that lacks a function.
#include "machineid/machineid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "machineid/tests/dna_test_support.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using machineid::DnaBuffer;
using machineid::DnaLibrary;
using testing_support::TempFolder;

using namespace testing_support;

DnaBuffer buffer(std::initializer_list<unsigned char> bytes) {
  DnaBuffer b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return b;
}

TEST(BufferText, EachByteBecomesOneCharacterAndZerosAreTrimmedAtBothEnds) {
  struct Case {
    const char* what;
    DnaBuffer bytes;
    std::string text;
  };
  DnaBuffer full{};
  full.fill('Z');
  const std::vector<Case> cases = {
      {"ASCII then zeros", buffer({0x41, 0x42, 0x43}), "ABC"},
      {"all zeros", DnaBuffer{}, ""},
      {"byte of 128 or more", buffer({0x41, 0xE9, 0x42}), "A\xEF\xBF\xBD" "B"},
      {"0x80 and 0xFF", buffer({0x80, 0xFF}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"0x7F stays", buffer({0x7F}), "\x7F"},
      {"zero inside stays", buffer({0x41, 0x00, 0x42}), std::string("A\0B", 3)},
      {"leading zeros trimmed", buffer({0x00, 0x00, 0x41}), "A"},
      {"all 44 bytes used", full, std::string(44, 'Z')},
  };
  for (const auto& c : cases) EXPECT_EQ(machineid::bufferText(c.bytes), c.text) << c.what;
}

TEST(DnaLibrary, LoadsThe64BitBuildFirstWithoutTheFallbackLine) {
  Layout layout;
  layout.with(kStandIn, k64).with(kStandIn, k32);
  ASSERT_TRUE(layout.library.init());
  EXPECT_TRUE(layout.library.loaded());
  EXPECT_TRUE(layout.out.empty());
}

TEST(DnaLibrary, FallsBackToThe32BitBuildOnceAndKeepsIt) {
  Layout layout;
  layout.with(kStandIn, k32);
  auto first = machineid::retrieveMachineID(layout.library, false);
  ASSERT_TRUE(first) << first.error();
  auto second = machineid::retrieveMachineIDOT(layout.library, false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(layout.out, std::vector<std::string>{kFallbackLine});
}

TEST(DnaLibrary, WithoutEitherBuildEveryCallTriesBothAgainAndGivesTheLoaderError) {
  Layout layout;
  for (int i = 0; i < 2; ++i) {
    auto ot = machineid::retrieveMachineIDOT(layout.library, false);
    ASSERT_FALSE(ot);
    EXPECT_NE(ot.error().find(k32), std::string::npos) << ot.error();  // the 32-bit attempt's error
  }
  EXPECT_FALSE(layout.library.loaded());
  EXPECT_EQ(layout.out, (std::vector<std::string>{kFallbackLine, kFallbackLine}));
}

TEST(DnaLibrary, ConcurrentFirstCallsLoadTheLibraryOnce) {
  Layout layout;
  layout.with(kStandIn, k32);
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { ok[i] = machineid::retrieveMachineID(layout.library, i % 2 == 0).has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(8, 1));
  EXPECT_EQ(layout.out.size(), 1u);
}

TEST(DnaLibrary, AMissingFunctionIsTheLookupError) {
  Layout layout;
  layout.with(kWithoutOT, k64);
  auto ot = machineid::retrieveMachineIDOT(layout.library, false);
  ASSERT_FALSE(ot);
  EXPECT_NE(ot.error().find("retrieveMachineIDOT"), std::string::npos) << ot.error();
  EXPECT_TRUE(machineid::retrieveMachineID(layout.library, false));
}

TEST(DnaLibrary, FailingCallsNameTheLastErrorCode) {
  struct Case {
    const char* function;
    const char* result;
    const char* code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"retrieveMachineIDOT", "1", "5", "Erro na chamada de RetrieveMachineIDOT(): 5"},
      {"retrieveMachineIDOT", "0", "13", "Erro na chamada de RetrieveMachineIDOT(): 13"},  // last error alone
      {"retrieveMachineID", "7", "0", "Erro na chamada de RetrieveMachineID(): 0"},       // result alone
  };
  for (const auto& c : cases) {
    Layout layout;
    layout.with(kStandIn, k64);
    ScopedEnv env{{"HALVERN_DNA_FAIL", c.function}, {"HALVERN_DNA_FAIL_RESULT", c.result}, {"HALVERN_DNA_FAIL_ERRNO", c.code}};
    std::string error = std::string(c.function) == "retrieveMachineID"
                            ? machineid::retrieveMachineID(layout.library, false).error()
                            : machineid::retrieveMachineIDOT(layout.library, false).error();
    EXPECT_EQ(error, c.expected);
    // The same text on standard error, after "YYYY/MM/DD hh:mm:ss ".
    ASSERT_EQ(layout.err.size(), 1u);
    EXPECT_EQ(layout.err[0].substr(20), c.expected);
    EXPECT_EQ(layout.err[0][4], '/');
    EXPECT_EQ(layout.err[0][19], ' ');
  }
}

TEST(DnaLibrary, PassesTheProxyFlagAsZeroOrOne) {
  Layout layout;
  layout.with(kStandIn, k64);
  ScopedEnv env{{"HALVERN_DNA_TRACE", (layout.folder / "trace").string()}};
  ASSERT_TRUE(machineid::retrieveMachineIDOT(layout.library, false));
  ASSERT_TRUE(machineid::retrieveMachineID(layout.library, true));
  std::ifstream trace(layout.folder / "trace");
  std::stringstream text;
  text << trace.rdbuf();
  EXPECT_EQ(text.str(), "retrieveMachineIDOT 0\nretrieveMachineID 1\n");
}

TEST(DnaLibrary, BuffersReachTheTextRuleUnchanged) {
  Layout layout;
  layout.with(kStandIn, k64);
  ScopedEnv env{{"HALVERN_DNA_FIXED", "004100E942"}};
  auto dna = machineid::retrieveMachineID(layout.library, false);
  ASSERT_TRUE(dna);
  EXPECT_EQ(*dna, std::string("A\0\xEF\xBF\xBD" "B", 6));
}

TEST(StandInLibrary, IdentifiersAreStableBoundedAndFollowTheMachineId) {
  TempFolder machineA("root-a"), machineB("root-b"), bare("root-none");
  machineA.write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  machineB.write("etc/machine-id", "fedcba9876543210fedcba9876543210\n");
  Layout layout;
  layout.with(kStandIn, k64);
  auto identify = [&](const TempFolder& root) {
    ScopedEnv env{{"HALVERN_DNA_ROOT", root.path().string()}};
    auto dna = machineid::retrieveMachineID(layout.library, false);
    auto ot = machineid::retrieveMachineIDOT(layout.library, true);
    return std::tuple(dna.value_or("failed"), ot ? ot->dnaOld : "failed", ot ? ot->otCode : "failed");
  };
  auto [dnaA, oldA, otA] = identify(machineA);
  auto [dnaA2, oldA2, otA2] = identify(machineA);
  auto [dnaB, oldB, otB] = identify(machineB);
  EXPECT_EQ(std::tie(dnaA, oldA, otA), std::tie(dnaA2, oldA2, otA2));
  EXPECT_NE(dnaA, dnaB);
  EXPECT_NE(oldA, oldB);
  for (const auto& id : {dnaA, oldA, otA}) {
    EXPECT_GT(id.size(), 0u);
    EXPECT_LE(id.size(), machineid::kDnaBufferSize);
    for (char c : id) EXPECT_TRUE(c > 0x20 && c < 0x7F) << id;
  }
  // A machine without a machine id has nothing to derive identifiers from.
  ScopedEnv env{{"HALVERN_DNA_ROOT", bare.path().string()}};
  auto none = machineid::retrieveMachineID(layout.library, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Erro na chamada de RetrieveMachineID(): " + std::to_string(ENODATA));
}

TEST(DnaLibrary, ProcessWideLibraryFindsTheStandInBesideThePrograms) {
  // Test programs live in build/tests, so ../lib is build/lib where the stand-in is built.
  auto dna = machineid::retrieveMachineID(machineid::processDnaLibrary(), false);
  if (!dna) GTEST_SKIP() << "no machine id on this machine: " << dna.error();
  EXPECT_EQ(dna->size(), 44u);
  EXPECT_TRUE(machineid::processDnaLibrary().loaded());
}

}  // namespace
