// The agent's pieces without the network: origin rule, address rule, routing and answer rules,
// the connection log rule, the version file, the TLS identity, the worker pool, the URL rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/download.h"
#include "agent/handler.h"
#include "agent/origin.h"
#include "agent/server.h"
#include "agent/startup.h"
#include "agent/tls_identity.h"
#include "agent/version_info.h"
#include "agent/elastic_threads.h"
#include "platform/process.h"
#include "test_identity.h"
#include "wss_client.h"
#include "utils/json.h"

namespace agent {
namespace {

using ::testing::HasSubstr;

TEST(OriginTest, NoOriginTheSameHostOrAnAllowedPatternIsAccepted) {
  const std::vector<std::string> patterns = {"*.allowed.example", "page?.test:8443", "exact.example"};
  struct Case {
    std::optional<std::string> origin;
    std::string host;
    bool accepted;
  } cases[] = {
      {std::nullopt, "localhost:22501", true},
      {"https://localhost:22501", "localhost:22501", true},
      {"https://LocalHost:22501", "localhost:22501", true},
      {"https://localhost:22502", "localhost:22501", false},
      {"https://a.b.allowed.example", "localhost:22501", true},
      {"https://ALLOWED.allowed.example", "localhost:22501", true},
      {"https://allowed.example", "localhost:22501", false},
      {"https://page1.test:8443", "localhost:22501", true},
      {"https://page12.test:8443", "localhost:22501", false},
      {"https://page1.test", "localhost:22501", false},
      {"https://exact.example/some/path", "localhost:22501", true},
      {"https://user@exact.example", "localhost:22501", true},
      {"null", "localhost:22501", false},
      {"", "localhost:22501", false},
  };
  for (const auto& c : cases) {
    auto result = checkOrigin(c.origin ? &*c.origin : nullptr, c.host, patterns);
    EXPECT_EQ(result.has_value(), c.accepted) << c.origin.value_or("(none)");
  }
}

TEST(OriginTest, TheRefusalNamesOriginHostAndRequestHost) {
  std::string origin = "https://evil.example:444";
  auto result = checkOrigin(&origin, "localhost:22501", {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), R"(request Origin "evil.example:444" is not authorized for Host "localhost:22501")");
}

TEST(OriginTest, PatternsMatchSchemeHostAndPortEachOnItsOwn) {
  struct Case {
    const char* pattern;
    const char* origin;
    bool match;
  } cases[] = {
      // '*' in the port stands for a port number only.
      {"localhost:*", "https://localhost:8080", true},
      {"localhost:*", "http://localhost:3000", true},
      {"localhost:*", "https://localhost", true},
      {"localhost:*", "https://localhost:8080.evil.com", false},
      {"localhost:*", "https://localhost.evil.com:8080", false},
      {"localhost:*", "https://evil.com", false},
      {"localhost:80*", "http://localhost:8080", true},
      {"localhost:80*", "http://localhost:9080", false},
      // '*' in the host never reaches into the port; no port in the pattern is the default one.
      {"localhost*", "https://localhost.evil.com", true},
      {"localhost*", "https://localhost:8080", false},
      {"*.example.com", "https://a.example.com", true},
      {"*.example.com", "https://a.b.example.com", true},
      {"*.example.com", "https://a.example.com:443", true},
      {"*.example.com", "https://a.example.com:8443", false},
      {"*.example.com", "https://example.com", false},
      {"*.example.com", "https://evil.com?.example.com", false},
      {"*.example.com", "https://a.example.com.evil.com", false},
      {"*", "https://anything.test", true},
      {"*", "https://anything.test:8443", false},
      {"*:*", "https://anything.test:8443", true},
      {"page?.test", "https://PAGE1.test", true},
      {"page?.test", "https://page12.test", false},
      // A scheme in the pattern must match too.
      {"https://*.example.com", "https://a.example.com", true},
      {"https://*.example.com", "http://a.example.com", false},
      {"http*://shop.example", "http://shop.example", true},
      {"[::1]:*", "http://[::1]:5000", true},
      {"[::1]:*", "http://[::2]:5000", false},
      // Origins that are no origins match nothing.
      {"*", "null", false},
      {"*:*", "https://localhost:*", false},
      {"", "https://localhost", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matchOriginPattern(c.pattern, c.origin), c.match) << c.pattern << " " << c.origin;
}

TEST(OriginTest, TheDevelopmentPatternsRefuseALookAlikeOrigin) {
  const std::vector<std::string> patterns = {"localhost:*", "127.0.0.1:*"};
  std::string lookAlike = "https://localhost:8080.evil.com";
  auto refused = checkOrigin(&lookAlike, "localhost:22501", patterns);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("failed to parse Origin header"));
  std::string page = "https://127.0.0.1:8443";
  EXPECT_TRUE(checkOrigin(&page, "localhost:22501", patterns));
}

TEST(HostTest, OnlyNamesOfThisMachinePass) {
  const std::vector<std::string> serverNames = {"127.0.0.1", "localhost", "agent.example.com", "*.svc.example"};
  struct Case {
    std::string host;
    bool accepted;
  } cases[] = {
      {"localhost:22501", true},     {"LOCALHOST", true},            {"localhost.:22501", true},
      {"127.0.0.1:1", true},         {"[::1]:22501", true},          {"agent.example.com:22501", true},
      {"x.svc.example", true},       {"evil.com:22501", false},      {"evil.com", false},
      {"localhost.evil.com", false}, {"127.0.0.1.evil.com", false},  {"a.b.svc.example", false},
      {"svc.example", false},        {"localhost:abc", false},       {"[::1", false},
      {"", false},                   {"[::2]:22501", false},         {"0.0.0.0:22501", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkHost(c.host, serverNames).has_value(), c.accepted) << c.host;
  auto refused = checkHost("evil.com:22501", serverNames);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(request Host "evil.com:22501" is not a name of this machine)");
}

TEST(StartupTest, ABarePortListensOnTheLoopbackOnlyAndAHostIsUsedAsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string address;
    std::vector<std::string> binds;
    bool exposed;
  } cases[] = {
      {{}, "localhost:22501", {"127.0.0.1:22501", "[::1]:22501"}, false},
      {{"23000"}, "localhost:23000", {"127.0.0.1:23000", "[::1]:23000"}, false},
      {{":23000"}, ":23000", {":23000"}, true},
      {{"0.0.0.0:23000"}, "0.0.0.0:23000", {"0.0.0.0:23000"}, true},
      {{"192.168.1.5:23000", "extra"}, "192.168.1.5:23000", {"192.168.1.5:23000"}, true},
      {{"127.0.0.1:23000", "extra"}, "127.0.0.1:23000", {"127.0.0.1:23000"}, false},
      {{"[::1]:23000"}, "[::1]:23000", {"[::1]:23000"}, false},
      {{"localhost:23000"}, "localhost:23000", {"localhost:23000"}, false},
      {{"::1"}, "::1", {"::1"}, true},
  };
  for (const auto& c : cases) {
    auto plan = listenPlan(c.args);
    EXPECT_EQ(plan.address, c.address);
    EXPECT_EQ(plan.binds, c.binds) << c.address;
    EXPECT_EQ(plan.exposed, c.exposed) << c.address;
  }
}

// ---- routing ----

class RecordingService {
 public:
  utils::MessageRequest seen;
  utils::MessageResponse answer;
  utils::MessageResponse serve(const utils::MessageRequest& r) {
    seen = r;
    return answer;
  }
};

class FakeApp final : public App {
 public:
  RecordingService jnlp, biometric, certificate, sanquil;
  std::string lastRoute;
  utils::MessageResponse ExecuteJNLP(const utils::Context&, const utils::MessageRequest& r) override {
    lastRoute = "jnlp";
    return jnlp.serve(r);
  }
  utils::MessageResponse ProcessBiometric(const utils::Context&, const utils::MessageRequest& r) override {
    lastRoute = "biometric";
    return biometric.serve(r);
  }
  utils::MessageResponse ProcessCertificate(const utils::Context&, const utils::MessageRequest& r) override {
    lastRoute = "certificate";
    return certificate.serve(r);
  }
  utils::MessageResponse ProcessMessage(const utils::Context&, const utils::MessageRequest& r) override {
    lastRoute = "sanquil";
    return sanquil.serve(r);
  }
};

struct RoutingFixture : ::testing::Test {
  std::shared_ptr<utils::MemoryLogSink> sink = std::make_shared<utils::MemoryLogSink>();
  FakeApp app;
  Handler handler{utils::NewLogger("websocket-mirelok", sink, false), app, {}, "2.0.0",
                  [] { return std::expected<utils::ClientInfo, std::string>(utils::ClientInfo{"10.1.2.3", "aa:bb"}); }};
  ConnectionPeer peer{"10.1.2.3", "aa:bb"};

  std::string answer(const std::string& message) {
    auto outcome = handler.handleMessage(message, peer, {});
    return outcome.answer.value_or("(closed 1007)");
  }
};

TEST_F(RoutingFixture, EachPluginReachesItsOperationAndAnythingElseIs400) {
  struct Case {
    std::string plugin;
    std::string route;
  } cases[] = {{"jnlp", "jnlp"},
               {"listener-crypto", "certificate"},
               {"listener-finger", "biometric"},
               {"listener-sanquil", "sanquil"},
               {"listener-Crypto", ""},
               {"", ""}};
  for (const auto& c : cases) {
    app.lastRoute.clear();
    auto text = answer(R"({"plugin":")" + c.plugin + R"(","action":"Plugin.X","nonce":5})");
    EXPECT_EQ(app.lastRoute, c.route) << c.plugin;
    if (c.route.empty()) {
      EXPECT_EQ(text, R"({"action":"Plugin.X","error":{"id":400,"message":"this plugin not exists."},"hash":"","nonce":5,)"
                      R"("ip_address":"10.1.2.3","mac_address":"aa:bb"})");
    }
  }
}

TEST_F(RoutingFixture, AForwardedAnswerKeepsHashAndContentAndGetsTheRequestsActionNonceAndPair) {
  app.certificate.answer.Content = std::vector<std::string>{"a", "<b>"};
  app.certificate.answer.Hash = "H";
  app.certificate.answer.Action = "ignored";
  app.certificate.answer.Nonce = 99;
  app.certificate.answer.IPAddress = "9.9.9.9";
  auto text = answer(R"({"plugin":"listener-crypto","action":"Plugin.List","nonce":-1,"hash":"H",)"
                     R"("ip_address":"6.6.6.6","mac_address":"evil"})");
  EXPECT_EQ(text, R"({"action":"Plugin.List","content":["a","\u003cb\u003e"],"error":{},"hash":"H","nonce":-1,)"
                  R"("ip_address":"10.1.2.3","mac_address":"aa:bb"})");
  // The service sees the machine's pair, not the page's.
  EXPECT_EQ(app.certificate.seen.IPAddress, "10.1.2.3");
  EXPECT_EQ(app.certificate.seen.MacAddress, "aa:bb");
}

TEST_F(RoutingFixture, OnlyGetVersionAnswersWithVersionsContentGetTheAgentVersion) {
  struct Case {
    std::string action;
    utils::Any content;
    std::string expectedContent;
  } cases[] = {
      {"Plugin.GetVersion", utils::Versions{"", "2.0.0", "1.2.8"}, R"({"mirelok":"2.0.0","plugin":"2.0.0","dravik":"1.2.8"})"},
      {"Plugin.GetVersion", utils::Versions{"9.9", "1.0", ""}, R"({"mirelok":"2.0.0","plugin":"1.0"})"},
      {"Plugin.Other", utils::Versions{"", "1.0", ""}, R"({"plugin":"1.0"})"},
      {"Plugin.GetVersion", std::string("2.0.0"), R"("2.0.0")"},
      {"plugin.getversion", utils::Versions{"", "1.0", ""}, R"({"plugin":"1.0"})"},
  };
  for (const auto& c : cases) {
    app.biometric.answer = {};
    app.biometric.answer.Content = c.content;
    auto text = answer(R"({"plugin":"listener-finger","action":")" + c.action + R"(","nonce":7})");
    EXPECT_THAT(text, HasSubstr(R"("content":)" + c.expectedContent + R"(,"error":{})")) << c.action;
  }
}

TEST_F(RoutingFixture, AnAnswerThatCannotBeEncodedBecomes500) {
  app.biometric.answer.Content = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(answer(R"({"plugin":"listener-finger","action":"A","nonce":3})"),
            R"({"action":"","error":{"id":500,"message":"error on parsing response"},"hash":"","nonce":0})");
  auto lines = sink->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("level=error"));
}

TEST_F(RoutingFixture, UndecodableMessagesAreNotAnswered) {
  for (std::string message : {"", "[]", "{\"nonce\":1e3}", "{\"content\":5}", "{}x"})
    EXPECT_FALSE(handler.handleMessage(message, peer, {}).answer) << message;
}

class RecordingMessageService final : public utils::MessageService {
 public:
  RecordingService record;
  utils::MessageResponse ProcessMessage(const utils::Context&, const utils::MessageRequest& r) override {
    return record.serve(r);
  }
};

TEST(RouterTest, ForwardsToBuiltInServicesAndAnswersMissingOnesAsUnknownPlugins) {
  auto log = utils::NewLogger("websocket-mirelok", std::make_shared<utils::MemoryLogSink>(), false);
  RecordingMessageService biometric, machineIdentity;
  biometric.record.answer.Content = std::string("from biometric");
  biometric.record.answer.Hash = "H";
  JnlpLauncher jnlp(log, DownloadPolicy{});
  Router router(log, /*certificate=*/nullptr, &biometric, machineIdentity, jnlp);

  utils::MessageRequest request;
  request.Plugin = "listener-finger";
  request.Action = "Plugin.GetVersion";
  request.Hash = "H";
  request.Content = R"({"x":1})";
  auto forwarded = router.ProcessBiometric(utils::Context{}, request);
  EXPECT_EQ(biometric.record.seen.Content, request.Content);
  EXPECT_EQ(forwarded.Hash, "H");
  EXPECT_EQ(forwarded.Error.StatusCode, 0);

  auto missing = router.ProcessCertificate(utils::Context{}, request);
  EXPECT_EQ(missing.Error.StatusCode, 400);
  EXPECT_EQ(missing.Error.Message, "this plugin not exists.");
  EXPECT_EQ(missing.Hash, "");
}

TEST(ConnectionLogTest, ConnectedIsLoggedOnlyWhenThePairChanges) {
  auto sink = std::make_shared<utils::MemoryLogSink>();
  FakeApp app;
  std::vector<std::expected<utils::ClientInfo, std::string>> infos = {
      std::unexpected(std::string("no route")),  // still the initial empty pair: nothing
      utils::ClientInfo{"10.0.0.1", "aa"},       // changed: logged
      utils::ClientInfo{"10.0.0.1", "aa"},       // same: nothing
      utils::ClientInfo{"10.0.0.1", "bb"},       // MAC changed: logged
  };
  std::size_t next = 0;
  Handler handler(utils::NewLogger("websocket-mirelok", sink, false), app, {}, "2.0.0", [&] { return infos[next++]; });
  for (std::size_t i = 0; i < infos.size(); ++i) handler.connectionOpened();
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr(R"(level=error msg="Error on get ip address:no route")"));
  EXPECT_THAT(lines[1], HasSubstr(R"(msg="Client connected from ip: '10.0.0.1' - mac: 'aa'")"));
  EXPECT_THAT(lines[2], HasSubstr(R"(msg="Client connected from ip: '10.0.0.1' - mac: 'bb'")"));
}

// ---- version file ----

TEST(VersionInfoTest, CodesAreNumbersOrHexTextsOf16Bits) {
  struct Case {
    std::string translation;
    bool ok;
    std::uint16_t lang;
  } cases[] = {{R"({"LangID":1046,"CharsetID":1200})", true, 1046},
               {R"({"LangID":"0416","CharsetID":"04B0"})", true, 0x0416},
               {R"({"langid":"ffff"})", true, 0xffff},
               {R"({"LangID":"10000"})", false, 0},
               {R"({"LangID":"00409"})", true, 0x0409},
               {R"({"LangID":"0000"})", true, 0},
               {R"({"LangID":65536})", false, 0},
               {R"({"LangID":"04x6"})", false, 0},
               {R"({"LangID":true})", false, 0},
               {R"({"LangID":-1})", false, 0}};
  for (const auto& c : cases) {
    VersionInfo info;
    auto result = utils::FromJSON(R"({"StringFileInfo":{"ProductVersion":"2.0.3"},"VarFileInfo":{"Translation":)" +
                                      c.translation + "}}",
                                  &info);
    EXPECT_EQ(result.has_value(), c.ok) << c.translation;
    if (c.ok) {
      EXPECT_EQ(info.VarFileInfo.Translation.LangID.value, c.lang);
      EXPECT_EQ(info.StringFileInfo.ProductVersion, "2.0.3");
    }
  }
}

TEST(VersionInfoTest, TheShippedFileDecodes) {
  auto info = readVersionInfo(std::string(MIRELOK_SOURCE_DIR) + "/src/agent/versioninfo.json");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->StringFileInfo.ProductVersion, "2.0.0");
}

// ---- TLS identity ----

TEST(TlsIdentityTest, TheLastRsaKeyBlockIsUsedAndMustMatchTheCertificate) {
  const auto& id = test::testIdentity();
  const std::string otherEncrypted = test::encryptKey(id.otherKeyPem, id.passphraseHex);
  const std::string notAKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
    std::string pass;
    std::string error;  // empty: loads
  } cases[] = {
      {"encrypted key, passphrase with zero bytes", id.certPem, id.keyPem, id.passphraseHex, ""},
      {"upper-case hex", id.certPem, id.keyPem, "00A1B2C3D4E5F60718293A4B5C00", ""},
      {"unencrypted key", id.certPem, id.plainKeyPem, id.passphraseHex, ""},
      {"last block wins", id.certPem, otherEncrypted + id.keyPem, id.passphraseHex, ""},
      {"other block types skipped", id.certPem, id.keyPem + notAKey, id.passphraseHex, ""},
      {"last block is another key", id.certPem, id.keyPem + otherEncrypted, id.passphraseHex,
       "tls: private key does not match public key"},
      {"wrong passphrase", id.certPem, id.keyPem, "01a1b2c3d4e5f60718293a4b5c00", "tls: failed to parse private key"},
      {"no key block", id.certPem, notAKey, id.passphraseHex, "tls: failed to find any PEM data in key input"},
      {"no certificate", "", id.keyPem, id.passphraseHex, "tls: failed to find any PEM data in certificate input"},
      {"short passphrase", id.certPem, id.keyPem, "00a1", "tls: the key passphrase must be 28 hexadecimal digits"},
      {"passphrase not hex", id.certPem, id.keyPem, "zza1b2c3d4e5f60718293a4b5c00",
       "tls: the key passphrase must be 28 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    auto ctx = LoadTLSCertificateFromPem(c.cert, c.key, c.pass);
    if (c.error.empty())
      EXPECT_TRUE(ctx) << c.name << ": " << (ctx ? "" : ctx.error());
    else
      EXPECT_EQ(ctx ? std::string("(loaded)") : ctx.error(), c.error) << c.name;
  }
}

// ---- elastic threads ----

// A queue of jobs that the threads take one at a time, like the network's event loop.
class JobQueue {
 public:
  void push(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool runOne() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    if (closed_) return false;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
};

TEST(TlsIdentityTest, TheCertificatesNamesAreTheHostsItAnswersFor) {
  const auto& id = test::testIdentity();
  auto ctx = LoadTLSCertificateFromPem(id.certPem, id.keyPem, id.passphraseHex);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(certificateHostNames(ctx->get()), (std::vector<std::string>{"127.0.0.1", "localhost", "127.0.0.1"}));

  // A certificate of the service's own: IPv6 addresses in the form a Host header gives them.
  auto folder = std::filesystem::temp_directory_path() / ("agent-san-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  { std::ofstream(folder / "key.pem") << id.plainKeyPem; }
  platform::ProcessSpec processSpec;
  processSpec.program = "openssl";
  processSpec.args = {"req", "-x509", "-key", (folder / "key.pem").string(), "-subj", "/CN=agent", "-days", "1",
               "-addext", "subjectAltName=IP:::1,IP:2001:db8::1,IP:fe80:0:0:1::,DNS:*.svc.example",
               "-out", (folder / "cert.pem").string()};
  processSpec.captureStderr = true;
  auto made = platform::runProcess(processSpec);
  ASSERT_TRUE(made && made->exitStatus == 0) << (made ? made->stderrText : made.error());
  std::ifstream certFile(folder / "cert.pem");
  std::string certPem((std::istreambuf_iterator<char>(certFile)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(folder);
  auto own = LoadTLSCertificateFromPem(certPem, id.plainKeyPem, id.passphraseHex);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(certificateHostNames(own->get()),
            (std::vector<std::string>{"[::1]", "[2001:db8::1]", "[fe80:0:0:1::]", "*.svc.example"}));
}

// ---- the server's calls ----

// Serves any page; its one call waits until it is asked to stop, or for `callTime`.
class WaitingHandler final : public ConnectionHandler {
 public:
  std::chrono::milliseconds callTime{20000};
  std::promise<void> entered;
  std::promise<void> stopped;
  std::expected<void, std::string> checkHost(std::string_view) const override { return {}; }
  std::expected<void, std::string> checkOrigin(const std::string*, std::string_view) const override { return {}; }
  void upgradeFailed(const std::string&) override {}
  ConnectionPeer connectionOpened() override { return {}; }
  MessageOutcome handleMessage(std::string, const ConnectionPeer&, std::stop_token stop) override {
    entered.set_value();
    auto until = std::chrono::steady_clock::now() + callTime;
    while (std::chrono::steady_clock::now() < until && !stop.stop_requested())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (stop.stop_requested()) stopped.set_value();
    return {std::string("done")};
  }
  void connectionClosedNormally(const ConnectionPeer&) override {}
  void writeFailed(const std::string&) override {}
};

TEST(ServerTest, ALongCallIsAskedToStopOnceItsPageHasGoneAndNotBefore) {
  const auto& id = test::testIdentity();
  auto ctx = LoadTLSCertificateFromPem(id.certPem, id.keyPem, id.passphraseHex);
  ASSERT_TRUE(ctx) << ctx.error();
  WaitingHandler handler;
  ServerOptions options;
  options.addresses = {"127.0.0.1:0"};
  Server server(handler, std::move(*ctx), options);
  server.start();
  const unsigned short port = server.boundPort();
  ASSERT_NE(port, 0);
  auto stopped = handler.stopped.get_future();
  {
    auto client = test::WssClient::connect(port, id.caPem);
    ASSERT_TRUE(client) << client.error().error;
    ASSERT_TRUE((*client)->sendText("a request that takes long"));
    ASSERT_EQ(handler.entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The page is still there: the call goes on.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  }  // the page goes away without a word
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(ServerTest, ACallLongerThanTheKeepAliveTimeStillAnswersItsPage) {
  const auto& id = test::testIdentity();
  auto ctx = LoadTLSCertificateFromPem(id.certPem, id.keyPem, id.passphraseHex);
  ASSERT_TRUE(ctx) << ctx.error();
  WaitingHandler handler;
  handler.callTime = std::chrono::milliseconds(3500);
  ServerOptions options;
  options.addresses = {"127.0.0.1:0"};
  options.keepAlive = std::chrono::seconds(1);
  Server server(handler, std::move(*ctx), options);
  server.start();
  auto client = test::WssClient::connect(server.boundPort(), id.caPem);
  ASSERT_TRUE(client) << client.error().error;
  ASSERT_TRUE((*client)->sendText("a call that outlasts the keep-alive time"));
  EXPECT_EQ((*client)->read(std::chrono::seconds(10)).data, "done");
  // Idle afterwards, the page answers the pings and stays.
  EXPECT_TRUE((*client)->stayIdle(std::chrono::milliseconds(2500)));
}

TEST(ElasticThreadsTest, CallsThatBlockEveryThreadStillLeaveOneToServeTheRest) {
  JobQueue queue;
  ElasticThreads threads([&] { return queue.runOne(); }, 2, std::chrono::milliseconds(20));
  threads.start();
  std::promise<void> release;
  auto released = release.get_future().share();
  constexpr int kBlocked = 5;
  for (int i = 0; i < kBlocked; ++i)
    queue.push([&, released] {
      CallScope call(threads);
      released.wait();
    });
  std::promise<void> quickRan;
  queue.push([&] { quickRan.set_value(); });
  EXPECT_EQ(quickRan.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GE(threads.threadCount(), static_cast<std::size_t>(kBlocked + 1));
  release.set_value();
  queue.close();
  threads.stop();
}

// ---- download URL rule ----

TEST(DownloadTest, OnlyHttpsUrlsOfTrustedHostsAreFetched) {
  DownloadPolicy policy{{"downloads.example", "Cert.Example"}, {}};
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {{"https://downloads.example/a.jnlp", true},
               {"https://DOWNLOADS.example:8443/a.jnlp", true},
               {"https://cert.example/", true},
               {"http://downloads.example/a.jnlp", false},
               {"ftp://downloads.example/a.jnlp", false},
               {"https://downloads.example.evil/a.jnlp", false},
               {"https://evil/?https://downloads.example/", false},
               {"https://downloads.example@evil.example/", false},
               {"", false},
               {"downloads.example/a.jnlp", false}};
  for (const auto& c : cases) EXPECT_EQ(checkDownloadUrl(c.url, policy).has_value(), c.ok) << c.url;
}

}  // namespace
}  // namespace agent
