// Logging in without a PIN word: a token with a PIN pad asks for itself, every other token gets
// the PIN asked through the prompt facility (a scripted askpass program here).
#include <gtest/gtest.h>

#include "p11_fixtures.h"

namespace {

using nlohmann::json;
using namespace p11test;

json error(const std::string& text) { return {{"error", text}}; }

// The scripted askpass program: answers queued in a file, every prompt recorded.
class Askpass {
 public:
  explicit Askpass(const fs::path& folder) : answers_(folder / "answers"), record_(folder / "prompts") {
    writeText(answers_, "");
    writeText(record_, "");
  }
  void answer(const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    writeText(answers_, text);
  }
  Env env() const {
    return {{"MIRELOK_ASKPASS", std::string(MIRELOK_SOURCE_DIR) + "/src/testing/scripted-askpass"},
            {"MIRELOK_TEST_ASKPASS_ANSWERS", answers_.string()},
            {"MIRELOK_TEST_ASKPASS_RECORD", record_.string()}};
  }
  std::string prompts() const { return readText(record_); }
  void clear() const { writeText(record_, ""); }

 private:
  fs::path answers_;
  fs::path record_;
};

TEST(P11PinPrompt, SoftHsmTokenWithoutPinPadAsksThePinOnce) {
  TempDir dir;
  SoftHsm hsm(dir.path());
  const std::string serial = hsm.initToken("Prompted");
  const Tool tool(dir.path(), {{"GD", {kSoftHsmModule}}}, hsm.env());
  const Askpass askpass(dir.path());
  struct Case {
    std::string pinWord;
    std::vector<std::string> answers;
    json expected;
    std::string prompts;
  };
  const std::string asked = "PIN necessário|Digite seu PIN\n";
  const std::vector<Case> cases = {
      {"ND", {kUserPin}, {{"success", json::array()}}, asked},
      {"", {kUserPin}, {{"success", json::array()}}, asked},
      {"ND", {"9999"}, error("Erro no Login - Pin incorreto"), asked},
      {"ND", {"<cancel>"}, error("Erro no Login - Pin nao informado: cancel button was pressioned"), asked},
      {kUserPin, {"9999"}, {{"success", json::array()}}, ""},  // a PIN given asks nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PIN word '" + c.pinWord + "'");
    askpass.answer(c.answers);
    askpass.clear();
    const ProcessOutput output = tool.runRaw({"pkcs11", "list", "objects", "GD", serial, c.pinWord}, askpass.env());
    EXPECT_EQ(json::parse(output.out), c.expected);
    EXPECT_EQ(output.out.find("9999"), std::string::npos);
    EXPECT_EQ(askpass.prompts(), c.prompts);
  }
}

TEST(P11PinPrompt, APinPadTokenIsNeverPromptedAndGetsTheNullLogin) {
  TempDir dir;
  const Askpass askpass(dir.path());
  for (bool pinPad : {true, false}) {
    SCOPED_TRACE(pinPad ? "PIN pad" : "no PIN pad");
    json slot = faultSlot(1, "0A1B");
    slot["pinPad"] = pinPad;
    const FaultModule module(dir.path(), pinPad ? "pad" : "nopad", {{"slots", json::array({slot})}, {"pin", "4321"}});
    const Tool tool(dir.path(), {{"AT", {module.path().string()}}});
    askpass.answer({"4321"});
    askpass.clear();
    EXPECT_EQ(tool.run({"pkcs11", "list", "objects", "AT", "0A1B", "ND"}, askpass.env()),
              json({{"success", json::array()}}));
    std::vector<std::pair<bool, int>> logins;
    for (const auto& call : module.calls()) {
      if (call["fn"] == "C_Login") logins.emplace_back(call["pinNull"], call["pinLength"]);
    }
    if (pinPad) {
      EXPECT_EQ(askpass.prompts(), "");
      EXPECT_EQ(logins, (std::vector<std::pair<bool, int>>{{true, 0}}));
    } else {
      EXPECT_EQ(askpass.prompts(), "PIN necessário|Digite seu PIN\n");
      EXPECT_EQ(logins, (std::vector<std::pair<bool, int>>{{false, 4}}));
    }
  }
}

}  // namespace
