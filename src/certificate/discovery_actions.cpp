// What is there: CSPs, tokens, key containers, and the versions of the service and the tool.
#include "certificate/dravik_runner.h"
#include "certificate/service.h"
#include "utils/json.h"

namespace certificate {

utils::MessageResponse impl::getCSPs(const utils::Context&, const utils::MessageRequest&) {
  HandlerFrame frame(logger, "getCSPs");
  model::ResponseCSPs csps;
  if (auto run = ExecuteDravikApp(&csps.CSPs, {"capi", "list", "csp"}); !run) {
    return frame.fail(kFailure, kToolError, run.error());
  }
  return answer(std::move(csps));
}

utils::MessageResponse impl::getTokens(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "getTokens", request.Content);
  model::RequestGetToken asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    return frame.fail(kBadRequest, kParseError, decoded.error());
  }
  model::ResponseGetToken tokens;
  if (auto run = ExecuteDravikApp(&tokens.Tokens, {"pkcs11", "list", "tokens", asked.Token.Type}); !run) {
    return frame.fail(kFailure, kToolError, run.error());
  }
  return answer(std::move(tokens));
}

utils::MessageResponse impl::getContainers(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "getContainers", request.Content);
  model::RequestGetContainers asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    return frame.fail(kBadRequest, kParseError, decoded.error());
  }
  model::ResponseContainers containers;
  if (auto run = ExecuteDravikApp(&containers.Containers, {"capi", "list", "listContainer", asked.Provider.Name,
                                                           asked.Provider.Type});
      !run) {
    return frame.fail(kFailure, kToolError, run.error());
  }
  return answer(std::move(containers));
}

utils::MessageResponse impl::getVersion(const utils::Context&, const utils::MessageRequest&) {
  HandlerFrame frame(logger, "getVersion");
  utils::Versions versions;
  versions.Plugin = version;
  if (auto run = ExecuteDravikApp(&versions.Dravik, {"system", "info", "version"}); !run) {
    return frame.fail(kFailure, kToolError, run.error());
  }
  return answer(std::move(versions));
}

std::expected<std::vector<model::CapiProvider>, std::string> impl::getContainersEToken(const utils::Context& context) {
  model::RequestGetContainers eToken;
  eToken.Provider = {"eToken Base Cryptographic Provider", "1", ""};
  auto content = utils::ToJSON(eToken);
  if (!content) return std::unexpected(content.error());
  utils::MessageRequest request;
  request.Content = std::move(*content);
  auto response = getContainers(context, request);
  if (response.Error.StatusCode > 0) return std::unexpected(response.Error.Message);
  const auto* containers = response.Content.get<model::ResponseContainers>();
  if (containers == nullptr || !containers->Containers) return std::vector<model::CapiProvider>{};
  return *containers->Containers;
}

}  // namespace certificate
