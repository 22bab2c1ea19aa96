// "Plugin.RetrieveDNA" through the real agent over real TLS, with the stand-in library beside it
// (build/lib), working and failing.
#include <gtest/gtest.h>

#include <utility>

#include "agent_fixture.h"
#include "machineid/machineid.h"
#include "test_identity.h"
#include "utils/client_info.h"
#include "wss_client.h"

namespace {

using namespace agent::test;

std::string addressMembers() {
  auto info = utils::GetClientInfo();
  return R"("ip_address":")" + (info ? info->IPAddress : "") + R"(","mac_address":")" +
         (info ? info->MacAddress : "") + "\"}";
}

// Starts an agent with these environment variables and sends it one message.
std::string ask(const std::vector<std::pair<std::string, std::string>>& env, const std::string& message,
                std::string* stdoutText = nullptr, std::string* stderrText = nullptr) {
  AgentSetup setup;  // default settings, with versioninfo.json
  setup.env = env;
  AgentProcess agent(std::move(setup));
  if (!agent.start() || !agent.waitReady()) return "agent did not start: " + agent.stderrText();
  auto client = WssClient::connect(agent.port, testIdentity().caPem);
  if (!client) return "no connection: " + client.error().error;
  if (!(*client)->sendText(message)) return "not sent";
  Incoming answer = (*client)->read();
  (*client)->close(1000);
  agent.terminate();
  if (stdoutText) *stdoutText = agent.stdoutText();
  if (stderrText) *stderrText = agent.stderrText();
  return answer.text ? answer.data : "no text answer: " + answer.error;
}

const std::string kRequest =
    R"({"plugin":"listener-sanquil","action":"Plugin.RetrieveDNA","nonce":77,"hash":"page","content":"{\"useProxyWMI\":true}"})";

TEST(AgentRetrieveDNA, AnswersTheIdentifiersOfTheLibraryBesideTheAgent) {
  // The same library, asked here, gives the identifiers the agent must answer.
  auto& library = machineid::processDnaLibrary();
  auto dna = machineid::retrieveMachineID(library, true);
  auto ot = machineid::retrieveMachineIDOT(library, true);
  if (!dna || !ot) GTEST_SKIP() << "no machine id on this machine";
  EXPECT_EQ(ask({}, kRequest),
            R"({"action":"Plugin.RetrieveDNA","content":{"hostname":")" + machineid::retrieveHostName().value() +
                R"(","dna":")" + *dna + R"(","dnaOld":")" + ot->dnaOld + R"(","otCode":")" + ot->otCode +
                R"("},"error":{},"hash":"","nonce":77,)" + addressMembers());
}

TEST(AgentRetrieveDNA, AFailingLibraryCallIsA400NamingTheCode) {
  std::string err;
  EXPECT_EQ(ask({{"HALVERN_DNA_FAIL", "retrieveMachineIDOT"}, {"HALVERN_DNA_FAIL_ERRNO", "5"}}, kRequest, nullptr, &err),
            R"({"action":"Plugin.RetrieveDNA","error":{"id":400,"message":"Error recuperando dnot: Erro na chamada de RetrieveMachineIDOT(): 5"},"hash":"","nonce":77,)" +
                addressMembers());
  EXPECT_NE(err.find(" Erro na chamada de RetrieveMachineIDOT(): 5\n"), std::string::npos) << err;
}

}  // namespace
