// The Plugin methods, each running a real "Sanquil" (small scripts, or the stand-in) from a
// temporary folder and the stand-in machine-identity library from per-test layouts.
#include "sanquil/plugin.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "machineid/tests/dna_test_support.h"
#include "platform/files.h"
#include "platform/network.h"
#include "utils/json.h"
#include "utils/logger.h"

namespace {

using namespace sanquil;
using namespace testing_support;

// A script that prints `output` and exits with `status`, recording its arguments.
std::string script(const std::string& output, int status = 0) {
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.txt\ncat <<'ANSWER'\n" + output + "\nANSWER\nexit " +
         std::to_string(status) + "\n";
}

struct Fixture {
  TempFolder folder{"sanquil-plugin"};
  std::shared_ptr<utils::MemoryLogSink> sink = std::make_shared<utils::MemoryLogSink>();
  PluginLog log{sink};
  Layout dna;
  Plugin plugin{PluginOptions{.sanquilFolder = folder.path(), .dna = &dna.library, .log = &log, .exitProgram = {}}};

  void sanquil(const std::string& output, int status = 0) { folder.write("Sanquil", script(output, status), true); }

  // The log's messages, without time and source position.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : sink->lines()) out.push_back(line.substr(line.find(": ", 20) + 2));
    return out;
  }
  std::vector<std::string> arguments() const {
    auto text = platform::readFile(folder / "args.txt").value_or("");
    std::vector<std::string> out;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }
};

RequestMessage request(std::string content = "", std::string version = "") {
  RequestMessage r;
  r.Content = std::move(content);
  r.Version = std::move(version);
  return r;
}

std::string json(const ResponseMessage& reply) { return utils::ToJSON(reply).value(); }

TEST(GetVersion, ReportsTheProgramsVersionOrUnknow) {
  {
    Fixture f;
    f.sanquil(R"({"success":"2.1.0"})");
    EXPECT_EQ(json(f.plugin.GetVersion(request("", "2.0.0"))),
              R"({"action":"","content":"{\"mirelok\":\"2.0.0\",\"plugin\":\"1.3.1\",\"dravik\":\"2.1.0\",\"ostrel\":\"\",\"quavik\":\"\"}","error":{},"hash":"","nonce":0})");
    EXPECT_EQ(f.arguments(), std::vector<std::string>{"version"});
  }
  struct Case {
    const char* what;
    std::optional<std::string> output;  // nullopt: no program at all
    int status = 0;
  };
  for (const Case& c : {Case{"absent", std::nullopt}, Case{"exit status 2", R"({"success":"2.1.0"})", 2},
                        Case{"garbage", "not json"}, Case{"not a text", R"({"success":{"v":1}})"},
                        Case{"an error", R"({"error":"broken"})"}}) {
    Fixture f;
    if (c.output) f.sanquil(*c.output, c.status);
    auto reply = f.plugin.GetVersion(request("", "2.0.0"));
    EXPECT_EQ(reply.Error.ErrorCode, 0) << c.what;
    EXPECT_EQ(reply.Error.Message, "GetVersion: Erro ao chamar sanquil.") << c.what;
    EXPECT_EQ(reply.Content.value_or(""),
              R"({"mirelok":"2.0.0","plugin":"1.3.1","dravik":"unknow","ostrel":"","quavik":""})")
        << c.what;
    ASSERT_EQ(f.messages().size(), 1u) << c.what;
    EXPECT_TRUE(f.messages()[0].starts_with("GetVersion: Erro ao chamar sanquil: ")) << f.messages()[0];
  }
}

TEST(VerifyMachine, MapsEveryAnswerOfTheProgram) {
  struct Case {
    const char* what;
    std::optional<std::string> output;
    int status;
    std::string reply;  // the whole ResponseMessage
  };
  const std::vector<Case> cases = {
      {"error member", R"({"error":"x"})", 0, R"({"action":"","content":"{}","error":{"id":98,"message":"x"},"hash":"","nonce":0})"},
      {"empty list", R"({"success":{"error":{},"softwares":[]}})", 0,
       R"({"action":"","content":"{\"softwares\":[]}","error":{},"hash":"","nonce":0})"},
      {"no list", R"({"success":{"error":{}}})", 0,
       R"({"action":"","content":"{\"softwares\":null}","error":{},"hash":"","nonce":0})"},
      {"matches and an error of its own",
       R"({"success":{"error":{"id":3,"message":"m"},"softwares":[{"name":"n","uuid":"u","extra":1}]}})", 0,
       R"({"action":"","content":"{\"softwares\":[{\"name\":\"n\",\"uuid\":\"u\"}]}","error":{"id":3,"message":"m"},"hash":"","nonce":0})"},
      {"null success", R"({"success":null})", 0, R"({"action":"","error":{},"hash":"","nonce":0})"},
      {"neither member", "{}", 0,
       R"({"action":"","content":"{}","error":{"id":98,"message":"Resposta do sanquil sem dados."},"hash":"","nonce":0})"},
      {"non-zero exit", R"({"success":{}})", 3,
       R"({"action":"","content":"{}","error":{"id":98,"message":"exit status 3"},"hash":"","nonce":0})"},
      {"success that does not fit", R"({"success":"yes"})", 0,
       R"({"action":"","error":{"id":98,"message":"Error realizando decode da resposta"},"hash":"","nonce":0})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.sanquil(*c.output, c.status);
    EXPECT_EQ(json(f.plugin.VerifyMachine(request())), c.reply) << c.what;
    EXPECT_EQ(f.arguments(), std::vector<std::string>{"VerifyMachine"}) << c.what;
  }
  for (const char* garbage : {"", "not json", "[1,2]", R"({"success":1} trailing)"}) {
    Fixture f;
    f.sanquil(garbage);
    auto reply = f.plugin.VerifyMachine(request());
    EXPECT_EQ(reply.Error.ErrorCode, 98) << garbage;
    EXPECT_FALSE(reply.Error.Message.empty()) << garbage;
    EXPECT_EQ(reply.Content.value_or(""), "{}") << garbage;
    EXPECT_TRUE(f.messages().at(0).starts_with("VerifyMachine: Erro ao chamar sanquil: ")) << garbage;
  }
  Fixture absent;
  EXPECT_EQ(absent.plugin.VerifyMachine(request()).Error.ErrorCode, 98);
}

TEST(VerifyMachine, LogsItsWayThroughTheAnswer) {
  Fixture f;
  f.sanquil(R"({"success":"yes"})");
  f.plugin.VerifyMachine(request());
  EXPECT_EQ(f.messages(), (std::vector<std::string>{"Retornou do sanquil. Vai avaliar a resposta",
                                                     "Retornou do sanquil. Vai fazer o parse do Json",
                                                     "erro no parse da resposta do Sanquil"}));
}

TEST(UpdateBlackList, SendsTheListAndMapsTheAnswer) {
  struct Case {
    const char* what;
    std::string content;
    std::string output;
    std::string reply;
    std::optional<std::string> argument;  // the second program argument, when it ran
  };
  const std::vector<Case> cases = {
      {"empty list", "[]", R"({"success":{"error":{}}})", R"({"action":"","content":"{}","error":{},"hash":"","nonce":0})",
       "eyJjb250ZW50IjpbXX0="},
      {"an error of the program's own", R"([{"name":"a","productcode":"b","version":"c","extra":1}])",
       R"({"success":{"error":{"id":5,"message":"m"}}})",
       R"({"action":"","content":"{}","error":{"id":5,"message":"m"},"hash":"","nonce":0})",
       blackListArgument({{"a", "b", "c"}})},
      {"neither member", "[]", "{}",
       R"({"action":"","content":"{}","error":{"id":97,"message":"Resposta do sanquil sem dados."},"hash":"","nonce":0})",
       "eyJjb250ZW50IjpbXX0="},
      {"answer that does not fit", "[]", R"({"success":[1]})",
       R"({"action":"","content":"{}","error":{"id":96,"message":"Error realizando decode da resposta"},"hash":"","nonce":0})",
       "eyJjb250ZW50IjpbXX0="},
      {"list that does not decode", R"({"name":"a"})", R"({"success":{"error":{}}})",
       R"({"action":"","error":{"id":96,"message":"Error realizando decode da resposta"},"hash":"","nonce":0})",
       std::nullopt},
      {"content that is not JSON", "", R"({"success":{"error":{}}})",
       R"({"action":"","error":{"id":96,"message":"Error realizando decode da resposta"},"hash":"","nonce":0})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.sanquil(c.output);
    EXPECT_EQ(json(f.plugin.UpdateBlackList(request(c.content))), c.reply) << c.what;
    if (c.argument) {
      EXPECT_EQ(f.arguments(), (std::vector<std::string>{"UpdateBlackList", *c.argument})) << c.what;
    } else {
      EXPECT_FALSE(std::filesystem::exists(f.folder / "args.txt")) << c.what;
    }
  }
  Fixture failing;
  failing.sanquil(R"({"error":"disk full"})");
  EXPECT_EQ(json(failing.plugin.UpdateBlackList(request("[]"))),
            R"({"action":"","content":"{}","error":{"id":97,"message":"disk full"},"hash":"","nonce":0})");
  EXPECT_EQ(failing.messages(), std::vector<std::string>{"UpdateBlackList: Erro ao chamar sanquil: disk full"});
}

TEST(StandInSanquil, StoresTheBlockListAndFindsInstalledPackages) {
  Fixture f;
  std::filesystem::copy_file(std::filesystem::path(MIRELOK_BIN_DIR) / "Sanquil", f.folder / "Sanquil");
  EXPECT_EQ(f.plugin.GetVersion(request()).Content.value_or(""),
            R"({"mirelok":"","plugin":"1.3.1","dravik":"1.0.0","ostrel":"","quavik":""})");
  // dpkg itself is installed wherever Debian's package database exists.
  auto stored = f.plugin.UpdateBlackList(
      request(R"([{"name":"DPKG","productcode":"","version":""},{"name":"no-such-package-here","productcode":"","version":""}])"));
  ASSERT_EQ(stored.Error.ErrorCode, 0) << stored.Error.Message;
  EXPECT_TRUE(std::filesystem::exists(f.folder / "sanquil-blacklist.json"));
  auto verified = f.plugin.VerifyMachine(request());
  ASSERT_EQ(verified.Error.ErrorCode, 0) << verified.Error.Message;
  const std::string content = verified.Content.value_or("");
  EXPECT_NE(content.find(R"("name":"dpkg")"), std::string::npos) << content;
  EXPECT_EQ(content.find("no-such-package-here"), std::string::npos) << content;
}

TEST(RetrieveDNA, AnswersEveryStepAndTheLastFailure) {
  const std::string host = platform::hostName().value();
  struct Case {
    const char* what;
    std::vector<std::pair<std::filesystem::path, const char*>> files;
    std::vector<std::pair<const char*, std::string>> knobs;
    std::string content;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"single quotes", {{kStandIn, k64}}, {{"HALVERN_DNA_FIXED", "41"}}, "{'useProxyWMI':true}",
       R"({"action":"","content":"{\"hostname\":\")" + host +
           R"(\",\"dna\":\"A\",\"dnaOld\":\"A\",\"otCode\":\"A\"}","error":{},"hash":"","nonce":0})"},
      {"no library", {}, {}, "{}",
       R"({"action":"","content":"{\"hostname\":\")" + host +
           R"(\",\"dna\":\"\",\"dnaOld\":\"\",\"otCode\":\"\"}","error":{"id":-5,"message":"Erro recuperando dna"},"hash":"","nonce":0})"},
      {"OT fails with result 4", {{kStandIn, k64}},
       {{"HALVERN_DNA_FIXED", "41"}, {"HALVERN_DNA_FAIL", "retrieveMachineIDOT"}, {"HALVERN_DNA_FAIL_RESULT", "4"}}, "{}",
       R"({"action":"","content":"{\"hostname\":\")" + host +
           R"(\",\"dna\":\"A\",\"dnaOld\":\"\",\"otCode\":\"\"}","error":{"id":4,"message":"Erro recuperando dnaOT"},"hash":"","nonce":0})"},
      {"a last error alone does not fail", {{kStandIn, k64}},
       {{"HALVERN_DNA_FIXED", "41"}, {"HALVERN_DNA_FAIL", "*"}, {"HALVERN_DNA_FAIL_RESULT", "0"}}, "{}",
       R"({"action":"","content":"{\"hostname\":\")" + host +
           R"(\",\"dna\":\"\",\"dnaOld\":\"\",\"otCode\":\"\"}","error":{},"hash":"","nonce":0})"},
      {"OT function missing", {{kWithoutOT, k64}}, {{"HALVERN_DNA_FIXED", "41"}}, "{}",
       R"({"action":"","content":"{\"hostname\":\")" + host +
           R"(\",\"dna\":\"A\",\"dnaOld\":\"\",\"otCode\":\"\"}","error":{"id":-5,"message":"Erro recuperando dnaOT"},"hash":"","nonce":0})"},
      {"content that does not decode", {{kStandIn, k64}}, {}, "{'useProxyWMI':1}",
       R"({"action":"","content":"null","error":{"id":99,"message":"Erro abrindo request"},"hash":"","nonce":0})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& [source, name] : c.files) f.dna.with(source, name);
    ScopedEnv env(c.knobs);
    EXPECT_EQ(json(f.plugin.RetrieveDNA(request(c.content))), c.reply) << c.what;
  }
}

TEST(RetrieveDNA, LogsALastErrorCodeOfEitherCall) {
  Fixture f;
  f.dna.with(kStandIn, k64);
  ScopedEnv env{{"HALVERN_DNA_FAIL", "*"}, {"HALVERN_DNA_FAIL_RESULT", "0"}, {"HALVERN_DNA_FAIL_ERRNO", "5"}};
  EXPECT_EQ(f.plugin.RetrieveDNA(request("{}")).Error.ErrorCode, 0);
  EXPECT_EQ(f.messages(), (std::vector<std::string>{"Erro na chamada de RetrieveMachineIDOT(): 5",
                                                     "Erro na chamada de RetrieveMachineID(): 5"}));
}

TEST(Exit, LogsClosesTheLogAndEndsTheProgram) {
  Fixture f;
  int ended = 0;
  Plugin plugin(PluginOptions{.sanquilFolder = f.folder.path(), .dna = &f.dna.library, .log = &f.log,
                              .exitProgram = [&] { ++ended; }});
  plugin.Exit(0);
  f.log.print("dropped after close");
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(f.messages(), std::vector<std::string>{"listener-sanquil.exit: encerrando..."});
}

}  // namespace
