// The module, slot and session layer, in process, against copies of the fault module.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dravik/command.h"
#include "dravik/pkcs11/operations.h"
#include "dravik/pkcs11/p11.h"
#include "p11_fixtures.h"
#include "settings/settings.h"

namespace dravik::pkcs11 {
namespace {

using nlohmann::json;
using p11test::FaultModule;
using p11test::faultSlot;

class P11Layer : public ::testing::Test {
 protected:
  FaultModule module(const std::string& name, json settings) { return FaultModule(dir.path(), name, std::move(settings)); }
  static std::vector<ModuleSpec> specs(const std::string& type, const FaultModule& m) {
    return {{type, m.path().string(), ""}};
  }
  p11test::TempDir dir;
};

TEST_F(P11Layer, RetainsOnlySlotsWhoseTrimmedSerialIsHexadecimal) {
  struct Case {
    std::string serial;
    unsigned long tokenInfoRv;
    bool retained;
  };
  const std::vector<Case> cases = {
      {"0012AB34", 0, true},  {"  00ab  ", 0, true}, {"SN-0001", 0, false},
      {"", 0, false},         {"0012AB34", CKR_TOKEN_NOT_PRESENT, false},
  };
  json slots = json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json slot = faultSlot(i + 1, cases[i].serial);
    slot["tokenInfoRv"] = cases[i].tokenInfoRv;
    slots.push_back(slot);
  }
  auto m = module("serials", {{"slots", slots}});
  P11Registry registry(specs("ET", m));
  std::vector<std::string> retained;
  for (const auto& slot : registry.slots()) retained.push_back(std::to_string(slot.slotId));
  EXPECT_EQ(retained, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(registry.slots()[1].tokenInfo().serial, "00ab");
}

TEST_F(P11Layer, TokenInfoFieldsAreTrimmedAndUnreadableFieldsNameTheirError) {
  json good = faultSlot(2, "0012AB34");
  good["label"] = "My Token";
  good["description"] = "   Leading blanks";
  good["freePublicMemory"] = -1;  // CK_UNAVAILABLE_INFORMATION
  json removed = faultSlot(3, "00ff");
  removed["tokenInfoRv"] = CKR_TOKEN_NOT_PRESENT;
  removed["slotInfoRv"] = CKR_DEVICE_ERROR;
  auto m = module("info", {{"slots", json::array({good, removed})}});
  P11Store store({"GD", m.path().string(), ""});
  ASSERT_TRUE(store.load());

  const P11TokenInfo info = P11Slot{&store, 2}.tokenInfo();
  EXPECT_EQ(toJson(info).dump(),
            R"({"freePrivateMemory":32768,"freePublicMemory":4294967295,"manufacturerId":"Fault Works",)"
            R"("serial":"0012AB34","slotDescription":"Leading blanks","slotId":"2","tokenLabel":"My Token",)"
            R"("tokenModel":"FT-1","type":"GD"})");

  const P11TokenInfo broken = P11Slot{&store, 3}.tokenInfo();
  EXPECT_EQ(broken.manufacturerId, "[ERROR] P11Store.getManufacturerId - C_GetSlotInfo, rv: 48");
  EXPECT_EQ(broken.slotDescription, "[ERROR] P11Store.description - C_GetSlotInfo, rv: 48");
  EXPECT_EQ(broken.tokenLabel, "[ERROR] P11Store.label - C_GetTokenInfo, rv: 224");
  EXPECT_EQ(broken.tokenModel, "[ERROR] P11Store.model - C_GetTokenInfo, rv: 224");
  EXPECT_EQ(broken.serial, "[ERROR] P11Store.serial - C_GetTokenInfo, rv: 224");
  EXPECT_EQ(broken.freePublicMemory, 0u);
  EXPECT_EQ(broken.freePrivateMemory, 0u);
}

TEST_F(P11Layer, LoginFailuresMapToTheirTextsAndTheSessionIsClosed) {
  const std::vector<std::pair<CK_RV, std::string>> cases = {
      {CKR_PIN_INCORRECT, "Erro no Login - Pin incorreto"},
      {CKR_PIN_INVALID, "Erro no Login - Pin invalido"},
      {CKR_PIN_LEN_RANGE, "Erro no Login - Tamanho do Pin invalido"},
      {CKR_PIN_EXPIRED, "Erro no Login - Pin expirado"},
      {CKR_PIN_LOCKED, "Erro no Login - Pin bloqueado"},
      {CKR_ARGUMENTS_BAD, "Erro no Login - Argumentos invalidos"},
      {CKR_USER_ALREADY_LOGGED_IN, "Erro no Login - Erro Generico"},
      {CKR_DEVICE_ERROR, "Erro no Login - Erro Generico"},
  };
  for (const auto& [rv, text] : cases) {
    SCOPED_TRACE(rv);
    auto m = module("login" + std::to_string(rv), {{"slots", json::array({faultSlot(1, "01")})}, {"rv", {{"C_Login", rv}}}});
    P11Store store({"ET", m.path().string(), ""});
    ASSERT_TRUE(store.load());
    const Pin pin("1234");
    try {
      P11Session session(store, 1, pin, true);
      ADD_FAILURE() << "login succeeded";
    } catch (const CommandError& error) {
      EXPECT_EQ(error.what(), text);
    }
    EXPECT_EQ(m.count("C_CloseSession"), 1);
  }
}

TEST_F(P11Layer, NoPinLogsInWithANullPinAndAPinIsPassedWhole) {
  // A PIN pad: no PIN means the token asks for itself.
  json pinPad = faultSlot(1, "01");
  pinPad["pinPad"] = true;
  auto m = module("pins", {{"slots", json::array({pinPad})}, {"pin", "12 34"}});
  P11Store store({"ET", m.path().string(), ""});
  ASSERT_TRUE(store.load());
  for (const char* word : {"ND", "", "12 34"}) {
    P11Session session(store, 1, Pin::fromWord(word), true);
  }
  std::vector<std::pair<bool, int>> logins;
  for (const auto& call : m.calls()) {
    if (call["fn"] == "C_Login") logins.emplace_back(call["pinNull"], call["pinLength"]);
  }
  EXPECT_EQ(logins, (std::vector<std::pair<bool, int>>{{true, 0}, {true, 0}, {false, 5}}));
}

TEST_F(P11Layer, PinPlaceholderReadsTheEnvironment) {
  ::unsetenv(kPinVariable);
  EXPECT_THROW(Pin::fromWord("-"), CommandError);
  ::setenv(kPinVariable, "4321", 1);
  const Pin fromEnvironment = Pin::fromWord("-");
  EXPECT_EQ(fromEnvironment.secret(), "4321");
  ::setenv(kPinVariable, "ND", 1);
  EXPECT_FALSE(Pin::fromWord("-").given());
  ::unsetenv(kPinVariable);
  EXPECT_EQ(Pin::fromWord("0000").secret(), "0000");
}

TEST_F(P11Layer, WithoutASessionLoginFailsAndReadsFindNothing) {
  const json object = {{"slot", 1}, {"class", CKO_CERTIFICATE}, {"id", "01"}, {"value", "3000"}};
  auto m = module("nosession",
                  {{"slots", json::array({faultSlot(1, "01")})}, {"objects", json::array({object})}, {"rv", {{"C_OpenSession", CKR_DEVICE_ERROR}}}});
  P11Registry registry(specs("ET", m));
  ASSERT_EQ(registry.slots().size(), 1u);
  const P11Slot& slot = registry.slots()[0];
  try {
    listObjects(slot, Pin("1234"));
    ADD_FAILURE() << "listing succeeded";
  } catch (const CommandError& error) {
    EXPECT_STREQ(error.what(), "NO SESSION OPEN");
  }
  EXPECT_TRUE(listCertificates(slot).empty());
  EXPECT_EQ(getPublicKey(slot, "01"), "");
  EXPECT_EQ(m.count("C_Login"), 0);
  EXPECT_EQ(m.count("C_CloseSession"), 0);
}

TEST_F(P11Layer, AFailingFindObjectsEndsTheSearchAtOnce) {
  auto m = module("find", {{"slots", json::array({faultSlot(1, "01")})}, {"rv", {{"C_FindObjects", CKR_DEVICE_ERROR}}}});
  P11Registry registry(specs("ET", m));
  ASSERT_EQ(registry.slots().size(), 1u);
  m.clearCalls();
  EXPECT_TRUE(listCertificates(registry.slots()[0]).empty());
  EXPECT_EQ(m.count("C_FindObjects"), 1);
  EXPECT_EQ(m.count("C_FindObjectsFinal"), 1);
}

TEST_F(P11Layer, BrokenModulesShortenTheListAndTeardownFinalisesEachLoadedModuleOnce) {
  auto good = module("good", {{"slots", {faultSlot(1, "0a"), faultSlot(2, "0b")}}});
  auto failingInit = module("noinit", {{"slots", json::array({faultSlot(1, "0c")})}, {"rv", {{"C_Initialize", CKR_GENERAL_ERROR}}}});
  auto noSlotList = module("noslots", {{"slots", json::array({faultSlot(1, "0d")})}, {"rv", {{"C_GetSlotList", CKR_GENERAL_ERROR}}}});
  // The same module behind two codes: the second C_Initialize answers "already initialised",
  // and dropping that store must leave the first one working.
  const std::vector<ModuleSpec> table = {
      {"GD", good.path().string(), ""},
      {"ET", (dir.path() / "missing.so").string(), failingInit.path().string()},
      {"AT", (dir.path() / "missing.so").string(), (dir.path() / "missing2.so").string()},
      {"BR", noSlotList.path().string(), ""},
      {"OB", good.path().string(), ""},
  };
  P11Registry registry(table);
  std::vector<std::string> listed;
  for (const auto& token : listTokens(registry)) listed.push_back(token.type + ":" + token.serial);
  EXPECT_EQ(listed, (std::vector<std::string>{"GD:0a", "GD:0b"}));
  EXPECT_TRUE(registry.findSlot("GD", "0b").has_value());
  EXPECT_FALSE(registry.findSlot("OB", "0b").has_value());
  EXPECT_FALSE(registry.findSlot("ND", "0b").has_value());
  EXPECT_FALSE(registry.findSlot("GD", "0B").has_value());

  registry.teardown();
  EXPECT_EQ(good.count("C_Initialize"), 2);
  EXPECT_EQ(good.count("C_Finalize"), 1);
  EXPECT_EQ(failingInit.count("C_Finalize"), 0);
  EXPECT_EQ(noSlotList.count("C_Finalize"), 1);
  registry.teardown();
  EXPECT_EQ(good.count("C_Finalize"), 1);
}

TEST(P11ModuleTable, SettingsReplaceTheDefaultPathsOfACode) {
  auto configured = settings::Settings::fromText(
      R"({"pkcs11":{"modules":{"ET":["/a.so","/b.so"],"GD":"/c.so","AT":["/d.so"],"XX":["/e.so"]}}})");
  ASSERT_TRUE(configured);
  const auto table = moduleTable(*configured);
  std::vector<std::string> codes;
  for (const auto& moduleSpec : table) codes.push_back(moduleSpec.type);
  EXPECT_EQ(codes, (std::vector<std::string>{"GD", "ET", "AT", "BR", "OB", "EP", "DX"}));
  EXPECT_EQ(table[0].firstPath, "/c.so");
  EXPECT_EQ(table[0].secondPath, "");
  EXPECT_EQ(table[1].firstPath, "/a.so");
  EXPECT_EQ(table[1].secondPath, "/b.so");
  EXPECT_EQ(table[2].firstPath, "/d.so");
  EXPECT_NE(table[3].firstPath, "");

  EXPECT_EQ(modulesForType(table, "ND").size(), 7u);
  EXPECT_EQ(modulesForType(table, "EP").size(), 1u);
  for (const char* none : {"XX", "gd", "", "GD "}) EXPECT_TRUE(modulesForType(table, none).empty()) << none;
}

TEST(P11Signing, AlgorithmWordsChooseTheHashAndItsDigestInfo) {
  struct Case {
    std::string word;
    std::size_t digestInfoLength;
  };
  const std::vector<Case> cases = {{"sha1", 35},   {"sha512", 83}, {"sha256", 51}, {"Sha256", 51},
                                   {"SHA1", 51},   {"SHA512", 51}, {"", 51}};
  for (const auto& c : cases) {
    const HashChoice hash = hashForAlgorithm(c.word);
    const std::size_t digestLength = hash == HashChoice::Sha1 ? 20 : hash == HashChoice::Sha512 ? 64 : 32;
    EXPECT_EQ(digestInfo(hash, std::string(digestLength, 'x')).size(), c.digestInfoLength) << c.word;
  }
}

}  // namespace
}  // namespace dravik::pkcs11
