// listener-sanquil's remote-call lines, through the real Plugin methods: any line a local program
// sends. Sanquil is absent (its folder is empty) and the machine-identity library never loads,
// so every method runs its failure paths without starting a process.
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "sanquil/plugin.h"
#include "sanquil/rpc.h"

namespace {

struct Service {
  std::filesystem::path folder = std::filesystem::temp_directory_path() / "mirelok-fuzz-sanquil-empty";
  machineid::DnaLibrary dna{[](const std::string&) -> std::expected<platform::Library, std::string> {
                               return std::unexpected(std::string("not loaded while fuzzing"));
                             },
                             machineid::DnaConsole{.out = [](const std::string&) {}, .err = [](const std::string&) {}}};
  sanquil::Plugin plugin{sanquil::PluginOptions{.sanquilFolder = folder, .dna = &dna, .log = nullptr,
                                                .exitProgram = [] {}}};
  sanquil::RpcMethodTable methods = sanquil::pluginMethods(plugin);
};

Service& service() {
  static Service* instance = new Service;  // lives for the process, as the program's does
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Service& s = service();
  const auto line = sanquil::parseRpcLine(fuzz::text(data, size), s.methods);
  std::string idJson;
  sanquil::RpcOutcome outcome;
  if (const auto* call = std::get_if<sanquil::RpcCall>(&line)) {
    idJson = call->idJson;
    outcome = (*call->method)(call->argument);
  } else if (const auto* reject = std::get_if<sanquil::RpcReject>(&line)) {
    idJson = reject->idJson;
    outcome.error = reject->error;
  } else {
    return 0;
  }
  // Whatever came in, the reply is one line of JSON that carries the caller's id back.
  const std::string reply = sanquil::encodeRpcReply(idJson, outcome);
  fuzz::require(!reply.empty() && reply.back() == '\n' && reply.find('\n') == reply.size() - 1, "one reply line");
  // JSON by its grammar (an id such as 1e999 comes back as sent, though some libraries refuse
  // to hold it as a number).
  fuzz::require(fuzz::JsonGrammar::accepts(reply) && reply.front() == '{', "the reply is a JSON object");
  // Bytes that are not UTF-8 come back as U+FFFD (as Go's codec does), so only a clean id is compared.
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  const auto id = nlohmann::json::parse(idJson, nullptr, false);
  fuzz::require(id.is_discarded() || parsed.is_discarded() || parsed["id"] == id, "the id comes back unchanged");
  return 0;
}
