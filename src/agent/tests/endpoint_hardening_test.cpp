// The real agent under abuse: frames that declare more than they send, messages over the limit,
// peers that stop answering, foreign Host headers, floods of refused upgrades, the listening
// addresses, and running short of descriptors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent_fixture.h"
#include "platform/process.h"
#include "test_identity.h"
#include "utils/client_info.h"
#include "wss_client.h"

namespace agent::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::unique_ptr<WssClient> connectOrFail(unsigned short port, const Headers& headers = {}) {
  auto client = WssClient::connect(port, testIdentity().caPem, "/services", headers);
  EXPECT_TRUE(client) << (client ? "" : client.error().error + " " + client.error().body);
  return client ? std::move(*client) : nullptr;
}

// The default test settings with more members in "agent".
std::string settingsWith(const AgentProcess& agent, const std::string& agentMembers) {
  std::string settings = agent.defaultSettings();
  settings.insert(settings.find(R"("agent":{)") + 9, agentMembers + ",");
  return settings;
}

// A value of /proc/<pid>/status in KiB.
long statusKiB(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// A client's masked frame header that declares `length` payload bytes; by default a whole text
// message.
std::string frameHeader(std::uint64_t length, char finAndOpcode = '\x81') {
  std::string h = {finAndOpcode, '\xff'};  // mask bit + 64-bit length
  for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xff);
  return h + std::string("\x01\x02\x03\x04", 4);  // masking key
}

std::size_t countLines(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(),
                                                [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

const std::string kSmallRequest = R"({"plugin":"none","action":"A","nonce":5})";

class HardeningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agent_ = new AgentProcess();
    writeText(agent_->root / "settings.json", settingsWith(*agent_, R"("maxMessageBytes":1048576,"keepAliveSeconds":2)"));
    ASSERT_TRUE(agent_->start());
    ASSERT_TRUE(agent_->waitReady()) << agent_->stderrText();
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  static void expectServed() {
    auto client = connectOrFail(agent_->port);
    ASSERT_TRUE(client && client->sendText(kSmallRequest));
    EXPECT_THAT(client->read().data, HasSubstr(R"("nonce":5,)"));
  }
  static AgentProcess* agent_;
};
AgentProcess* HardeningTest::agent_ = nullptr;

TEST_F(HardeningTest, MessagesOverTheLimitAreClosedWith1009AndTheAgentServesOn) {
  struct Case {
    std::string name;
    std::string bytes;  // sent raw after the upgrade
  } cases[] = {
      {"a frame declaring 2^62 bytes", frameHeader(std::uint64_t{1} << 62) + "x"},
      {"a frame declaring 16 GiB", frameHeader(std::uint64_t{16} << 30) + "x"},
      {"a frame declaring one byte over the limit", frameHeader(1048577) + "x"},
  };
  long before = statusKiB(agent_->pid(), "VmRSS");
  for (const auto& c : cases) {
    auto client = connectOrFail(agent_->port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendRaw(c.bytes)) << c.name;
    auto in = client->read();
    EXPECT_TRUE(in.closed) << c.name << ": " << in.error;
    EXPECT_EQ(in.closeCode, 1009) << c.name;
  }
  // A message over the limit in two fragments that each stay below it: binary, then its end.
  auto client = connectOrFail(agent_->port);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->sendRaw(frameHeader(600 * 1024, '\x02') + std::string(600 * 1024, 'a') +
                              frameHeader(600 * 1024, '\x80') + "a"));
  auto in = client->read();
  EXPECT_TRUE(in.closed) << in.error;
  EXPECT_EQ(in.closeCode, 1009);
  EXPECT_LT(statusKiB(agent_->pid(), "VmRSS") - before, 16 * 1024);
  expectServed();
}

TEST_F(HardeningTest, AnIdlePeerThatAnswersNoPingIsClosedWhileAnOpenPageStays) {
  auto silent = connectOrFail(agent_->port);  // never reads: pings go unanswered
  auto page = connectOrFail(agent_->port);    // reads, so its WebSocket layer answers pings
  ASSERT_TRUE(silent && page);
  EXPECT_TRUE(page->stayIdle(std::chrono::seconds(5)));
  ASSERT_TRUE(page->sendText(kSmallRequest));
  EXPECT_THAT(page->read().data, HasSubstr(R"("nonce":5,)"));

  auto in = silent->read(std::chrono::seconds(5));
  EXPECT_TRUE(in.data.empty());
  EXPECT_TRUE(in.closed || !in.error.empty());
  EXPECT_NE(in.error, "timed out");
}

TEST_F(HardeningTest, AHostThatDoesNotNameThisMachineIsRefusedLikeAForeignOrigin) {
  const std::string port = std::to_string(agent_->port);
  const Headers upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}};
  struct Case {
    std::string host;
    std::string origin;  // empty: none
    int status;
  } cases[] = {
      {"evil.com", "", 403},
      // A DNS-rebinding page: Origin and Host agree, and name a foreign site.
      {"evil.com:" + port, "https://evil.com:" + port, 403},
      {"localhost.evil.com:" + port, "", 403},
      {"localhost:" + port, "", 101},
      {"127.0.0.1:" + port, "https://127.0.0.1:" + port, 101},
      {"[::1]:" + port, "", 101},
  };
  for (const auto& c : cases) {
    Headers headers = upgrade;
    headers.push_back({"Host", c.host});
    if (!c.origin.empty()) headers.push_back({"Origin", c.origin});
    auto answer = httpsRequest(agent_->port, testIdentity().caPem, "/services", headers);
    EXPECT_EQ(answer.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(answer.body, "request Host \"" + c.host + "\" is not a name of this machine\n");
    }
  }
  EXPECT_GE(countLines(agent_->logLines(), R"(level=error msg="Error on accept conn:request Host \"evil.com\" is not)"), 1u);
}

TEST_F(HardeningTest, NoAnswerNamesTheLibraryItIsBuiltWith) {
  auto hasServerHeader = [](const Headers& headers, std::string& value) {
    for (const auto& [k, v] : headers)
      if (k == "Server" || k == "server") {
        value = v;
        return true;
      }
    return false;
  };
  std::string value;
  for (std::string target : {"/", "/services"}) {
    auto answer = httpsRequest(agent_->port, testIdentity().caPem, target);
    EXPECT_NE(answer.status, 0) << answer.error;
    EXPECT_FALSE(hasServerHeader(answer.headers, value)) << target << ": " << value;
  }
  auto bad = WssClient::connect(agent_->port, testIdentity().caPem, "/services", {{"Sec-WebSocket-Version", "8"}});
  ASSERT_FALSE(bad);
  if (hasServerHeader(bad.error().headers, value)) {
    EXPECT_THAT(value, ::testing::Not(HasSubstr("Beast")));
  }
  auto client = connectOrFail(agent_->port);
  ASSERT_TRUE(client);
  if (hasServerHeader(client->upgradeHeaders(), value)) {
    EXPECT_THAT(value, ::testing::Not(HasSubstr("Beast")));
  }
}

TEST_F(HardeningTest, AFloodOfRefusedUpgradesGrowsTheLogByABoundedAmount) {
  const fs::path log = agent_->work / "websocket-mirelok.log";
  const auto before = fs::file_size(log);
  for (int i = 0; i < 200; ++i)
    httpsRequest(agent_->port, testIdentity().caPem, "/services",
                 {{"Origin", "https://evil.example"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}});
  // At most a burst of ten lines of about 200 bytes, whatever came before in this suite.
  EXPECT_LT(fs::file_size(log) - before, 10u * 256);
  expectServed();
}

TEST_F(HardeningTest, AClientThatShakesHandsAndSendsNoRequestIsClosedAfterTheTimeLimit) {
  // openssl keeps the connection open, sending nothing, until the agent ends it.
  platform::ProcessSpec idle;
  idle.program = "timeout";
  idle.args = {"40", "openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(agent_->port),
               "-servername", "localhost", "-ign_eof", "-quiet"};
  idle.stdinData = "";
  idle.captureStderr = true;
  auto start = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] { return platform::runProcess(idle); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  expectServed();
  auto run = waiting.get();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run) << run.error();
  EXPECT_NE(run->exitStatus, 124) << "the agent never closed the idle connection";
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(20));
  expectServed();
}

TEST_F(HardeningTest, ABarePortListensOnTheLoopbackOnly) {
  // The kernel's table of listening TCP sockets: the agent's port is bound to loopback addresses only.
  std::vector<std::string> bound;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      auto colon = local.rfind(':');
      if (state == "0A" && std::stoul(local.substr(colon + 1), nullptr, 16) == agent_->port)
        bound.push_back(local.substr(0, colon));
    }
  }
  EXPECT_THAT(bound, ::testing::UnorderedElementsAre("0100007F", "00000000000000000000000001000000"));
  if (auto info = utils::GetClientInfo(); info && !info->IPAddress.empty()) {
    EXPECT_FALSE(tcpConnects(info->IPAddress, agent_->port)) << info->IPAddress;
  }
  EXPECT_TRUE(tcpConnects("::1", agent_->port));
}

TEST(HardeningLimitsTest, FramesDeclaringFarMoreThanTheySendCostOnlyWhatArrives) {
  AgentProcess agent;
  writeText(agent.root / "settings.json", settingsWith(agent, R"("maxMessageBytes":68719476736)"));  // 64 GiB
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.waitReady()) << agent.stderrText();
  const long sizeBefore = statusKiB(agent.pid(), "VmSize");
  const long rssBefore = statusKiB(agent.pid(), "VmRSS");
  std::vector<std::unique_ptr<WssClient>> hanging;
  for (int i = 0; i < 4; ++i) {
    hanging.push_back(connectOrFail(agent.port));
    ASSERT_TRUE(hanging.back());
    ASSERT_TRUE(hanging.back()->sendRaw(frameHeader(std::uint64_t{16} << 30) + "x"));
  }
  auto other = connectOrFail(agent.port);
  ASSERT_TRUE(other && other->sendText(kSmallRequest));
  EXPECT_THAT(other->read().data, HasSubstr(R"("nonce":5,)"));
  // Four frames of 16 GiB each hold no more than a few pages, and no address space beyond threads.
  EXPECT_LT(statusKiB(agent.pid(), "VmRSS") - rssBefore, 8 * 1024);
  EXPECT_LT(statusKiB(agent.pid(), "VmSize") - sizeBefore, 256 * 1024);
}

TEST(HardeningLimitsTest, WhenDescriptorsRunShortNewConnectionsAreRefusedAtOnce) {
  AgentProcess agent(AgentSetup{.settingsJson = {}, .versionFile = true, .env = {},
                                .launcher = {"/usr/bin/prlimit", "--nofile=96:96", "--"}});
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.waitReady()) << agent.stderrText();
  std::vector<std::unique_ptr<WssClient>> open;
  int refused = 0;
  for (int i = 0; i < 80; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto client = WssClient::connect(agent.port, testIdentity().caPem);
    // A refusal ends the connection at once; nobody waits for a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (client)
      open.push_back(std::move(*client));
    else
      ++refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(open.size(), 20u);
  // Those already open are served, with the machine's address (the lookup still finds a descriptor).
  ASSERT_TRUE(open.front()->sendText(kSmallRequest));
  auto answer = open.front()->read().data;
  EXPECT_THAT(answer, HasSubstr(R"("nonce":5,)"));
  if (auto info = utils::GetClientInfo(); info && !info->IPAddress.empty()) {
    EXPECT_THAT(answer, HasSubstr(info->IPAddress));
  }
  // Room made, new pages are served again.
  open.resize(open.size() / 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto fresh = connectOrFail(agent.port);
  ASSERT_TRUE(fresh && fresh->sendText(kSmallRequest));
  EXPECT_THAT(fresh->read().data, HasSubstr(R"("nonce":5,)"));
}

TEST(HardeningLimitsTest, TheLogIsTheUsersOnly) {
  AgentProcess agent;
  writeText(agent.work / "websocket-mirelok.log", "");
  fs::permissions(agent.work / "websocket-mirelok.log", fs::perms(0644));
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.waitReady()) << agent.stderrText();
  EXPECT_EQ(agent.terminate(), 0);
  EXPECT_EQ(fs::status(agent.work / "websocket-mirelok.log").permissions() & fs::perms::all, fs::perms(0600));
  fs::remove(agent.work / "websocket-mirelok.log");
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.waitReady()) << agent.stderrText();
  EXPECT_EQ(fs::status(agent.work / "websocket-mirelok.log").permissions() & fs::perms::all, fs::perms(0600));
}

}  // namespace
}  // namespace agent::test
