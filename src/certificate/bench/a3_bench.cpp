// One whole "Plugin.A3GenKeyAndCSR" (a 2048-bit key on a SoftHSM2 token, its public key, the
// request signed on the token) through the real agent over TLS, beside the same three steps done
// by hand: pkcs11-tool --keypairgen, pkcs11-tool --read-object, openssl req with the pkcs11
// engine. The agent asks the PIN once (type "GD") through an askpass program that answers at once;
// the script is given the PIN on its command lines.
#include <benchmark/benchmark.h>

#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "p11_fixtures.h"
#include "test_identity.h"
#include "wss_client.h"

namespace {

using nlohmann::json;

struct World {
  p11test::TempDir dir{"a3-bench"};
  p11test::SoftHsm hsm{dir.path()};
  std::string serial = hsm.initToken("Bench");
  std::optional<agent::test::AgentProcess> agent;
  std::unique_ptr<agent::test::WssClient> client;
  std::int64_t nonce = 0;

  World() {
    const auto askpass = dir.write("askpass", "#!/bin/sh\necho 1234\n", true);
    agent::test::AgentSetup setup;
    setup.env = {{"SOFTHSM2_CONF", hsm.conf().string()},
                 {"MIRELOK_ASKPASS", askpass.string()},
                 {"PATH_DRAVIKEXE", std::string(MIRELOK_BIN_DIR) + "/"}};
    agent.emplace(std::move(setup));
    json settings = json::parse(agent->defaultSettings());
    settings["capi"]["dataDir"] = (agent->root / "capi").string();
    settings["pkcs11"]["modules"] = {{"GD", p11test::kSoftHsmModule}};
    p11test::writeText(agent->root / "settings.json", settings.dump());
    if (!agent->start() || !agent->waitReady()) throw std::runtime_error("the agent did not start");
    auto connected = agent::test::WssClient::connect(agent->port, agent::test::testIdentity().caPem);
    if (!connected) throw std::runtime_error("no WebSocket: " + connected.error().error);
    client = std::move(*connected);
  }
};

World& world() {
  static World instance;
  return instance;
}

void BM_AgentA3GenKeyAndCSR(benchmark::State& state) {
  World& w = world();
  const json content = {{"token", {{"type", "GD"}, {"serial", w.serial}}}, {"commonName", "Bench User"}};
  for (auto _ : state) {
    const json request = {{"plugin", "listener-crypto"}, {"action", "Plugin.A3GenKeyAndCSR"}, {"nonce", ++w.nonce},
                          {"content", content.dump()}};
    w.client->sendText(request.dump());
    const auto answer = w.client->read(std::chrono::seconds(60));
    if (answer.data.find("\"csr\"") == std::string::npos) state.SkipWithError(answer.data.c_str());
  }
}
BENCHMARK(BM_AgentA3GenKeyAndCSR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_Pkcs11ToolAndOpensslReq(benchmark::State& state) {
  World& w = world();
  const std::string module = p11test::kSoftHsmModule;
  p11test::Env env = w.hsm.env();
  env.emplace_back("PKCS11_MODULE_PATH", module);
  int key = 0;
  for (auto _ : state) {
    char id[16];
    std::snprintf(id, sizeof id, "b%03x", ++key);
    const std::string publicKey = (w.dir.path() / "pub.der").string();
    const std::string request = (w.dir.path() / "req.der").string();
    const bool ok =
        p11test::run("pkcs11-tool", {"--module", module, "--token-label", "Bench", "--login", "--pin", p11test::kUserPin,
                                     "--keypairgen", "--key-type", "rsa:2048", "--id", id, "--label", "bench"},
                     env).exitStatus == 0 &&
        p11test::run("pkcs11-tool", {"--module", module, "--token-label", "Bench", "--read-object", "--type",
                                     "pubkey", "--id", id, "-o", publicKey},
                     env).exitStatus == 0 &&
        p11test::run("openssl", {"req", "-new", "-engine", "pkcs11", "-keyform", "engine", "-key",
                                 std::string("pkcs11:token=Bench;id=%") + id[0] + id[1] + "%" + id[2] + id[3] +
                                     ";type=private;pin-value=" + p11test::kUserPin,
                                 "-subj", "/CN=Bench User", "-outform", "DER", "-out", request},
                     env).exitStatus == 0;
    if (!ok) state.SkipWithError("the script failed");
  }
}
BENCHMARK(BM_Pkcs11ToolAndOpensslReq)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
