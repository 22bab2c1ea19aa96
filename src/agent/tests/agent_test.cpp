// The real agent over real TLS: the endpoint's rules, the TLS settings as openssl sees them, the
// Java Web Start launcher against a local https server, and the start-up and stop of the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "agent_fixture.h"
#include "platform/child.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "test_identity.h"
#include "utils/client_info.h"
#include "wss_client.h"

namespace agent::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What every routed answer ends with on this machine.
std::string addressMembers() {
  auto info = utils::GetClientInfo();
  std::string ip = info ? info->IPAddress : "", mac = info ? info->MacAddress : "";
  return R"("ip_address":")" + ip + R"(","mac_address":")" + mac + "\"}";
}

std::unique_ptr<WssClient> connectOrFail(unsigned short port, const Headers& headers = {}) {
  auto client = WssClient::connect(port, testIdentity().caPem, "/services", headers);
  EXPECT_TRUE(client) << (client ? "" : client.error().error + " " + client.error().body);
  return client ? std::move(*client) : nullptr;
}

std::size_t countLines(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(),
                                                [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

class EndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agent_ = new AgentProcess();
    ASSERT_TRUE(agent_->start());
    ASSERT_TRUE(agent_->waitReady()) << agent_->stderrText();
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  static AgentProcess* agent_;
};
AgentProcess* EndpointTest::agent_ = nullptr;

TEST_F(EndpointTest, OnlyServicesUpgradesEveryOtherPathIs404) {
  for (std::string target : {"/", "/services/", "/servicesx", "/index.html"}) {
    auto client = WssClient::connect(agent_->port, testIdentity().caPem, target);
    ASSERT_FALSE(client) << target;
    EXPECT_EQ(client.error().status, 404) << target;
    auto plain = httpsRequest(agent_->port, testIdentity().caPem, target);
    EXPECT_EQ(plain.status, 404);
    EXPECT_EQ(plain.body, "404 page not found\n");
  }
  EXPECT_TRUE(WssClient::connect(agent_->port, testIdentity().caPem, "/services?page=1"));
}

TEST_F(EndpointTest, RequestsThatAreNoUpgradeAreRefused) {
  struct Case {
    std::string method;
    Headers headers;
    int status;
  } cases[] = {
      {"GET", {}, 426},
      {"POST", {}, 405},
      {"GET", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
               {"Sec-WebSocket-Version", "8"}}, 400},
      {"GET", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "abc"},
               {"Sec-WebSocket-Version", "13"}}, 400},
  };
  for (const auto& c : cases) {
    auto answer = httpsRequest(agent_->port, testIdentity().caPem, "/services", c.headers, c.method);
    EXPECT_EQ(answer.status, c.status) << c.method;
  }
}

TEST_F(EndpointTest, OriginMustBeTheHostOrAnAllowedPattern) {
  const std::string host = "localhost:" + std::to_string(agent_->port);
  struct Case {
    std::optional<std::string> origin;
    bool accepted;
  } cases[] = {
      {std::nullopt, true},
      {"https://" + host, true},
      {"https://LOCALHOST:" + std::to_string(agent_->port), true},
      {"https://shop.allowed.example", true},
      {"https://page7.test", true},
      {"https://page77.test", false},
      {"https://allowed.example", false},
      {"https://localhost:1", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    Headers headers;
    if (c.origin) headers.push_back({"Origin", *c.origin});
    auto client = WssClient::connect(agent_->port, testIdentity().caPem, "/services", headers);
    EXPECT_EQ(bool(client), c.accepted) << c.origin.value_or("(none)");
    if (!client && !c.accepted) {
      EXPECT_EQ(client.error().status, 403) << *c.origin;
    }
  }
  auto refused = httpsRequest(agent_->port, testIdentity().caPem, "/services",
                              {{"Origin", "https://evil.example"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "request Origin \"evil.example\" is not authorized for Host \"" + host + "\"\n");
  EXPECT_GE(countLines(agent_->logLines(), R"(level=error msg="Error on accept conn:request Origin \"evil.example\")"), 1u);
}

TEST_F(EndpointTest, AnswersCarryActionNonceAndTheMachinesAddresses) {
  struct Case {
    std::string request;
    std::string answerStart;
  } cases[] = {
      {R"({"plugin":"listener-finger","action":"Plugin.GetVersion","nonce":7})",
       R"({"action":"Plugin.GetVersion","content":{"mirelok":"2.0.0","plugin":"2.0.0"},"error":{},"hash":"","nonce":7,)"},
      {R"({"plugin":"listener-crypto","action":"Plugin.GetVersion","nonce":-3,"hash":"h1"})",
       R"({"action":"Plugin.GetVersion","content":{"mirelok":"2.0.0","plugin":"2.0.0","dravik":"1.2.8"},"error":{},)"
       R"("hash":"","nonce":-3,)"},
      {R"({"plugin":"listener-nothing","action":"Plugin.X","nonce":9,"hash":"kept?"})",
       R"({"action":"Plugin.X","error":{"id":400,"message":"this plugin not exists."},"hash":"","nonce":9,)"},
      {R"({"plugin":"Listener-Crypto","action":"Plugin.GetVersion","nonce":1})",
       R"({"action":"Plugin.GetVersion","error":{"id":400,"message":"this plugin not exists."},"hash":"","nonce":1,)"},
      {R"({"plugin":"listener-sanquil","action":"Plugin.GetVersion","nonce":2})",
       R"({"action":"Plugin.GetVersion","error":{"id":400,"message":"this action not exists."},"hash":"","nonce":2,)"},
      {R"({"PLUGIN":"listener-sanquil","Action":"Plugin.Nothing","nonce":3,"ip_address":"6.6.6.6","mac_address":"x"})",
       R"({"action":"Plugin.Nothing","error":{"id":400,"message":"this action not exists."},"hash":"","nonce":3,)"},
  };
  auto client = connectOrFail(agent_->port);
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    ASSERT_TRUE(client->sendText(c.request));
    auto in = client->read();
    EXPECT_TRUE(in.text);
    EXPECT_EQ(in.data, c.answerStart + addressMembers()) << c.request;
  }
}

TEST_F(EndpointTest, BinaryRequestsAndBackToBackRequestsAreAnsweredInOrderAsText) {
  auto client = connectOrFail(agent_->port);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->sendBinary(R"({"plugin":"p","action":"A","nonce":1})"));
  ASSERT_TRUE(client->sendText(R"({"plugin":"p","action":"A","nonce":2})"));
  ASSERT_TRUE(client->sendText(R"({"plugin":"p","action":"A","nonce":3})"));
  for (int nonce = 1; nonce <= 3; ++nonce) {
    auto in = client->read();
    EXPECT_TRUE(in.text);
    EXPECT_THAT(in.data, HasSubstr("\"nonce\":" + std::to_string(nonce) + ","));
  }
}

TEST_F(EndpointTest, AMessageOfTensOfMebibytesIsReadWhole) {
  auto client = connectOrFail(agent_->port);
  ASSERT_TRUE(client);
  std::string big(24 * 1024 * 1024, 'a');
  ASSERT_TRUE(client->sendText(R"({"plugin":"none","action":"A","nonce":5,"content":")" + big + "\"}"));
  auto in = client->read(std::chrono::seconds(30));
  EXPECT_THAT(in.data, StartsWith(R"({"action":"A","error":{"id":400,"message":"this plugin not exists."},"hash":"","nonce":5,)"));
}

TEST_F(EndpointTest, AnUndecodableMessageClosesTheConnectionWith1007) {
  for (std::string message : {"garbage", R"({"nonce":1.5})", R"({"nonce":"17"})", R"({"content":{}})", "{} {}", ""}) {
    auto client = connectOrFail(agent_->port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendText(message));
    auto in = client->read();
    EXPECT_TRUE(in.closed) << message << " " << in.data << in.error;
    EXPECT_EQ(in.closeCode, 1007) << message;
    EXPECT_EQ(in.closeReason, "failed to unmarshal JSON");
  }
  // The agent serves on.
  auto client = connectOrFail(agent_->port);
  ASSERT_TRUE(client && client->sendText(R"({"plugin":"x","nonce":1})"));
  EXPECT_FALSE(client->read().data.empty());
}

TEST_F(EndpointTest, ClientsThatNeverFinishTheirHandshakeOrVanishDoNotStopOthers) {
  std::vector<platform::TcpConnection> silent;
  for (int i = 0; i < 20; ++i)
    if (auto c = platform::TcpConnection::connectLoopback(agent_->port)) silent.push_back(std::move(*c));
  for (int i = 0; i < 5; ++i) {
    auto vanishing = connectOrFail(agent_->port);
    ASSERT_TRUE(vanishing);
    vanishing->sendText(R"({"plugin":"x","nonce":1})");
  }  // dropped without a close frame
  auto client = connectOrFail(agent_->port);
  ASSERT_TRUE(client && client->sendText(R"({"plugin":"x","nonce":11})"));
  EXPECT_THAT(client->read().data, HasSubstr("\"nonce\":11,"));
}

// ---- TLS settings, checked by openssl s_client ----

struct TlsCase {
  std::vector<std::string> options;
  bool connects;
  std::string expected;  // text in s_client's output when it connects
};

TEST_F(EndpointTest, TlsProtocolsSuitesAndGroupsAreTheAgreedOnes) {
  const TlsCase cases[] = {
      {{"-tls1"}, false, ""},
      {{"-tls1_1"}, false, ""},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-SHA"}, false, ""},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256:AES128-SHA"}, false, ""},
      {{"-tls1_3", "-groups", "X25519"}, false, ""},
      {{"-tls1_2", "-cipher", "AES256-SHA:AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES256-GCM-SHA384"}, true,
       "Cipher is ECDHE-RSA-AES256-GCM-SHA384"},
      {{"-tls1_2", "-cipher", "AES256-SHA:AES256-GCM-SHA384"}, true, "Cipher is AES256-GCM-SHA384"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-groups", "P-256:P-521"}, true, "521 bits"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-groups", "X25519:P-384"}, true, "384 bits"},
      {{"-tls1_3"}, true, "TLSv1.3"},
      {{"-alpn", "h2,http/1.1"}, true, "ALPN protocol: http/1.1"},
  };
  for (const auto& c : cases) {
    platform::ProcessSpec processSpec;
    processSpec.program = "openssl";
    processSpec.args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(agent_->port), "-servername", "localhost"};
    processSpec.args.insert(processSpec.args.end(), c.options.begin(), c.options.end());
    processSpec.stdinData = "";
    processSpec.captureStderr = true;
    auto run = platform::runProcess(processSpec);
    ASSERT_TRUE(run) << run.error();
    std::string out = run->stdoutText + run->stderrText;
    bool connected = run->exitStatus == 0 && out.find("Cipher is (NONE)") == std::string::npos;
    std::string label = ::testing::PrintToString(c.options);
    EXPECT_EQ(connected, c.connects) << label << "\n" << out;
    if (c.connects) {
      EXPECT_THAT(out, HasSubstr(c.expected)) << label;
    }
  }
}

// ---- Java Web Start ----

class JnlpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new fs::path(fs::temp_directory_path() / ("mirelok-jnlp-site-" + std::to_string(::getpid())));
    fs::create_directories(*site_);
    const auto& id = testIdentity();
    writeText(*site_ / "cert.pem", id.certPem);
    writeText(*site_ / "key.pem", id.plainKeyPem);
    writeText(*site_ / "launch.jnlp", "<jnlp processSpec=\"1.0+\"></jnlp>\n");
    platform::ProcessSpec processSpec;
    processSpec.program = "/usr/bin/python3";
    processSpec.args = {std::string(MIRELOK_SOURCE_DIR) + "/src/agent/tests/https_server.py", site_->string(),
                 (*site_ / "cert.pem").string(), (*site_ / "key.pem").string(), (*site_ / "port").string()};
    auto child = platform::Child::start(processSpec);
    ASSERT_TRUE(child) << child.error();
    server_ = new platform::Child(std::move(*child));
    for (int i = 0; i < 500 && !fs::exists(*site_ / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sitePort_ = std::stoi(readText(*site_ / "port"));

    agent_ = new AgentProcess(AgentSetup{
        .settingsJson = {}, .versionFile = true,
        .env = {{"JAVAWS_RECORD", (*site_ / "javaws-record").string()},
                {"JAVAWS_EXIT_FILE", (*site_ / "javaws-exit").string()},
                {"JAVAWS_WAIT_FOR", (*site_ / "gate").string()}},
        .launcher = {}});
    writeText(*site_ / "gate", "");
    ASSERT_TRUE(agent_->start());
    ASSERT_TRUE(agent_->waitReady()) << agent_->stderrText();
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete server_;
    std::error_code ec;
    fs::remove_all(*site_, ec);
    delete site_;
  }
  void SetUp() override {
    std::error_code ec;
    fs::remove(*site_ / "javaws-record", ec);
    writeText(*site_ / "javaws-exit", "0");
    writeText(*site_ / "gate", "");
  }
  static std::string url(const std::string& path) { return "https://localhost:" + std::to_string(sitePort_) + path; }
  static std::string launch(WssClient& client, const std::string& content, int nonce) {
    client.sendText(R"({"plugin":"jnlp","action":"Plugin.GetVersion","nonce":)" + std::to_string(nonce) +
                    R"(,"content":")" + content + "\"}");
    return client.read(std::chrono::seconds(30)).data;
  }

  static fs::path* site_;
  static platform::Child* server_;
  static int sitePort_;
  static AgentProcess* agent_;
};
fs::path* JnlpTest::site_ = nullptr;
platform::Child* JnlpTest::server_ = nullptr;
int JnlpTest::sitePort_ = 0;
AgentProcess* JnlpTest::agent_ = nullptr;

TEST_F(JnlpTest, ALaunchFileFromATrustedHostIsSavedAndHandedToJavaws) {
  auto client = connectOrFail(agent_->port);
  ASSERT_TRUE(client);
  EXPECT_EQ(launch(*client, url("/launch.jnlp"), 4),
            R"({"action":"Plugin.GetVersion","error":{},"hash":"","nonce":4,)" + addressMembers());
  EXPECT_EQ(readText(agent_->work / "Pelloran.jnlp"), "<jnlp processSpec=\"1.0+\"></jnlp>\n");
  EXPECT_EQ(readText(*site_ / "javaws-record"), "Pelloran.jnlp\n--\n<jnlp processSpec=\"1.0+\"></jnlp>\n");
  auto lines = agent_->logLines();
  EXPECT_EQ(countLines(lines, "msg=\"starting routine jnlp\""), countLines(lines, "msg=\"jnlp file running...\""));
}

TEST_F(JnlpTest, FailuresAnswer400WithTheirReason) {
  struct Case {
    std::string content;
    std::string javawsExit;
    std::string messageStart;
  } cases[] = {
      {url("/launch.jnlp"), "3", "Error when executing the javaws command: exit status 3"},
      {"http://localhost:" + std::to_string(sitePort_) + "/launch.jnlp", "0", "Error downloading the file:  refused URL"},
      {"https://untrusted.example/launch.jnlp", "0", "Error downloading the file:  refused URL"},
      {"", "0", "Error downloading the file:  "},
      {url("/redirect-http"), "0", "Error downloading the file:  Get "},
  };
  auto client = connectOrFail(agent_->port);
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    writeText(*site_ / "javaws-exit", c.javawsExit);
    auto answer = launch(*client, c.content, 1);
    EXPECT_THAT(answer, StartsWith(R"({"action":"Plugin.GetVersion","error":{"id":400,"message":")" + c.messageStart))
        << c.content;
  }
}

TEST_F(JnlpTest, A404PageIsSavedAndLaunchedAnyway) {
  auto client = connectOrFail(agent_->port);
  ASSERT_TRUE(client);
  EXPECT_THAT(launch(*client, url("/missing.jnlp"), 2), HasSubstr(R"("error":{})"));
  EXPECT_THAT(readText(agent_->work / "Pelloran.jnlp"), HasSubstr("404"));
}

TEST_F(JnlpTest, LongLaunchesHoldUpOnlyTheirOwnConnections) {
  fs::remove(*site_ / "gate");
  std::vector<std::unique_ptr<WssClient>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(connectOrFail(agent_->port));
    ASSERT_TRUE(busy.back());
    busy.back()->sendText(R"({"plugin":"jnlp","action":"A","nonce":)" + std::to_string(i) + R"(,"content":")" +
                          url("/launch.jnlp") + "\"}");
  }
  auto other = connectOrFail(agent_->port);
  ASSERT_TRUE(other);
  other->sendText(R"({"plugin":"listener-finger","action":"Plugin.GetVersion","nonce":9})");
  EXPECT_THAT(other->read().data, HasSubstr(R"("nonce":9,)"));
  writeText(*site_ / "gate", "");
  for (int i = 0; i < 3; ++i)
    EXPECT_THAT(busy[static_cast<std::size_t>(i)]->read(std::chrono::seconds(30)).data,
                HasSubstr(R"("error":{},"hash":"","nonce":)" + std::to_string(i) + ","));
}

// ---- start-up and stop ----

TEST(AgentLifecycleTest, ServesUntilTerminatedAndLogsConnectionsOnce) {
  AgentProcess agent;
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.waitReady()) << agent.stderrText();
  {
    auto first = connectOrFail(agent.port);
    ASSERT_TRUE(first);
    first->sendText(R"({"plugin":"x","nonce":1})");
    first->read();
    first->close(1000);
    auto second = connectOrFail(agent.port);
    ASSERT_TRUE(second);
    second->sendText(R"({"plugin":"x","nonce":1})");
    second->read();
    second->close(1001);
  }
  EXPECT_EQ(agent.terminate(), 0);
  auto lines = agent.logLines();
  EXPECT_THAT(lines.front(), HasSubstr("level=info msg=\"websocket-mirelok listening on: localhost:" + std::to_string(agent.port) +
                                       "\" app=websocket-mirelok"));
  EXPECT_EQ(countLines(lines, "msg=\"Client connected from ip: "), 1u);
  EXPECT_EQ(countLines(lines, "msg=\"Client disconnected from ip: "), 1u);
  EXPECT_THAT(lines[lines.size() - 2], HasSubstr("level=fatal msg=\"Terminating: terminated\""));
  EXPECT_THAT(lines.back(), HasSubstr("level=info msg=\"websocket-mirelok closed\""));
}

TEST(AgentLifecycleTest, OnlyAPageClosingWith1000IsLoggedAsDisconnectedHoweverItsConnectionEnds) {
  AgentProcess agent;
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.waitReady()) << agent.stderrText();
  // A masked close frame with status 1000 (mask key zero), written past the WebSocket layer.
  const std::string close1000("\x88\x82\x00\x00\x00\x00\x03\xe8", 8);
  struct Case {
    std::string name;
    std::function<void(WssClient&)> end;
    bool logged;
  } cases[] = {
      {"closing handshake 1000", [](WssClient& c) { c.close(1000); }, true},
      // Browsers may drop the connection without a TLS close_notify after the closing handshake.
      {"1000, then the connection dropped",
       [&](WssClient& c) {
         c.sendRaw(close1000);
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
       },
       true},
      {"closing handshake 1001", [](WssClient& c) { c.close(1001); }, false},
      {"dropped without a close frame", [](WssClient&) {}, false},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    {
      auto client = connectOrFail(agent.port);
      ASSERT_TRUE(client);
      client->sendText(R"({"plugin":"x","nonce":1})");
      client->read();
      c.end(*client);
    }
    if (c.logged) ++expected;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (countLines(agent.logLines(), "msg=\"Client disconnected from ip: ") < expected &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a line that should not come has time to
    EXPECT_EQ(countLines(agent.logLines(), "msg=\"Client disconnected from ip: "), expected) << c.name;
  }
  EXPECT_EQ(agent.terminate(), 0);
}

TEST(AgentLifecycleTest, ASecondCopyOnATakenPortEndsQuietly) {
  AgentProcess first;
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.waitReady());
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{std::to_string(first.port)}}, {{"127.0.0.1:" + std::to_string(first.port), "extra"}}, {{"::1"}}};
  for (const auto& c : cases) {
    AgentProcess second;
    ASSERT_TRUE(second.start(c.args));
    EXPECT_EQ(second.waitExit(), 0) << c.args.front();
    EXPECT_TRUE(second.logLines().empty()) << c.args.front();
  }
  EXPECT_EQ(first.terminate(), 0);
}

TEST(AgentLifecycleTest, AMissingOrMalformedVersionFileStopsTheStartWithoutALog) {
  for (std::string content : {std::string(), std::string("{\"VarFileInfo\":{\"Translation\":{\"LangID\":\"zz\"}}}")}) {
    AgentProcess agent(AgentSetup{.settingsJson = {}, .versionFile = false, .env = {}, .launcher = {}});
    if (!content.empty()) writeText(agent.work / "versioninfo.json", content);
    ASSERT_TRUE(agent.start());
    auto status = agent.waitExit();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_FALSE(agent.stderrText().empty());
    EXPECT_FALSE(fs::exists(agent.work / "websocket-mirelok.log"));
  }
}

TEST(AgentLifecycleTest, AnUnusableTlsIdentityEndsWithPanicError) {
  const auto& id = testIdentity();
  struct Case {
    std::string passphrase;
    std::string error;
  } cases[] = {
      {"11a1b2c3d4e5f60718293a4b5c00", "tls: failed to parse private key"},
      {"1234", "tls: the key passphrase must be 28 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    AgentProcess agent;
    std::string settings = agent.defaultSettings();
    settings.replace(settings.find(id.passphraseHex), id.passphraseHex.size(), c.passphrase);
    writeText(agent.root / "settings.json", settings);
    ASSERT_TRUE(agent.start());
    EXPECT_EQ(agent.waitExit(), 0);
    auto lines = agent.logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("level=error msg=\"panic error" + c.error + "\""));
    EXPECT_THAT(lines[0], ::testing::Not(HasSubstr(c.passphrase)));
  }
}

}  // namespace
}  // namespace agent::test
