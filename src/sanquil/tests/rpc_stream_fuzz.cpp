// Feeds request lines to the remote-call line parser and the Plugin argument decoders and checks
// what must always hold: no crash, every reply is one line of JSON, a call's id survives the reply.
//
//   rpc_stream_fuzz FILE...        one input line per file
//   rpc_stream_fuzz --random N     N mutations of built-in seeds (deterministic)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sanquil/model.h"
#include "sanquil/rpc.h"
#include "utils/json.h"
#include "testing/mutate.h"

namespace {

using namespace sanquil;

void check(bool condition, const char* what, const std::string& input) {
  if (condition) return;
  std::fprintf(stderr, "invariant failed: %s\ninput (%zu bytes): %s\n", what, input.size(), input.c_str());
  std::abort();
}

RpcMethodTable table() {
  RpcMethodTable methods;
  // Decodes the argument the way the Plugin methods do and answers it back re-encoded.
  methods["Plugin.GetVersion"] = [](const std::optional<std::string>& argument) {
    RequestMessage request;
    if (argument) {
      if (auto ok = utils::FromJSON(*argument, &request); !ok) return RpcOutcome{std::nullopt, ok.error()};
    }
    std::vector<RequestSanquilUpdateBlacklist> list;
    (void)utils::FromJSON(request.Content, &list);
    RequestSanquilMachineDNA dna;
    (void)utils::FromJSON(request.GetContent(), &dna);
    ResponseMessage reply;
    reply.Content = request.Content;
    return RpcOutcome{utils::ToJSON(reply).value_or("null"), {}};
  };
  return methods;
}

void runOne(const std::string& input, const RpcMethodTable& methods) {
  RpcLine parsed = parseRpcLine(input, methods);
  std::string reply;
  if (auto* call = std::get_if<RpcCall>(&parsed)) {
    reply = encodeRpcReply(call->idJson, (*call->method)(call->argument));
    auto id = utils::Any::raw(call->idJson).toJson();
    check(id.has_value(), "the id re-encodes", input);
    check(reply.starts_with("{\"id\":" + *id + ","), "the reply carries the id", input);
  } else if (auto* reject = std::get_if<RpcReject>(&parsed)) {
    check(!reject->error.empty(), "a reject says why", input);
    reply = encodeRpcReply(reject->idJson, RpcOutcome{std::nullopt, reject->error});
  } else {
    return;
  }
  check(reply.find('\n') == reply.size() - 1, "a reply is exactly one line", input);
  utils::Any back;
  check(utils::FromJSON(reply, &back).has_value(), "a reply is JSON", input);
}

// Every byte of the literal, the zero byte included.
constexpr char kAlphabetBytes[] = "{}[]\":,\\ntfule0123456789.-+Eu'\x00\x7f\xc3\xa9\xed\xa0\x80\xff<>&\r";
constexpr std::string_view kAlphabet{kAlphabetBytes, sizeof kAlphabetBytes - 1};

std::string mutate(std::string s, std::mt19937_64& rng) {
  return testing_support::mutate(std::move(s), rng, kAlphabet);
}

}  // namespace

int main(int argc, char** argv) {
  const RpcMethodTable methods = table();
  if (argc == 3 && std::string(argv[1]) == "--random") {
    const std::vector<std::string> seeds = {
        R"({"method":"Plugin.GetVersion","params":[{"version":"2.0.0","nonce":3}],"id":1})",
        R"({"method":"Plugin.GetVersion","params":[{"content":"[{\"name\":\"a\",\"productcode\":\"b\",\"version\":\"c\"}]"}],"id":"x"})",
        R"({"method":"Plugin.GetVersion","params":[{"content":"{'useProxyWMI':true}"}],"id":[1,{"a":null}]})",
        R"({"method":"Plugin.Nope","params":[],"id":null})",
        R"({"method":"Plugin.GetVersion","params":{"a":1},"id":18446744073709551615})",
    };
    std::mt19937_64 rng(2024);
    const long count = std::atol(argv[2]);
    for (long i = 0; i < count; ++i) runOne(mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng), methods);
    std::printf("%ld inputs\n", count);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    runOne(data.str(), methods);
  }
  return 0;
}
