#include "machineid/dna_service.h"

#include <string_view>

#include "utils/json.h"

namespace machineid {

namespace {

constexpr std::int64_t kBadRequest = 400;

using Action = utils::MessageResponse (DnaService::*)(const utils::MessageRequest&);

struct ActionEntry {
  std::string_view name;
  Action handler;
};

constexpr ActionEntry kActions[] = {
    {"Plugin.RetrieveDNA", &DnaService::RetrieveDNA},
};

utils::MessageResponse failure(std::string_view format, const std::string& why) {
  return utils::errorResponse(kBadRequest, std::string(format) + why);
}

}  // namespace

DnaService::DnaService(utils::Logger logger, DnaLibrary& library) : logger_(std::move(logger)), library_(library) {}

utils::MessageResponse DnaService::ProcessMessage(const utils::Context&, const utils::MessageRequest& request) {
  for (const auto& action : kActions) {
    if (action.name == request.Action) return (this->*action.handler)(request);
  }
  return utils::errorResponse(kBadRequest, "this action not exists.");
}

utils::MessageResponse DnaService::RetrieveDNA(const utils::MessageRequest& request) {
  RequestSanquilMachineDNA asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    return failure("Error parse content msg: ", decoded.error());
  }
  auto host = retrieveHostName();
  if (!host) return failure("Error parse content msg: ", host.error());
  auto ot = retrieveMachineIDOT(library_, asked.UseProxyWMI);
  if (!ot) return failure("Error recuperando dnot: ", ot.error());
  auto dna = retrieveMachineID(library_, asked.UseProxyWMI);
  if (!dna) return failure("Error recuperando dna: ", dna.error());

  utils::MessageResponse response;
  response.Content = ResponseSanquilMachineDNA{*host, *dna, ot->dnaOld, ot->otCode};
  return response;
}

}  // namespace machineid
