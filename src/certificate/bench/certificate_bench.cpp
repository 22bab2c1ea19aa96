// "Plugin.SignPKCS7" with 100 items through the agent (TLS WebSocket round trip: request decode,
// store lookup, 100 SignedData builds, one token tool run, answer) against one bare
// `dravik capi crypt signList` run of the same 100 items. Goal: at most 1.5x. The client sets
// TCP_NODELAY, as browsers do.
//
//   certificate_bench [runs]   (default 20; medians reported)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "certificate/base64.h"
#include "platform/process.h"
#include "test_identity.h"
#include "testing/temp_folder.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A page's connection: TLS WebSocket to /services, TCP_NODELAY on.
class PageClient {
 public:
  PageClient(unsigned short port, const std::string& caPem) : ctx_(asio::ssl::context::tls_client), ws_(ioc_, ctx_) {
    ctx_.add_certificate_authority(asio::buffer(caPem));
    ctx_.set_verify_mode(asio::ssl::verify_peer);
    auto& socket = beast::get_lowest_layer(ws_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket.set_option(tcp::no_delay(true));
    SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "localhost");
    ws_.next_layer().handshake(asio::ssl::stream_base::client);
    ws_.handshake("localhost:" + std::to_string(port), "/services");
    ws_.text(true);
  }
  std::string roundTrip(const std::string& message) {
    ws_.write(asio::buffer(message));
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

 private:
  asio::io_context ioc_;
  asio::ssl::context ctx_;
  beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws_;
};

using Clock = std::chrono::steady_clock;
using nlohmann::json;

platform::ProcessResult mustRun(const std::string& program, const std::vector<std::string>& args,
                                std::vector<std::pair<std::string, std::string>> env = {},
                                std::optional<std::string> input = {}) {
  platform::ProcessSpec processSpec;
  processSpec.program = program;
  processSpec.args = args;
  processSpec.extraEnv = std::move(env);
  processSpec.stdinData = std::move(input);
  processSpec.captureStderr = true;
  auto result = platform::runProcess(processSpec);
  if (!result || result->exitStatus != 0) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), result ? result->stderrText.c_str() : result.error().c_str());
    std::exit(1);
  }
  return *result;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string bin = MIRELOK_BIN_DIR;
  agent::test::AgentProcess agent;
  auto settings = json::parse(agent.defaultSettings());
  settings["capi"]["dataDir"] = (agent.root / "capi").string();
  const auto settingsFile = agent.root / "settings.json";
  agent::test::writeText(settingsFile, settings.dump());
  const std::vector<std::pair<std::string, std::string>> env{{"MIRELOK_CONFIG", settingsFile.string()}};

  // The signer: an RSA-2048 identity made by openssl, imported as a user would.
  testing_support::TempFolder folder("certificate-bench");
  const auto key = (folder / "key.pem").string(), cert = (folder / "cert.pem").string(), p12 = (folder / "id.p12").string();
  mustRun("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-subj",
                      "/CN=bench", "-days", "2"});
  mustRun("openssl", {"pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12, "-passout", "pass:secret"});
  const std::string thumbprint = mustRun(bin + "/mirelok-certstore", {"import", p12}, env, "secret\n").stdoutText.substr(0, 40);

  json items = json::array();
  for (int i = 0; i < 100; ++i) {
    const std::string document = "document " + std::to_string(i) + " " + std::string(1000, 'x');
    items.push_back({{"value", certificate::base64Encode({reinterpret_cast<const std::uint8_t*>(document.data()),
                                                          document.size()})},
                     {"id", std::to_string(i)},
                     {"hashedData", false}});
  }

  if (!agent.start() || !agent.waitReady()) {
    std::fprintf(stderr, "agent did not start: %s\n", agent.stderrText().c_str());
    return 1;
  }
  PageClient client(agent.port, agent::test::testIdentity().caPem);
  const json request = {{"plugin", "listener-crypto"},
                        {"action", "Plugin.SignPKCS7"},
                        {"nonce", 1},
                        {"content", json({{"thumbprint", thumbprint}, {"alg", "sha256"}, {"data", items}}).dump()}};
  const std::string list = [&] {
    const std::string text = items.dump();
    return certificate::base64Encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }();

  // One round trip through the agent, checked for its success member.
  auto agentRun = [&](const json& envelope, const char* expect) {
    const auto start = Clock::now();
    const std::string answer = client.roundTrip(envelope.dump());
    const double ms = msSince(start);
    if (answer.find(expect) == std::string::npos) {
      std::fprintf(stderr, "agent answer: %.300s\n", answer.c_str());
      std::exit(1);
    }
    return ms;
  };
  auto toolRun = [&](const std::vector<std::string>& words, std::optional<std::string> input = {}) {
    const auto start = Clock::now();
    auto tool = mustRun(bin + "/dravik", words, env, std::move(input));
    const double ms = msSince(start);
    if (tool.stdoutText.find("\"success\"") == std::string::npos) {
      std::fprintf(stderr, "tool answer: %.300s\n", tool.stdoutText.c_str());
      std::exit(1);
    }
    return ms;
  };
  json pkcs1 = request;
  pkcs1["action"] = "Plugin.SignPKCS1";
  const json version = {{"plugin", "listener-crypto"}, {"action", "Plugin.GetVersion"}, {"nonce", 2}};

  std::vector<double> agentMs, toolMs, pkcs1Ms, versionMs, toolVersionMs;
  for (int r = 0; r < runs + 1; ++r) {  // the first round is a warm-up
    const double a = agentRun(request, "\"signatures\":[");
    // 100 documents of 1 KB are beyond a command-line word: the list goes on standard input.
    const double t = toolRun({"capi", "crypt", "signList", thumbprint, "sha256", "-"}, list);
    const double p = agentRun(pkcs1, "\"signatures\":[");
    const double v = agentRun(version, "\"dravik\"");
    const double tv = toolRun({"system", "info", "version"});
    if (r == 0) continue;
    agentMs.push_back(a);
    toolMs.push_back(t);
    pkcs1Ms.push_back(p);
    versionMs.push_back(v);
    toolVersionMs.push_back(tv);
  }
  agent.terminate();
  const double agentMedian = median(agentMs), toolMedian = median(toolMs);
  std::printf("Plugin.SignPKCS7, 100 items, %d runs (medians)\n", runs);
  std::printf("  through the agent (WSS round trip)      %8.1f ms\n", agentMedian);
  std::printf("  one dravik capi crypt signList run      %8.1f ms\n", toolMedian);
  std::printf("  ratio                                   %8.2fx (goal <= 1.5x)\n", agentMedian / toolMedian);
  std::printf("for scale: Plugin.SignPKCS1, same items   %8.1f ms\n", median(pkcs1Ms));
  std::printf("           Plugin.GetVersion             %8.1f ms\n", median(versionMs));
  std::printf("           dravik system info version    %8.1f ms\n", median(toolVersionMs));
  return 0;
}
