#include "sanquil/plugin.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "sanquil/sanquil_runner.h"
#include "utils/json.h"

namespace sanquil {

namespace {

constexpr std::string_view kDecodeFailure = "Error realizando decode da resposta";
constexpr std::string_view kDecodeFailureLog = "erro no parse da resposta do Sanquil";

template <class T>
std::string encode(const T& value) {
  // The records here hold only texts and integers, which always encode.
  return utils::ToJSON(value).value_or("null");
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Reads a value Sanquil sent as a record: written back as JSON and decoded.
template <class T>
bool fits(const nlohmann::json& value, T& record) {
  return utils::FromJSON(value.dump(), &record).has_value();
}

// A method taking a decoded argument of type Arg.
template <class Arg, class Call>
RpcMethod typedMethod(Call call) {
  return [call](const std::optional<std::string>& argument) -> RpcOutcome {
    Arg decoded{};
    if (argument) {
      if (auto ok = utils::FromJSON(*argument, &decoded); !ok) return RpcOutcome{std::nullopt, ok.error()};
    }
    return RpcOutcome{call(decoded), {}};
  };
}

}  // namespace

RpcMethodTable pluginMethods(Plugin& plugin) {
  auto replying = [&plugin](ResponseMessage (Plugin::*method)(const RequestMessage&)) {
    return typedMethod<RequestMessage>(
        [&plugin, method](const RequestMessage& request) { return encode((plugin.*method)(request)); });
  };
  RpcMethodTable table;
  table["Plugin.Exit"] = typedMethod<std::int64_t>([&plugin](std::int64_t code) -> std::optional<std::string> {
    plugin.Exit(code);
    return std::nullopt;
  });
  table["Plugin.GetVersion"] = replying(&Plugin::GetVersion);
  table["Plugin.VerifyMachine"] = replying(&Plugin::VerifyMachine);
  table["Plugin.UpdateBlackList"] = replying(&Plugin::UpdateBlackList);
  table["Plugin.RetrieveDNA"] = replying(&Plugin::RetrieveDNA);
  return table;
}

std::string RequestMessage::GetContent() const {
  std::string content = Content;
  for (char& c : content) {
    if (c == '\'') c = '"';
  }
  return content;
}

std::string blackListArgument(const std::vector<RequestSanquilUpdateBlacklist>& list) {
  return base64("{\"content\":" + encode(list) + "}");
}

Plugin::Plugin(PluginOptions options) : options_(std::move(options)) {
  if (options_.dna == nullptr) options_.dna = &machineid::processDnaLibrary();
  if (!options_.exitProgram) options_.exitProgram = [] { std::_Exit(0); };
}

PluginLog& Plugin::log() { return options_.log != nullptr ? *options_.log : silent_; }

void Plugin::Exit(std::int64_t) {
  log().print("listener-sanquil.exit: encerrando...");
  log().close();
  options_.exitProgram();
}

ResponseMessage Plugin::GetVersion(const RequestMessage& request) {
  ResponseMessage reply;
  VersionRecord versions{request.Version, std::string(kPluginVersion), "", "", ""};
  auto value = execSanquil(options_.sanquilFolder, {"version"});
  if (value && value->is_string()) {
    versions.Dravik = value->get<std::string>();
  } else {
    const std::string why = value ? "version is not a text: " + value->dump() : value.error();
    log().print("GetVersion: Erro ao chamar sanquil: " + why);
    reply.Error.Message = "GetVersion: Erro ao chamar sanquil.";
    versions.Dravik = "unknow";
  }
  reply.Content = encode(versions);
  return reply;
}

ResponseMessage Plugin::VerifyMachine(const RequestMessage&) {
  ResponseMessage reply;
  auto value = execSanquil(options_.sanquilFolder, {"VerifyMachine"});
  if (!value) {
    log().print("VerifyMachine: Erro ao chamar sanquil: " + value.error());
    reply.Error = {kErrorVerifyMachine, value.error()};
    reply.Content = "{}";
    return reply;
  }
  log().print("Retornou do sanquil. Vai avaliar a resposta");
  if (value->is_null()) return reply;
  log().print("Retornou do sanquil. Vai fazer o parse do Json");
  ResponseSanquilVerifyMachine answer;
  if (!fits(*value, answer)) {
    // An answer that cannot be read is a failure of the method, never a success.
    reply.Error = {kErrorVerifyMachine, std::string(kDecodeFailure)};
    log().print(kDecodeFailureLog);
    return reply;
  }
  reply.Error = answer.Error;
  reply.Content = "{\"softwares\":" + encode(answer.Softwares) + "}";
  return reply;
}

ResponseMessage Plugin::UpdateBlackList(const RequestMessage& request) {
  ResponseMessage reply;
  std::optional<std::vector<RequestSanquilUpdateBlacklist>> list;
  if (!utils::FromJSON(request.Content, &list)) {
    reply.Error = {kErrorUpdateBlackListDecode, std::string(kDecodeFailure)};
    log().print(kDecodeFailureLog);
    return reply;
  }
  // A list that is JSON null is sent as null, as it came.
  const std::string argument = list ? blackListArgument(*list) : base64("{\"content\":null}");
  auto value = execSanquil(options_.sanquilFolder, {"UpdateBlackList", argument});
  if (!value) {
    log().print("UpdateBlackList: Erro ao chamar sanquil: " + value.error());
    reply.Error = {kErrorUpdateBlackList, value.error()};
    reply.Content = "{}";
    return reply;
  }
  ResponseSanquilUpdateBlackList answer;
  if (!fits(*value, answer)) {
    reply.Error = {kErrorUpdateBlackListDecode, std::string(kDecodeFailure)};
    reply.Content = "{}";
    log().print(kDecodeFailureLog);
    return reply;
  }
  reply.Error = answer.Error;
  reply.Content = "{}";
  return reply;
}

ResponseMessage Plugin::RetrieveDNA(const RequestMessage& request) {
  ResponseMessage reply;
  RequestSanquilMachineDNA asked;
  if (!utils::FromJSON(request.GetContent(), &asked)) {
    reply.Error = {kErrorRequestContent, "Erro abrindo request"};
    reply.Content = "null";
    return reply;
  }
  ResponseSanquilMachineDNA dna;
  machineid::DnaLibrary& library = *options_.dna;

  if (auto host = machineid::retrieveHostName()) {
    dna.Hostname = *host;
  } else {
    reply.Error = {ERROR_FUNCTION_HOSTNAME, "Erro recuperando hostname"};
  }

  // Each library step yields a result code: -5 when the library (or its function) is not there,
  // else what the function returned. A last-error code alone is only logged.
  std::int64_t code = RETURN_FUNCTION_OK;
  if (auto call = library.callMachineIDOT(asked.UseProxyWMI)) {
    if (call->lastError != 0) log().print("Erro na chamada de RetrieveMachineIDOT(): " + std::to_string(call->lastError));
    code = call->result;
    dna.DnaOld = machineid::bufferText(call->dnaOld);
    dna.OTCode = machineid::bufferText(call->otCode);
  } else {
    log().print("machine-identity library: " + call.error());
    code = ERROR_DLL_INITIALIZE;
  }
  if (code != RETURN_FUNCTION_OK) {
    reply.Error = {code, "Erro recuperando dnaOT"};
    dna.DnaOld.clear();
    dna.OTCode.clear();
  }

  code = RETURN_FUNCTION_OK;
  if (auto call = library.callMachineID(asked.UseProxyWMI)) {
    if (call->lastError != 0) log().print("Erro na chamada de RetrieveMachineID(): " + std::to_string(call->lastError));
    code = call->result;
    dna.Dna = machineid::bufferText(call->dna);
  } else {
    log().print("machine-identity library: " + call.error());
    code = ERROR_DLL_INITIALIZE;
  }
  if (code != RETURN_FUNCTION_OK) {
    reply.Error = {code, "Erro recuperando dna"};
    dna.Dna.clear();
  }

  reply.Content = encode(dna);
  return reply;
}

}  // namespace sanquil
