// The real listener-sanquil program, started in a temporary working folder and called over TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "machineid/tests/dna_test_support.h"
#include "platform/child.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/tcp.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

const fs::path kListener = fs::path(MIRELOK_BIN_DIR) / "listener-sanquil";
const fs::path kSanquil = fs::path(MIRELOK_BIN_DIR) / "Sanquil";

unsigned short freePort() {
  auto probe = platform::TcpListener::listenLoopback("0");
  return probe ? probe->port() : 0;
}

// Waits for `ready` in small steps, up to a generous limit.
template <class Ready>
bool eventually(Ready ready) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

// A line-oriented client of the remote-call stream.
class Client {
 public:
  explicit Client(unsigned short port) {
    auto c = platform::TcpConnection::connectLoopback(port);
    if (!c) throw std::runtime_error(c.error());
    connection_ = std::move(*c);
    connection_.setReadTimeout(10s);
  }
  void send(std::string_view text) { ASSERT_TRUE(connection_.writeAll(text)); }
  void call(std::string_view method, std::string_view param, int id) {
    send("{\"method\":\"" + std::string(method) + "\",\"params\":[" + std::string(param) + "],\"id\":" +
         std::to_string(id) + "}\n");
  }
  // The next line, or nullopt when the stream ended (or timed out).
  std::optional<std::string> line() {
    while (true) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return out;
      }
      char chunk[4096];
      auto got = connection_.read(chunk, sizeof chunk);
      if (!got || *got == 0) return std::nullopt;
      buffer_.append(chunk, *got);
    }
  }
  void closeWrite() { connection_.shutdownWrite(); }

 private:
  platform::TcpConnection connection_;
  std::string buffer_;
};

// listener-sanquil running in a folder of its own (a copy of the program in bin/, libraries in lib/).
class Listener {
 public:
  Listener(std::vector<std::pair<fs::path, const char*>> libraries = {{kStandIn, k64}},
           std::vector<std::pair<std::string, std::string>> env = {})
      : env_(std::move(env)) {
    fs::create_directories(folder_ / "bin");
    fs::create_directories(folder_ / "lib");
    fs::copy_file(kListener, folder_ / "bin/listener-sanquil");
    for (const auto& [source, name] : libraries) fs::copy_file(source, folder_ / "lib" / name);
    fs::create_directories(work());
    fs::copy_file(kSanquil, work() / "Sanquil");
    // Whatever the umask: the program refuses a Sanquil that others could change.
    fs::permissions(work(), fs::perms(0755));
    fs::permissions(work() / "Sanquil", fs::perms(0755));
  }

  fs::path work() const { return folder_ / "work"; }
  const TempFolder& folder() const { return folder_; }

  // Starts the program with these arguments; the child's output goes to files in the folder.
  void start(std::vector<std::string> args) {
    platform::ProcessSpec processSpec;
    processSpec.program = (folder_ / "bin/listener-sanquil").string();
    processSpec.args = std::move(args);
    processSpec.workingDir = work();
    processSpec.extraEnv = env_;
    processSpec.extraEnv.emplace_back("MIRELOK_CONFIG", (folder_ / "settings.json").string());
    auto child = platform::Child::start(processSpec, folder_ / "stdout.txt", folder_ / "stderr.txt");
    ASSERT_TRUE(child) << child.error();
    child_.emplace(std::move(*child));
  }

  // Starts serving on a free port and waits until it accepts connections.
  unsigned short serve() {
    port_ = freePort();
    start({std::to_string(port_)});
    EXPECT_TRUE(eventually([&] { return platform::portInUse("127.0.0.1", port_) || child_->poll(); }));
    return port_;
  }

  // The exit status once ended.
  std::optional<int> ended() {
    eventually([&] { return child_->poll().has_value(); });
    return child_->poll();
  }

  std::string log() const { return platform::readFile(work() / "listener-sanquil.log").value_or(""); }
  std::string output(const char* file) const { return platform::readFile(folder_ / file).value_or(""); }

 private:
  TempFolder folder_{"listener-sanquil"};
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<platform::Child> child_;
  unsigned short port_ = 0;
};

// "<id>:ok" for a reply with a result, "<id>:error" for one with an error.
std::string client_line_id(const std::string& line) {
  auto reply = nlohmann::json::parse(line, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return "unreadable: " + line;
  return reply["id"].dump() + (reply["error"].is_null() && !reply["result"].is_null() ? ":ok" : ":error");
}

std::string dnaContent(const std::string& dna, const std::string& old, const std::string& ot) {
  return "\"{\\\"hostname\\\":\\\"" + platform::hostName().value() + "\\\",\\\"dna\\\":\\\"" + dna +
         "\\\",\\\"dnaOld\\\":\\\"" + old + "\\\",\\\"otCode\\\":\\\"" + ot + "\\\"}\"";
}

TEST(ListenerSanquil, AnswersCallsInFlightAsTheyFinishAndExitWithoutAReply) {
  const fs::path release = fs::temp_directory_path() / ("sanquil-release-" + std::to_string(freePort()));
  Listener listener({{kStandIn, k64}}, {{"SANQUIL_WAIT", "VerifyMachine:" + release.string()}, {"HALVERN_DNA_FIXED", "41"}});
  const unsigned short port = listener.serve();
  // The line follows the listen call: it may land a moment after the port opens.
  EXPECT_TRUE(eventually([&] {
    return listener.log().find("Aceitando requisicoes na porta  " + std::to_string(port)) != std::string::npos;
  })) << listener.log();

  Client client(port);
  client.call("Plugin.VerifyMachine", "{}", 1);  // held until `release` exists
  client.call("Plugin.RetrieveDNA", R"({"content":"{}"})", 2);
  client.call("Plugin.Nope", "{}", 3);
  client.call("Plugin.GetVersion", R"({"version":"2.0.0"})", 4);

  std::set<std::string> early;
  for (int i = 0; i < 3; ++i) early.insert(client.line().value_or("(none)"));
  EXPECT_EQ(early, (std::set<std::string>{
                       R"({"id":2,"result":{"action":"","content":)" + dnaContent("A", "A", "A") +
                           R"(,"error":{},"hash":"","nonce":0},"error":null})",
                       R"({"id":3,"result":null,"error":"rpc: can't find method Plugin.Nope"})",
                       R"({"id":4,"result":{"action":"","content":"{\"mirelok\":\"2.0.0\",\"plugin\":\"1.3.1\",\"dravik\":\"1.0.0\",\"ostrel\":\"\",\"quavik\":\"\"}","error":{},"hash":"","nonce":0},"error":null})"}));
  platform::writeFileAtomic(release, "");
  EXPECT_EQ(client.line().value_or("(none)"),
            R"({"id":1,"result":{"action":"","content":"{\"softwares\":[]}","error":{},"hash":"","nonce":0},"error":null})");
  fs::remove(release);

  client.call("Plugin.Exit", "0", 5);
  EXPECT_EQ(client.line(), std::nullopt);
  EXPECT_EQ(listener.ended(), 0);
  EXPECT_NE(listener.log().find("listener-sanquil.exit: encerrando..."), std::string::npos);
}

TEST(ListenerSanquil, BadStreamsEndOnlyTheirOwnConnection) {
  Listener listener;
  platform::writeFileAtomic(listener.folder() / "settings.json", R"({"sanquil":{"maxLineBytes":4096}})");
  const unsigned short port = listener.serve();

  Client steady(port);
  struct Case {
    const char* what;
    std::string text;
  };
  for (const auto& c : {Case{"not JSON", "{\"method\":\n"}, Case{"a list", "[1,2]\n"},
                        Case{"method not a text", R"({"method":1,"params":[],"id":1})" "\n"},
                        Case{"line over the limit", std::string(5000, ' ') + "\n"},
                        Case{"endless line", std::string(100000, 'x')}}) {
    Client bad(port);
    bad.send(c.text);
    EXPECT_EQ(bad.line(), std::nullopt) << c.what;
  }
  {
    Client vanishing(port);  // gone in the middle of a half-written call
    vanishing.send(R"({"method":"Plugin.GetVer)");
  }
  {
    Client halfClosed(port);  // sends its call and stops writing: the reply still comes
    halfClosed.call("Plugin.GetVersion", "{}", 9);
    halfClosed.closeWrite();
    EXPECT_NE(halfClosed.line().value_or("").find("\"id\":9"), std::string::npos);
    EXPECT_EQ(halfClosed.line(), std::nullopt);
  }
  steady.call("Plugin.GetVersion", R"({"version":"v"})", 1);
  steady.send("\n   \n");
  steady.send(R"({"method":"Plugin.GetVersion","params":{"version":"v"},"id":2})" "\n");
  steady.call("Plugin.RetrieveDNA", R"({"content":7})", 3);
  std::set<std::string> replies;
  for (int i = 0; i < 3; ++i) replies.insert(client_line_id(steady.line().value_or("")));
  EXPECT_EQ(replies, (std::set<std::string>{"1:ok", "2:error", "3:error"}));
  steady.call("Plugin.GetVersion", "{}", 4);
  EXPECT_NE(steady.line().value_or("").find("\"id\":4"), std::string::npos);
}

TEST(ListenerSanquil, StartUpFailuresEndWithStatusOneAndALogLine) {
  auto taken = platform::TcpListener::listenLoopback("0");
  ASSERT_TRUE(taken);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"port is not a number", {"http"}, "Erro ao subir listenerlisten tcp 127.0.0.1:http: invalid port"},
      {"port out of range", {"70000"}, "Erro ao subir listenerlisten tcp 127.0.0.1:70000: invalid port"},
      {"port taken", {std::to_string(taken->port())},
       "Erro ao subir listenerlisten tcp 127.0.0.1:" + std::to_string(taken->port()) + ": bind: Address already in use"},
      {"no port", {}, "Erro ao subir listener"},
  };
  for (const auto& c : cases) {
    Listener listener;
    listener.start(c.args);
    EXPECT_EQ(listener.ended(), 1) << c.what;
    EXPECT_NE(listener.log().find(c.logged), std::string::npos) << c.what << ": " << listener.log();
  }
  // A log that cannot be opened: the message goes to standard error.
  Listener blocked;
  fs::create_directories(blocked.work() / "listener-sanquil.log");
  blocked.start({"0"});
  EXPECT_EQ(blocked.ended(), 1);
  EXPECT_TRUE(blocked.output("stderr.txt").starts_with("error opening file: ")) << blocked.output("stderr.txt");
}

TEST(ListenerSanquil, LogIsTheUsersAloneAndNeverFollowsALink) {
  {  // A link planted where the log goes: refused, and the file it points at is left alone.
    Listener planted;
    platform::writeFileAtomic(planted.folder() / "victim.txt", "keep\n", 0644);
    fs::create_symlink(planted.folder() / "victim.txt", planted.work() / "listener-sanquil.log");
    planted.start({"0"});
    EXPECT_EQ(planted.ended(), 1);
    EXPECT_TRUE(planted.output("stderr.txt").starts_with("error opening file: ")) << planted.output("stderr.txt");
    EXPECT_EQ(platform::readFile(planted.folder() / "victim.txt").value_or(""), "keep\n");
  }
  {  // A new log is 0600; an older one readable by others keeps its lines and loses those bits.
    Listener fresh;
    fresh.serve();
    EXPECT_EQ(fs::status(fresh.work() / "listener-sanquil.log").permissions(), fs::perms(0600));
    Listener older;
    platform::writeFileAtomic(older.work() / "listener-sanquil.log", "old line\n", 0644);
    older.serve();
    EXPECT_EQ(fs::status(older.work() / "listener-sanquil.log").permissions(), fs::perms(0600));
    EXPECT_TRUE(older.log().starts_with("old line\n")) << older.log();
  }
}

TEST(ListenerSanquil, RefusesToRunASanquilThatOtherUsersCanChange) {
  struct Case {
    const char* what;
    fs::perms program;
    fs::perms folder;
    bool throughLinkToSharedFolder = false;
    const char* why;  // empty: the program runs
  };
  const std::vector<Case> cases = {
      {"owner-only program in an owner-only folder", fs::perms(0755), fs::perms(0755), false, ""},
      {"program writable by everyone", fs::perms(0757), fs::perms(0755), false, "is writable by other users (mode 0757)"},
      {"program writable by its group", fs::perms(0775), fs::perms(0755), false, "is writable by other users (mode 0775)"},
      {"folder writable by everyone", fs::perms(0755), fs::perms(0777), false, "is writable by other users (mode 0777)"},
      {"sticky shared folder", fs::perms(0755), fs::perms(01777), false, "is writable by other users (mode 1777)"},
      {"link into a shared folder", fs::perms(0755), fs::perms(0755), true, "is writable by other users (mode 0777)"},
  };
  for (const auto& c : cases) {
    Listener listener;
    const fs::path marker = listener.folder() / "ran";
    fs::path program = listener.work() / "Sanquil";
    fs::remove(program);
    if (c.throughLinkToSharedFolder) {
      fs::create_directories(listener.folder() / "shared");
      fs::permissions(listener.folder() / "shared", fs::perms(0777));
      program = listener.folder() / "shared" / "Sanquil";
      fs::create_symlink(program, listener.work() / "Sanquil");
    }
    platform::writeFileAtomic(program, "#!/bin/sh\ntouch '" + marker.string() + "'\necho '{\"success\":null}'\n", 0755);
    fs::permissions(program, c.program);
    const unsigned short port = listener.serve();
    fs::permissions(listener.work(), c.folder);
    Client client(port);
    client.call("Plugin.VerifyMachine", "{}", 1);
    auto reply = nlohmann::json::parse(client.line().value_or("null"), nullptr, false);
    fs::permissions(listener.work(), fs::perms(0755));
    if (*c.why == '\0') {
      EXPECT_EQ(reply["result"]["error"], nlohmann::json::object()) << c.what << ": " << reply.dump();
      EXPECT_TRUE(fs::exists(marker)) << c.what;
      continue;
    }
    const std::string message = reply["result"]["error"]["message"].is_string() ? reply["result"]["error"]["message"] : "";
    EXPECT_EQ(reply["result"]["error"]["id"], 98) << c.what << ": " << reply.dump();
    EXPECT_TRUE(message.starts_with("refusing to run ")) << c.what << ": " << message;
    EXPECT_NE(message.find(c.why), std::string::npos) << c.what << ": " << message;
    EXPECT_FALSE(fs::exists(marker)) << c.what << ": the program ran";
    EXPECT_NE(listener.log().find("VerifyMachine: Erro ao chamar sanquil: refusing to run "), std::string::npos)
        << c.what << ": " << listener.log();
  }
}

TEST(ListenerSanquil, RetrieveDNAWithTheLibraryPresentOnlyAs32BitOrAbsent) {
  struct Case {
    const char* what;
    std::vector<std::pair<fs::path, const char*>> libraries;
    std::string reply;
    int fallbackLines;
  };
  const std::vector<Case> cases = {
      {"both builds", {{kStandIn, k64}, {kStandIn, k32}},
       R"({"id":1,"result":{"action":"","content":)" + dnaContent("A", "A", "A") + R"(,"error":{},"hash":"","nonce":0},"error":null})",
       0},
      {"only the 32-bit build", {{kStandIn, k32}},
       R"({"id":1,"result":{"action":"","content":)" + dnaContent("A", "A", "A") + R"(,"error":{},"hash":"","nonce":0},"error":null})",
       1},
      {"none", {},
       R"({"id":1,"result":{"action":"","content":)" + dnaContent("", "", "") +
           R"(,"error":{"id":-5,"message":"Erro recuperando dna"},"hash":"","nonce":0},"error":null})",
       4},  // two attempts per call: each tries both files again
  };
  for (const auto& c : cases) {
    Listener listener(c.libraries, {{"HALVERN_DNA_FIXED", "41"}});
    Client client(listener.serve());
    for (int i = 0; i < 2; ++i) {
      client.call("Plugin.RetrieveDNA", R"({"content":"{'useProxyWMI':true}"})", 1);
      EXPECT_EQ(client.line().value_or("(none)"), c.reply) << c.what;
    }
    client.call("Plugin.Exit", "0", 2);
    EXPECT_EQ(listener.ended(), 0) << c.what;
    const std::string out = listener.output("stdout.txt");
    int lines = 0;
    for (std::size_t at = 0; (at = out.find("Erro abrindo dll 64 bits. Tentando 32 bits.\n", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, c.fallbackLines) << c.what << ": " << out;
  }
}

}  // namespace

namespace {

TEST(LoopbackPeer, IsTheUserWhoseProgramConnected) {
  auto listener = platform::TcpListener::listenLoopback("0");
  ASSERT_TRUE(listener);
  auto client = platform::TcpConnection::connectLoopback(listener->port());
  ASSERT_TRUE(client);
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->loopbackPeerUser(), platform::currentUser());
}

TEST(ListenerSanquil, RefusesProgramsOfOtherUsers) {
  auto setpriv = platform::findProgram("setpriv", false);
  if (platform::currentUser() != 0 || !setpriv) GTEST_SKIP() << "needs root and setpriv to act as another user";
  Listener listener;
  const unsigned short port = listener.serve();
  // A client running as "nobody" sends a call: the connection is closed (or reset) unanswered.
  platform::ProcessSpec processSpec;
  processSpec.program = setpriv->string();
  processSpec.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
               "import socket,sys\n"
               "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
               "s.sendall(b'{\"method\":\"Plugin.GetVersion\",\"params\":[{}],\"id\":1}\\n')\n"
               "s.settimeout(10)\n"
               "try:\n"
               "  print('closed' if s.recv(4096) == b'' else 'answered')\n"
               "except ConnectionResetError:\n"
               "  print('closed')\n",
               std::to_string(port)};
  auto run = platform::runProcess(processSpec);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdoutText, "closed\n");
  EXPECT_NE(listener.log().find("rpc: refusing a connection of user 65534"), std::string::npos) << listener.log();
  // The program's own user is still served.
  Client own(port);
  own.call("Plugin.GetVersion", "{}", 2);
  EXPECT_NE(own.line().value_or("").find("\"id\":2"), std::string::npos);
}

}  // namespace
