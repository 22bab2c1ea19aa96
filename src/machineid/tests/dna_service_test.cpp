// The agent's "listener-sanquil" service against the stand-in library in per-test layouts.
#include "machineid/dna_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "machineid/tests/dna_test_support.h"
#include "platform/network.h"
#include "utils/json.h"

namespace {

using namespace testing_support;

utils::MessageRequest retrieveDna(std::string content) {
  utils::MessageRequest request;
  request.Action = "Plugin.RetrieveDNA";
  request.Plugin = "listener-sanquil";
  request.Content = std::move(content);
  request.Hash = "page-hash";
  request.Nonce = 42;
  return request;
}

std::string encoded(const utils::MessageResponse& response) { return utils::ToJSON(response).value(); }

std::string decoderError(const std::string& content) {
  machineid::RequestSanquilMachineDNA sink;
  return utils::FromJSON(content, &sink).error();
}

TEST(DnaService, AnswersHostNameAndTheThreeIdentifiersWithAnEmptyHash) {
  Layout layout;
  layout.with(kStandIn, k64);
  ScopedEnv env{{"HALVERN_DNA_FIXED", "414243"}, {"HALVERN_DNA_TRACE", (layout.folder / "trace").string()}};
  machineid::DnaService service(utils::Logger(), layout.library);
  const std::string host = platform::hostName().value();

  auto response = service.ProcessMessage({}, retrieveDna("{}"));
  EXPECT_EQ(encoded(response), "{\"action\":\"\",\"content\":{\"hostname\":\"" + host +
                                   "\",\"dna\":\"ABC\",\"dnaOld\":\"ABC\",\"otCode\":\"ABC\"},\"error\":{},"
                                   "\"hash\":\"\",\"nonce\":0}");

  ASSERT_TRUE(service.ProcessMessage({}, retrieveDna("{\"useProxyWMI\":true}")).ok());
  std::ifstream trace(layout.folder / "trace");
  std::stringstream calls;
  calls << trace.rdbuf();
  // The content {} means the flag 0; both functions get the same flag, the OT one first.
  EXPECT_EQ(calls.str(), "retrieveMachineIDOT 0\nretrieveMachineID 0\nretrieveMachineIDOT 1\nretrieveMachineID 1\n");
}

TEST(DnaService, EachFailingStepAnswers400WithItsMessage) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::filesystem::path, const char*>> files;
    std::vector<std::pair<const char*, std::string>> knobs;
    std::string content;
    std::string message;  // exact, or a prefix when `prefixOnly`
    bool prefixOnly = false;
  };
  const std::vector<Case> cases = {
      {"content is not JSON", {{kStandIn, k64}}, {}, "{useProxyWMI", "Error parse content msg: " + decoderError("{useProxyWMI")},
      {"empty content", {{kStandIn, k64}}, {}, "", "Error parse content msg: " + decoderError("")},
      {"flag of the wrong type", {{kStandIn, k64}}, {}, "{\"useProxyWMI\":\"yes\"}",
       "Error parse content msg: " + decoderError("{\"useProxyWMI\":\"yes\"}")},
      {"no library at all", {}, {}, "{}", "Error recuperando dnot: ", true},
      {"OT call fails with last error 5", {{kStandIn, k64}},
       {{"HALVERN_DNA_FAIL", "retrieveMachineIDOT"}, {"HALVERN_DNA_FAIL_ERRNO", "5"}}, "{}",
       "Error recuperando dnot: Erro na chamada de RetrieveMachineIDOT(): 5"},
      {"ID call fails", {{kStandIn, k64}}, {{"HALVERN_DNA_FAIL", "retrieveMachineID"}, {"HALVERN_DNA_FAIL_ERRNO", "13"}},
       "{}", "Error recuperando dna: Erro na chamada de RetrieveMachineID(): 13"},
      {"library without the OT function", {{kWithoutOT, k64}}, {}, "{}", "Error recuperando dnot: ", true},
  };
  for (const auto& c : cases) {
    Layout layout;
    for (const auto& [source, name] : c.files) layout.with(source, name);
    ScopedEnv env(c.knobs);
    machineid::DnaService service(utils::Logger(), layout.library);
    auto response = service.ProcessMessage({}, retrieveDna(c.content));
    EXPECT_EQ(response.Error.StatusCode, 400) << c.what;
    if (c.prefixOnly) {
      EXPECT_TRUE(response.Error.Message.starts_with(c.message)) << c.what << ": " << response.Error.Message;
      EXPECT_GT(response.Error.Message.size(), c.message.size()) << c.what;
    } else {
      EXPECT_EQ(response.Error.Message, c.message) << c.what;
    }
    EXPECT_TRUE(response.Content.empty()) << c.what;
    EXPECT_EQ(response.Hash, "") << c.what;
  }
}

TEST(DnaService, OnlyThe32BitBuildWritesTheFallbackLineOnceAndSucceeds) {
  Layout layout;
  layout.with(kStandIn, k32);
  machineid::DnaService service(utils::Logger(), layout.library);
  EXPECT_TRUE(service.ProcessMessage({}, retrieveDna("{}")).ok());
  EXPECT_TRUE(service.ProcessMessage({}, retrieveDna("{}")).ok());
  EXPECT_EQ(layout.out, std::vector<std::string>{kFallbackLine});
}

TEST(DnaService, OtherActionsDoNotExist) {
  Layout layout;
  machineid::DnaService service(utils::Logger(), layout.library);
  for (const char* action : {"Plugin.GetVersion", "Plugin.retrieveDNA", ""}) {
    auto request = retrieveDna("{}");
    request.Action = action;
    auto response = service.ProcessMessage({}, request);
    EXPECT_EQ(response.Error.StatusCode, 400) << action;
    EXPECT_EQ(response.Error.Message, "this action not exists.") << action;
  }
  EXPECT_FALSE(layout.library.loaded());
}

}  // namespace
