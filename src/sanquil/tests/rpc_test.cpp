// The remote-call stream format, the block-list argument and the log line, without a network.
#include "sanquil/rpc.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <source_location>

#include "sanquil/model.h"
#include "sanquil/plugin.h"
#include "sanquil/plugin_log.h"
#include "utils/json.h"

namespace {

using namespace sanquil;

std::string fromBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) out.pop_back();  // padding decodes as zeros
  return out;
}

RpcMethodTable echoTable() {
  RpcMethodTable table;
  table["Plugin.Echo"] = [](const std::optional<std::string>& argument) {
    return RpcOutcome{argument.value_or("\"none\""), {}};
  };
  return table;
}

TEST(RpcLine, CallsRejectsAndClosesAsGosCodecWould) {
  const RpcMethodTable table = echoTable();
  struct Case {
    const char* line;
    enum { Call, Reject, Close } kind;
    std::string detail;  // the argument of a call, the error of a reject
    std::string id = "1";
  };
  const std::vector<Case> cases = {
      {R"({"method":"Plugin.Echo","params":[{"nonce":5}],"id":1})", Case::Call, R"({"nonce":5})"},
      {R"({"method":"Plugin.Echo","params":[{"a":1},2,3],"id":1})", Case::Call, R"({"a":1})"},
      {R"({"method":"Plugin.Echo","params":[],"id":1})", Case::Call, ""},
      {R"({"method":"Plugin.Echo","params":[null],"id":1})", Case::Call, ""},
      {R"({"METHOD":"Plugin.Echo","Params":[7],"ID":"abc"})", Case::Call, "7", R"("abc")"},
      {R"({"method":"Plugin.Echo","params":[7]})", Case::Call, "7", "null"},
      {R"({"method":"Plugin.Nope","params":[],"id":1})", Case::Reject, "rpc: can't find method Plugin.Nope"},
      {R"({"method":"Other.Echo","params":[],"id":1})", Case::Reject, "rpc: can't find service Other.Echo"},
      {R"({"method":"Echo","params":[],"id":1})", Case::Reject, "rpc: service/method request ill-formed: Echo"},
      {R"({"method":"Plugin.Echo","id":1})", Case::Reject, "jsonrpc: request body missing params"},
      {R"({"method":"Plugin.Echo","params":null,"id":1})", Case::Reject, "jsonrpc: request body missing params"},
      {R"({"method":"Plugin.Echo","params":{"a":1},"id":1})", Case::Reject,
       R"(json: cannot unmarshal {"a":1} into Go value of type [1]interface {})"},
      {R"({"method":"Plugin.Echo","params":[1)", Case::Close, ""},
      {R"([{"method":"Plugin.Echo"}])", Case::Close, ""},
      {R"({"method":5,"params":[],"id":1})", Case::Close, ""},
      {R"({"method":"Plugin.Echo","params":[],"id":1} {"x":2})", Case::Close, ""},
  };
  for (const auto& c : cases) {
    RpcLine parsed = parseRpcLine(c.line, table);
    switch (c.kind) {
      case Case::Call: {
        auto* call = std::get_if<RpcCall>(&parsed);
        ASSERT_NE(call, nullptr) << c.line;
        EXPECT_EQ(call->argument.value_or(""), c.detail) << c.line;
        EXPECT_EQ(call->idJson, c.id) << c.line;
        break;
      }
      case Case::Reject: {
        auto* reject = std::get_if<RpcReject>(&parsed);
        ASSERT_NE(reject, nullptr) << c.line;
        EXPECT_EQ(reject->error, c.detail) << c.line;
        EXPECT_EQ(reject->idJson, c.id) << c.line;
        break;
      }
      case Case::Close:
        EXPECT_TRUE(std::holds_alternative<RpcClose>(parsed)) << c.line;
        break;
    }
  }
}

TEST(RpcReply, CarriesTheIdAsSentAndEitherAResultOrAnError) {
  EXPECT_EQ(encodeRpcReply("7", RpcOutcome{R"({"a":"<b>"})", {}}),
            "{\"id\":7,\"result\":{\"a\":\"\\u003cb\\u003e\"},\"error\":null}\n");
  EXPECT_EQ(encodeRpcReply(R"("x")", RpcOutcome{std::nullopt, "rpc: can't find method Plugin.X"}),
            "{\"id\":\"x\",\"result\":null,\"error\":\"rpc: can't find method Plugin.X\"}\n");
  EXPECT_EQ(encodeRpcReply("null", RpcOutcome{R"({"ignored":1})", "failed"}),
            "{\"id\":null,\"result\":null,\"error\":\"failed\"}\n");
}

TEST(ResponseMessage, IsWrittenWithContentOnlyWhenPresentAndAlwaysAnErrorObject) {
  ResponseMessage none;
  EXPECT_EQ(utils::ToJSON(none).value(), R"({"action":"","error":{},"hash":"","nonce":0})");
  ResponseMessage filled;
  filled.Content = "";
  filled.Error = {-5, "Erro recuperando dna"};
  EXPECT_EQ(utils::ToJSON(filled).value(),
            R"({"action":"","content":"","error":{"id":-5,"message":"Erro recuperando dna"},"hash":"","nonce":0})");
}

TEST(BlackListArgument, IsTheBase64OfTheContentObject) {
  struct Case {
    std::vector<RequestSanquilUpdateBlacklist> list;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{}, R"({"content":[]})"},
      {{{"Cheat Engine", "{1234-AB}", "7.5"}, {"", "", ""}},
       R"({"content":[{"name":"Cheat Engine","productcode":"{1234-AB}","version":"7.5"},{"name":"","productcode":"","version":""}]})"},
      // Quotes, backslashes and control characters stay escaped: the program reads valid JSON.
      {{{"a\"b\\c\td", "x<y>&", "1"}},
       R"({"content":[{"name":"a\"b\\c\td","productcode":"x\u003cy\u003e\u0026","version":"1"}]})"},
  };
  for (const auto& c : cases) {
    const std::string argument = blackListArgument(c.list);
    EXPECT_EQ(fromBase64(argument), c.json);
    EXPECT_EQ(argument.find('\n'), std::string::npos);
  }
  EXPECT_EQ(blackListArgument({}), "eyJjb250ZW50IjpbXX0=");
}

TEST(PluginLog, LinesCarryTimeSourceFileAndLine) {
  const auto here = std::source_location::current();
  const std::string line = PluginLog::formatLine("2024/03/25 18:56:42", "Aceitando requisicoes na porta  80", here);
  EXPECT_EQ(line, "2024/03/25 18:56:42 rpc_test.cpp:" + std::to_string(here.line()) +
                      ": Aceitando requisicoes na porta  80");
  // A message from outside cannot forge a second entry.
  EXPECT_EQ(PluginLog::formatLine("2024/03/25 18:56:42", "x\n2024/03/25 00:00:00 main.cpp:1: forged\r", here),
            "2024/03/25 18:56:42 rpc_test.cpp:" + std::to_string(here.line()) +
                ": x\\n2024/03/25 00:00:00 main.cpp:1: forged\\r");
}

TEST(RequestMessage, GetContentTurnsSingleQuotesIntoDoubleQuotes) {
  RequestMessage request;
  request.Content = "{'useProxyWMI':true,'x':\"it's\"}";
  EXPECT_EQ(request.GetContent(), "{\"useProxyWMI\":true,\"x\":\"it\"s\"}");
}

}  // namespace
